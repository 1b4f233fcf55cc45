#include "net/http.h"

#include "cdc/digest.h"
#include "host/descriptor.h"
#include "host/files.h"
#include "net/pace.h"
#include "model/rate_limit.h"
#include "model/visible_text.h"

#include <QCoro/QCoroNetworkReply>
#include <QCoro/QCoroTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>
#include <QNetworkRequest>
#include <QPointer>
#include <QTemporaryFile>
#include <QTimer>
#include <QVersionNumber>

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <deque>
#include <memory>

namespace korvex::net {
namespace {

struct LaterDeleter {
    void operator()(QNetworkReply* r) const {
        r->disconnect();
        r->deleteLater();
    }
};
using ReplyPtr = std::unique_ptr<QNetworkReply, LaterDeleter>;

// How much of a body Qt may hold before we have taken it.
constexpr qint64 readBuffer = 1 << 20;
// A body that is not kept is read in steps of at most this much.
constexpr qint64 passBuffer = 256 << 10;

void checkAddress(const QUrl& url) {
    if (!url.isValid() || url.isRelative() || url.host().isEmpty())
        throw Error{QStringLiteral("network"), QNetworkReply::ProtocolUnknownError,
                    QStringLiteral("адрес сервера не полный: «%1»").arg(url.toString())};
}

QString seconds(std::chrono::milliseconds t) { return QString::number(static_cast<double>(t.count()) / 1000.0); }

// Watches one reply while its body arrives: ends it at its deadline or when
// the body flows slower than the floor, and remembers why. Replies are ended
// on a later turn of the loop, never inside their own signals, so that the
// awaiting task does not resume (and free this) under a running handler.
class Watch {
public:
    Watch(QNetworkReply* reply, std::chrono::milliseconds deadline, qint64 floorRate,
          std::chrono::milliseconds floorWindow)
        : reply_(reply), floorRate_(floorRate), floorWindow_(floorWindow) {
        clock_.start();
        if (deadline.count() > 0) {
            deadline_.setSingleShot(true);
            QObject::connect(&deadline_, &QTimer::timeout, &deadline_, [this, deadline] {
                end(Error{QStringLiteral("network"), QNetworkReply::TimeoutError,
                          QStringLiteral("сервер не ответил целиком за %2 с: %1")
                              .arg(reply_->url().toString(), seconds(deadline))});
            });
            deadline_.start(deadline);
        }
        if (floorRate_ > 0 && floorWindow_.count() > 0) {
            QObject::connect(&rate_, &QTimer::timeout, &rate_, [this] { checkRate(); });
            rate_.start(std::max<qint64>(floorWindow_.count() / 10, 10));
            samples_.push_back({0, 0});
        }
    }

    void received(qint64 n) { total_ += n; }
    // Ends the reply with this error (the first reason given wins).
    void end(Error why) {
        if (!reason) reason = std::move(why);
        stop();
    }
    // Ends the reply without an error: the caller has what it needs.
    void stop() {
        if (stopped) return;
        stopped = true;
        deadline_.stop();
        rate_.stop();
        QMetaObject::invokeMethod(reply_, [r = QPointer<QNetworkReply>(reply_)] {
            if (r && r->isRunning()) r->abort();
        }, Qt::QueuedConnection);
    }
    std::optional<Error> reason;
    bool stopped = false;

private:
    void checkRate() {
        const qint64 now = clock_.elapsed();
        samples_.push_back({now, total_});
        std::optional<Sample> windowStart;
        while (samples_.front().at <= now - floorWindow_.count()) {
            windowStart = samples_.front();
            samples_.pop_front();
        }
        if (!windowStart) return;  // not yet a whole window
        const double windowSeconds = static_cast<double>(now - windowStart->at) / 1000.0;
        if (static_cast<double>(total_ - windowStart->bytes) < static_cast<double>(floorRate_) * windowSeconds)
            end(Error{QStringLiteral("network"), QNetworkReply::TimeoutError,
                      QStringLiteral("сервер присылал меньше %2 байт/с в течение %3 с: %1")
                          .arg(reply_->url().toString())
                          .arg(floorRate_)
                          .arg(seconds(floorWindow_))});
    }

    struct Sample {
        qint64 at;
        qint64 bytes;
    };
    QNetworkReply* reply_;
    qint64 floorRate_;
    std::chrono::milliseconds floorWindow_;
    QElapsedTimer clock_;
    QTimer deadline_;
    QTimer rate_;
    std::deque<Sample> samples_;
    qint64 total_ = 0;
};

// A handler that runs inside the reply's signals, where nothing may be thrown:
// a failure (no memory for the body, say) ends the reply with its error.
template <typename F>
auto guarded(Watch& watch, F handler) {
    return [&watch, handler] {
        try {
            handler();
        } catch (...) {
            watch.end(errorOf(std::current_exception()));
        }
    };
}

// "bytes START-END/TOTAL" that carries on from `offset` to the end of a body
// of `size` bytes (-1: size unknown).
bool contentRangeContinues(const QByteArray& header, qint64 offset, qint64 size) {
    const QByteArray h = header.trimmed();
    if (!h.startsWith("bytes ")) return false;
    const qsizetype dash = h.indexOf('-'), slash = h.indexOf('/');
    if (dash < 0 || slash < dash) return false;
    bool ok1 = false, ok2 = false;
    const qint64 start = h.mid(6, dash - 6).toLongLong(&ok1);
    const qint64 end = h.mid(dash + 1, slash - dash - 1).toLongLong(&ok2);
    if (!ok1 || !ok2 || start != offset || end < start) return false;
    const QByteArray total = h.mid(slash + 1);
    if (size < 0) return true;
    return end + 1 == size && (total == "*" || total.toLongLong() == size);
}

// Asks for the body from `from` on; a 206 answer must then carry on exactly there.
void askFrom(QNetworkRequest& request, qint64 from) {
    if (from > 0) request.setRawHeader("Range", "bytes=" + QByteArray::number(from) + '-');
}
bool carriesOn(QNetworkReply* reply, qint64 from, qint64 size) {
    return contentRangeContinues(reply->rawHeader("Content-Range"), from, size);
}

std::optional<int> statusOf(QNetworkReply* reply) {
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) return std::nullopt;
    return status.toInt();
}

// An answer other than 200: its body is of no use (a redirect's too).
bool refused(QNetworkReply* reply) {
    const std::optional<int> status = statusOf(reply);
    return status && *status != 200;
}

// Redirects followed for one request; past them it fails.
constexpr int maxRedirects = 10;

// Where a redirect sends the request, resolved; empty when it names nowhere
// a GET can follow.
QUrl redirectTarget(QNetworkReply* reply, int status) {
    if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return {};
    const QVariant target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute);
    if (!target.isValid() || target.toUrl().isEmpty()) return {};
    const QUrl next = reply->url().resolved(target.toUrl());
    if (!next.isValid() || (next.scheme() != QLatin1String("http") && next.scheme() != QLatin1String("https")))
        return {};
    return next;
}

// The body of an answer the caller refuses is read and dropped; one that goes
// on past this much is cut off (an endless error page must not run for ever).
constexpr qint64 refusedBodyLimit = 64 << 10;

void dropRefused(Watch& watch, QNetworkReply& reply, qint64& discarded) {
    discarded += reply.readAll().size();
    if (discarded > refusedBodyLimit) watch.stop();
}

// Returns the status of a reply that arrived; throws for a transport failure.
int finish(QNetworkReply* reply, const Watch& watch, std::chrono::milliseconds timeout) {
    if (watch.reason) throw *watch.reason;
    const std::optional<int> status = statusOf(reply);
    const auto error = reply->error();
    if (error == QNetworkReply::NoError) return status.value_or(-1);
    // An answer other than 200 arrived (a 407, a redirect without a target):
    // the caller refuses it like any other status.
    if (status && *status != 200) return *status;
    QString description = reply->errorString();
    if (error == QNetworkReply::OperationCanceledError || error == QNetworkReply::TimeoutError)
        description = QStringLiteral("нет данных от сервера %2 с: %1").arg(reply->url().toString(), seconds(timeout));
    throw Error{QStringLiteral("network"), error, description};
}

// Qt may end a reply that the server cut short as if it were whole (seen
// with HTTP/1.1 when the connection closes right after the last bytes that
// came): a body is held to its announced length, unless it was encoded for
// the transfer (then the length is of the encoded bytes).
void checkWhole(QNetworkReply* reply, qint64 received) {
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    const QByteArray encoding = reply->rawHeader("Content-Encoding").trimmed().toLower();
    if (!length.isValid() || !(encoding.isEmpty() || encoding == "identity") || received >= length.toLongLong()) return;
    throw Error{QStringLiteral("network"), QNetworkReply::RemoteHostClosedError,
                cutShortText(reply->url(), received, length.toLongLong())};
}

// HTTP/2 only from Qt 6.5.1 on. Before it, a reply could wait for the server
// to close the connection, and streams refused when a server ends a
// connection (nginx does after 1000 requests) fail instead of moving to the
// next one: measured with Qt 6.4, 10,000 small files over HTTPS took 64 s
// with HTTP/2 and 4.5 s with HTTP/1.1.
bool http2Usable() {
    static const bool usable = QVersionNumber::fromString(QString::fromLatin1(qVersion())) >= QVersionNumber(6, 5, 1);
    return usable;
}

QNetworkRequest makeRequest(const QUrl& url, std::chrono::milliseconds timeout) {
    QNetworkRequest request(url);
    request.setTransferTimeout(static_cast<int>(timeout.count()));
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, http2Usable());
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    return request;
}

Error certificateRefused(const QUrl& url, const QList<QSslError>& errors) {
    QStringList reasons;
    for (const QSslError& e : errors) reasons.append(e.errorString());
    const QString why = QStringLiteral("Сертификат сервера не прошёл проверку: ") + visibleText(reasons.join(QStringLiteral("; ")));
    Error error{QStringLiteral("network"), QNetworkReply::SslHandshakeFailedError, why + QStringLiteral(": ") + url.toString()};
    error.forPlayer = why;
    return error;
}

// As OpenSSL's tools and curl do: a bundle file and folders of certificates
// named by the environment are trusted beside the system's.
QSslConfiguration trustFromEnvironment() {
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    QList<QSslCertificate> extra;
    const QString file = qEnvironmentVariable("SSL_CERT_FILE");
    if (!file.isEmpty()) extra += QSslCertificate::fromPath(file, QSsl::Pem);
    for (const QString& folder : qEnvironmentVariable("SSL_CERT_DIR").split(QLatin1Char(':'), Qt::SkipEmptyParts))
        extra += QSslCertificate::fromPath(folder + QStringLiteral("/*"), QSsl::Pem, QSslCertificate::PatternSyntax::Wildcard);
    if (!extra.isEmpty()) config.setCaCertificates(QSslConfiguration::systemCaCertificates() + extra);
    return config;
}

}  // namespace

Http::Http() = default;

Http::~Http() = default;

void Http::setRateLimit(qint64 bytesPerSecond) {
    pace_ = bytesPerSecond > 0 ? std::make_unique<Pace>(bytesPerSecond) : nullptr;
}

qint64 Http::rateLimit() const { return pace_ ? pace_->bytesPerSecond() : 0; }

Http::Manager& Http::pick() { return managers_[0].active <= managers_[1].active ? managers_[0] : managers_[1]; }

namespace {
// Connections cut when this goes.
struct Connections {
    QList<QMetaObject::Connection> list;
    void add(QMetaObject::Connection c) { list.append(c); }
    ~Connections() {
        for (const QMetaObject::Connection& c : std::as_const(list)) QObject::disconnect(c);
    }
};

// Counts a request as under way on its manager for as long as it lives.
struct Busy {
    int& active;
    explicit Busy(int& a) : active(a) { ++active; }
    ~Busy() { --active; }
};
}  // namespace

Error badServerResponse(const QUrl& url, int status) {
    return Error{QStringLiteral("network"), -1011,
                 QStringLiteral("сервер ответил HTTP %1: %2").arg(status).arg(url.toString()), QString(), status};
}

Error cancelled(const QUrl& url) {
    return Error{QStringLiteral("network"), QNetworkReply::OperationCanceledError,
                 QStringLiteral("запрос отменён: %1").arg(url.toString())};
}

Error wrongPart(const QUrl& url, const QByteArray& contentRange) {
    return Error{QStringLiteral("network"), -1011,
                 QStringLiteral("сервер ответил HTTP 206 не с той частью файла (Content-Range «%1»): %2")
                     .arg(visibleText(QString::fromLatin1(contentRange.left(100))), url.toString())};
}

Error outOfOrder() {
    return Error{QStringLiteral("network"), -1011, QStringLiteral("тело ответа пришло не по порядку")};
}

Error noAddress() {
    return Error{QStringLiteral("network"), QNetworkReply::ProtocolUnknownError, QStringLiteral("адрес сервера не задан")};
}

Error replyTooLarge(const QUrl& url, qint64 limit) {
    return Error{QStringLiteral("network"), -1103,
                 QStringLiteral("ответ сервера длиннее %2 байт: %1").arg(url.toString()).arg(limit)};
}

QCoro::Task<FetchResult> Http::fetch(QUrl url, FetchOptions options) {
    QElapsedTimer clock;
    clock.start();
    const std::chrono::milliseconds deadline = options.deadline;
    for (int hops = 0;; ++hops) {
        QUrl next;
        FetchResult result = co_await fetchOnce(url, options, &next);
        if (next.isEmpty()) co_return result;
        if (hops == maxRedirects)
            throw Error{QStringLiteral("network"), QNetworkReply::TooManyRedirectsError,
                        QStringLiteral("сервер перенаправил запрос больше %2 раз: %1").arg(url.toString()).arg(maxRedirects)};
        if (url.scheme() == QLatin1String("https") && next.scheme() != QLatin1String("https"))
            throw Error{QStringLiteral("network"), QNetworkReply::InsecureRedirectError,
                        QStringLiteral("сервер перенаправил запрос с HTTPS на HTTP: %1").arg(url.toString())};
        // The whole request, redirects and all, keeps to the one deadline.
        if (deadline.count() > 0)
            options.deadline = std::max(deadline - std::chrono::milliseconds(clock.elapsed()), std::chrono::milliseconds(1));
        url = next;
    }
}

QCoro::Task<FetchResult> Http::fetchOnce(QUrl url, const FetchOptions& options, QUrl* next) {
    checkAddress(url);
    // Read once, before the first request that needs them: parsing every
    // certificate costs a start over plain HTTP a third of a second.
    if (url.scheme() == QLatin1String("https")) {
        if (!tls_) tls_ = trustFromEnvironment();
    }
    if (options.cancel && options.cancel->hasFired()) throw cancelled(url);
    const auto timeout = options.timeout.count() > 0 ? options.timeout : idleTimeout_;
    QNetworkRequest request = makeRequest(url, timeout);
    if (tls_ && url.scheme() == QLatin1String("https")) request.setSslConfiguration(*tls_);
    if (options.ignoreCache)
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    for (const auto& [name, value] : options.headers) request.setRawHeader(name, value);
    askFrom(request, options.from);
    Manager& manager = pick();
    const Busy busy(manager.active);
    ReplyPtr reply(manager.nam.get(request));
    reply->setReadBufferSize(readBuffer);
    // Under a speed cap the floor is lowered with it: the cap is shared by
    // every transfer.
    const qint64 floor = slowFloor(floorRate_, pace_ ? pace_->bytesPerSecond() : 0);
    Watch watch(reply.get(), options.deadline, floor, floorWindow_);
    FetchResult result;
    QByteArray pass;  // for a body not kept
    qint64 discarded = 0;
    // A 206 is the rest of the body only when it carries on where asked.
    auto taken = [&] {
        const std::optional<int> status = statusOf(reply.get());
        if (options.from > 0 && status == 206)
            return carriesOn(reply.get(), options.from, options.maxBytes);
        return !refused(reply.get());
    };
    auto drain = guarded(watch, [&] {
        if (watch.stopped) {
            reply->readAll();
            return;
        }
        if (!taken()) {
            dropRefused(watch, *reply, discarded);
            return;
        }
        // Read straight into the body, which was sized once from the announced
        // length (a body never grows past one byte over its cap); a body not
        // kept passes through a small buffer.
        const qint64 cap = options.maxBytes >= 0 ? options.maxBytes - result.from : -1;
        auto held = [&] { return options.gate && options.gate->isShut(); };
        for (qint64 available; !watch.stopped && !held() && (available = reply->bytesAvailable()) > 0;) {
            const qint64 room = cap >= 0 ? cap + 1 - result.size : available;
            const qint64 want = std::min({available, room, options.keepBody ? available : passBuffer});
            const qint64 take = pace_ ? pace_->take(&watch, want) : want;
            if (take == 0) break;  // the pace wakes this again
            QByteArray& into = options.keepBody ? result.body : pass;
            const qsizetype base = options.keepBody ? result.size : 0;
            into.resize(base + take);
            const qint64 got = std::max<qint64>(reply->read(into.data() + base, take), 0);
            into.resize(base + got);
            const qint64 at = result.size;
            result.size += got;
            watch.received(got);
            if (cap >= 0 && result.size > cap) {
                result.oversize = true;
                watch.stop();
            } else if (options.onBody && got > 0) {
                options.onBody(result.from + at, QByteArrayView(into.constData() + base, got));
            }
            if (got == 0) break;
        }
    });
    // A certificate refused says why; the handshake then fails with it.
    QObject::connect(reply.get(), &QNetworkReply::sslErrors, reply.get(), [&](const QList<QSslError>& errors) {
        try {
            watch.end(certificateRefused(url, errors));
        } catch (...) {
            watch.end(errorOf(std::current_exception()));
        }
    });
    QObject::connect(reply.get(), &QNetworkReply::readyRead, reply.get(), drain);
    QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, reply.get(), guarded(watch, [&] {
        if (!taken()) return;
        if (statusOf(reply.get()) == 206) result.from = options.from;
        // Room for the announced length, never past the cap: a server cannot
        // make us reserve what it will not be allowed to send.
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && options.maxBytes >= 0 && options.keepBody) {
            const qint64 expected = std::min(length.toLongLong(), options.maxBytes - result.from + 1);
            if (expected > 0) result.body.reserve(expected);
        }
    }));
    // Cut when this call ends: its handlers use its locals, and the reply
    // they hang on is deleted only later.
    Connections outside;
    if (options.cancel)
        outside.add(QObject::connect(options.cancel, &Cancel::fired, reply.get(), [&] { watch.end(cancelled(url)); }));
    if (options.gate) outside.add(QObject::connect(options.gate, &Gate::opened, reply.get(), drain));
    struct Paced {
        Pace* pace;
        const void* reader;
        ~Paced() {
            if (pace) pace->leave(reader);
        }
    };
    if (pace_) pace_->join(&watch, drain);
    const Paced paced{pace_.get(), &watch};
    co_await qCoro(reply.get()).waitForFinished();
    // What Qt still holds of the body waits for the gate and the pace like the rest.
    for (;;) {
        while (!watch.stopped && options.gate && options.gate->isShut() && reply->bytesAvailable() > 0)
            co_await options.gate->opening();
        if (!watch.stopped) drain();
        if (watch.stopped || !pace_ || reply->bytesAvailable() == 0) break;
        co_await QCoro::sleepFor(std::chrono::milliseconds(10));  // read on the pace's wakes meanwhile
    }
    if (result.oversize && !watch.reason) {
        result.status = statusOf(reply.get()).value_or(-1);
        co_return result;
    }
    result.status = finish(reply.get(), watch, timeout);
    *next = redirectTarget(reply.get(), result.status);
    const bool bodyTaken = result.status == 200 || (result.status == 206 && result.from > 0);
    if (bodyTaken) checkWhole(reply.get(), result.size);
    if (result.status == 206) result.contentRange = reply->rawHeader("Content-Range");
    if (!bodyTaken) {
        result.body.clear();
        result.size = 0;
        result.from = 0;
    }
    co_return result;
}

}  // namespace korvex::net
