#include "net/plain_http.h"

#include <QHash>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>
#include <limits>
#include <optional>

namespace korvex::net {
namespace {

// What a server may make us hold before a body: a longer head, or a longer
// line of chunk framing, fails the reply.
constexpr qsizetype maxHead = 64 << 10;
constexpr qsizetype maxFramingLine = 4 << 10;
constexpr int maxHeadLines = 256;
// What the socket reads ahead of the reply; past it the server waits.
constexpr qint64 socketBuffer = 256 << 10;
// Idle connections kept for a host.
constexpr int idlePerHost = 16;

QString hostKey(const QUrl& url) { return url.host() + QLatin1Char(':') + QString::number(url.port(80)); }

// Bytes with a read position: taken from the front, added at the back.
struct Bytes {
    QByteArray data;
    qsizetype at = 0;

    qsizetype size() const { return data.size() - at; }
    const char* begin() const { return data.constData() + at; }
    void consume(qsizetype n) {
        at += n;
        if (at == data.size()) {
            data.resize(0);
            at = 0;
        } else if (at > (64 << 10) && at > data.size() / 2) {
            data.remove(0, at);
            at = 0;
        }
    }
    // A line ending in LF (a CR before it dropped), without its end; nullopt
    // while no whole line is there.
    std::optional<QByteArray> line() {
        const qsizetype nl = data.indexOf('\n', at);
        if (nl < 0) return std::nullopt;
        QByteArray text = data.mid(at, nl - at);
        if (text.endsWith('\r')) text.chop(1);
        consume(nl + 1 - at);
        return text;
    }
};

// Whether the connection holds anything not yet read: in Qt's buffer, or
// still in the kernel's (which Qt has not looked at since), or the server's
// close. Such a connection is not the start of a new answer: it is not reused.
bool hasUnread(QTcpSocket* socket) {
    if (socket->bytesAvailable() > 0) return true;
    char byte;
    const ssize_t n = ::recv(static_cast<int>(socket->socketDescriptor()), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

bool isToken(const QByteArray& name) {
    if (name.isEmpty()) return false;
    for (const char c : name)
        if (c <= ' ' || c >= 127 || c == ':') return false;
    return true;
}

}  // namespace

// Connections a finished reply left open, for the next request to the same host.
class ConnectionPool {
public:
    ~ConnectionPool() {
        for (const QList<QTcpSocket*>& list : std::as_const(idle_))
            for (QTcpSocket* socket : list) {
                socket->disconnect();
                delete socket;
            }
    }

    QTcpSocket* take(const QString& key) {
        QList<QTcpSocket*>& list = idle_[key];
        while (!list.isEmpty()) {
            QTcpSocket* socket = list.takeLast();
            socket->disconnect();
            if (socket->state() == QAbstractSocket::ConnectedState && !hasUnread(socket)) return socket;
            socket->abort();
            socket->deleteLater();
        }
        return nullptr;
    }

    void give(const QString& key, QTcpSocket* socket) {
        QList<QTcpSocket*>& list = idle_[key];
        if (list.size() >= idlePerHost) {
            socket->abort();
            socket->deleteLater();
            return;
        }
        list.append(socket);
        // An idle connection that closes, fails or speaks out of turn is done.
        auto drop = [this, key, socket] {
            idle_[key].removeOne(socket);
            socket->disconnect();
            socket->abort();
            socket->deleteLater();
        };
        QObject::connect(socket, &QTcpSocket::readyRead, socket, drop);
        QObject::connect(socket, &QTcpSocket::disconnected, socket, drop);
        QObject::connect(socket, &QTcpSocket::errorOccurred, socket, drop);
    }

private:
    QHash<QString, QList<QTcpSocket*>> idle_;
};

namespace {

class PlainReply final : public QNetworkReply {
public:
    PlainReply(ConnectionPool& pool, const QNetworkRequest& request, QObject* parent)
        : QNetworkReply(parent), pool_(pool), key_(hostKey(request.url())) {
        setRequest(request);
        setUrl(request.url());
        setOperation(QNetworkAccessManager::GetOperation);
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
        requestBytes_ = requestText(request);
        if (request.transferTimeout() > 0) {
            idle_.setSingleShot(true);
            idle_.setInterval(request.transferTimeout());
            connect(&idle_, &QTimer::timeout, this, [this] {
                fail(OperationCanceledError, QStringLiteral("нет данных от сервера: ") + url().toString());
            });
            idle_.start();
        }
        // Begun on the next turn of the loop: a reply says nothing before
        // its caller has had the chance to listen.
        QMetaObject::invokeMethod(this, [this] {
            if (!isFinished()) connectSocket(true);
        }, Qt::QueuedConnection);
    }

    ~PlainReply() override { dropSocket(); }

    void abort() override {
        fail(OperationCanceledError, QStringLiteral("запрос отменён: ") + url().toString());
    }

    qint64 bytesAvailable() const override { return body_.size() + QNetworkReply::bytesAvailable(); }
    bool isSequential() const override { return true; }

    void setReadBufferSize(qint64 size) override {
        QNetworkReply::setReadBufferSize(size);
        pumpLater();
    }

protected:
    qint64 readData(char* data, qint64 maxSize) override {
        const qint64 n = std::min<qint64>(maxSize, body_.size());
        if (n == 0) return stage_ == Stage::done ? -1 : 0;
        std::copy_n(body_.begin(), n, data);
        body_.consume(n);
        if (held_) pumpLater();  // room again: read on from the socket
        return n;
    }

private:
    enum class Stage { head, body, done };
    enum class Framing { length, chunked, untilClose };
    enum class Chunk { size, data, dataEnd, trailer };

    static QByteArray requestText(const QNetworkRequest& request) {
        const QUrl url = request.url();
        QByteArray target = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
        if (target.isEmpty()) target = "/";
        QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
        if (host.contains(':')) host = '[' + host + ']';
        if (url.port() != -1 && url.port() != 80) host += ':' + QByteArray::number(url.port());
        QByteArray text;
        text.reserve(256 + target.size());
        text.append("GET ").append(target).append(" HTTP/1.1\r\nHost: ").append(host).append("\r\n");
        auto line = [&](QByteArrayView name, QByteArrayView value) {
            text.append(name).append(": ").append(value).append("\r\n");
        };
        for (const QByteArray& name : request.rawHeaderList()) {
            const QByteArray value = request.rawHeader(name);
            if (isToken(name) && !value.contains('\r') && !value.contains('\n')) line(name, value);
        }
        auto add = [&](const char* name, const char* value) {
            if (!request.hasRawHeader(name)) line(name, value);
        };
        add("User-Agent", "Mozilla/5.0");
        // Bodies are taken as they are sent: a digest is of the stored bytes.
        add("Accept-Encoding", "identity");
        const QVariant cache = request.attribute(QNetworkRequest::CacheLoadControlAttribute);
        if (cache.isValid() && cache.toInt() == QNetworkRequest::AlwaysNetwork) {
            add("Cache-Control", "no-cache");
            add("Pragma", "no-cache");
        }
        return text.append("Connection: keep-alive\r\n\r\n");
    }

    void connectSocket(bool mayReuse) {
        socket_ = mayReuse ? pool_.take(key_) : nullptr;
        reused_ = socket_ != nullptr;
        const bool fresh = !socket_;
        if (fresh) {
            socket_ = new QTcpSocket;
            socket_->setReadBufferSize(socketBuffer);
        }
        connect(socket_, &QTcpSocket::connected, this, [this] {
            socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            socket_->write(requestBytes_);
        });
        connect(socket_, &QTcpSocket::readyRead, this, [this] { pump(); });
        connect(socket_, &QTcpSocket::disconnected, this, [this] {
            closed_ = true;
            pump();
        });
        connect(socket_, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) { socketError(e); });
        if (fresh) socket_->connectToHost(url().host(), static_cast<quint16>(url().port(80)));
        else socket_->write(requestBytes_);
    }

    void dropSocket() {
        if (!socket_) return;
        socket_->disconnect(this);
        socket_->abort();
        socket_->deleteLater();
        socket_ = nullptr;
    }

    void socketError(QAbstractSocket::SocketError e) {
        if (stage_ == Stage::done || !socket_) return;
        if (e == QAbstractSocket::RemoteHostClosedError) {
            closed_ = true;
            pump();
            return;
        }
        // A kept connection the server has dropped meanwhile: once more, on a new one.
        if (stage_ == Stage::head && received_ == 0 && reused_ && !retried_) return retry();
        NetworkError code = UnknownNetworkError;
        switch (e) {
        case QAbstractSocket::ConnectionRefusedError: code = ConnectionRefusedError; break;
        case QAbstractSocket::HostNotFoundError: code = HostNotFoundError; break;
        case QAbstractSocket::SocketTimeoutError: code = TimeoutError; break;
        case QAbstractSocket::NetworkError: code = RemoteHostClosedError; break;
        default: break;
        }
        fail(code, socket_->errorString() + QStringLiteral(": ") + url().toString());
    }

    void retry() {
        retried_ = true;
        dropSocket();
        in_ = Bytes{};
        headScanned_ = 0;
        closed_ = false;
        connectSocket(false);
    }

    void pumpLater() {
        if (pumpQueued_ || stage_ == Stage::done) return;
        pumpQueued_ = true;
        QMetaObject::invokeMethod(this, [this] {
            pumpQueued_ = false;
            pump();
        }, Qt::QueuedConnection);
    }

    // Room the reader leaves for more of the body.
    qint64 room() const {
        const qint64 limit = readBufferSize();
        return limit <= 0 ? std::numeric_limits<qint64>::max() : std::max<qint64>(limit - body_.size(), 0);
    }

    // Appends up to max bytes of what the socket holds; returns how many.
    qint64 readSocket(Bytes& into, qint64 max) {
        const qint64 n = std::min(max, socket_->bytesAvailable());
        if (n <= 0) return 0;
        const qsizetype base = into.data.size();
        into.data.resize(base + n);
        const qint64 got = std::max<qint64>(socket_->read(into.data.data() + base, n), 0);
        into.data.resize(base + got);
        received_ += got;
        return got;
    }

    // Reads what the socket holds into in_, up to max bytes; false: nothing there.
    bool pull(qint64 max) { return readSocket(in_, max) > 0; }

    // Moves up to n body bytes to the reader, from in_ first, else straight
    // from the socket.
    qint64 takeBody(qint64 n) {
        n = std::min(n, room());
        if (n <= 0) return 0;
        qint64 got = 0;
        if (in_.size() > 0) {
            got = std::min<qint64>(n, in_.size());
            body_.data.append(in_.begin(), got);
            in_.consume(got);
        } else {
            got = readSocket(body_, n);
        }
        bodyGot_ += got;
        return got;
    }

    // Everything the socket holds, as far as the reader has room for it.
    void pump() {
        if (stage_ == Stage::done || !socket_) return;
        const QPointer<PlainReply> self(this);
        const qint64 before = received_;
        const qint64 bodyBefore = bodyGot_;
        for (bool more = true; more && stage_ != Stage::done;) {
            if (stage_ == Stage::head) {
                const bool parsed = parseHead();
                if (!self || isFinished()) return;
                more = parsed || pull(maxHead + 1 - in_.size());
            } else {
                more = moveBody();
            }
        }
        if (isFinished()) return;
        held_ = stage_ == Stage::body && room() == 0;
        if (idle_.interval() > 0) {
            if (held_) idle_.stop();  // the reader's wait is not the server's silence
            else if (received_ != before || !idle_.isActive()) idle_.start();
        }
        if (bodyGot_ != bodyBefore) {
            emit readyRead();
            if (!self) return;
        }
        if (stage_ == Stage::done) return succeed();
        // The server has closed and everything it sent is taken as far as it
        // goes: whatever is still short (a head, a chunk's size line, a body)
        // will never be finished. Only a reader without room holds it up.
        if (closed_ && !held_ && socket_->bytesAvailable() == 0) atEnd();
    }

    // Parses a whole head from in_; false while it is not all there.
    bool parseHead() {
        // Where the blank line that ends the head begins (the LF before it).
        // Line by line from where the last look stopped: never into the
        // body, never over the same bytes again while the head drips in.
        qsizetype end = -1;
        qsizetype from = in_.at + headScanned_;
        for (;;) {
            const qsizetype nl = in_.data.indexOf('\n', from);
            if (nl < 0) {
                from = in_.data.size();
                break;
            }
            const qsizetype rest = in_.data.size() - (nl + 1);
            const char* after = in_.data.constData() + nl + 1;
            if ((rest >= 1 && after[0] == '\n') || (rest >= 2 && after[0] == '\r' && after[1] == '\n')) {
                end = nl;
                break;
            }
            if (rest < 2) {
                from = nl;  // what follows this LF is not all here yet
                break;
            }
            from = nl + 1;
        }
        headScanned_ = end < 0 ? from - in_.at : 0;
        if ((end < 0 ? in_.size() : end - in_.at) > maxHead)
            return badReply(QStringLiteral("заголовок ответа сервера длиннее 64 КиБ: "));
        if (end < 0) return false;
        const QByteArray statusLine = *in_.line();
        // "HTTP/1.x NNN reason"
        const bool http1 = statusLine.startsWith("HTTP/1.") && statusLine.size() >= 12 && statusLine[8] == ' ' &&
                           (statusLine.size() == 12 || statusLine[12] == ' ');
        bool numeric = false;
        const int status = http1 ? statusLine.mid(9, 3).toInt(&numeric) : 0;
        if (!http1 || !numeric || status < 100 || status > 999)
            return badReply(QStringLiteral("сервер прислал не HTTP-ответ: "));
        const bool keepAlive10 = statusLine[7] == '0';
        QList<QPair<QByteArray, QByteArray>> headers;
        for (int lines = 0;; ++lines) {
            const QByteArray line = *in_.line();
            if (line.isEmpty()) break;
            const qsizetype colon = line.indexOf(':');
            const QByteArray name = colon > 0 ? line.left(colon) : QByteArray();
            if (lines >= maxHeadLines || !isToken(name))
                return badReply(QStringLiteral("сервер прислал неверный заголовок ответа: "));
            const QByteArray value = line.mid(colon + 1).trimmed();
            bool merged = false;
            for (auto& [n, v] : headers)
                if (n.compare(name, Qt::CaseInsensitive) == 0) {
                    v += ", " + value;
                    merged = true;
                    break;
                }
            if (!merged) headers.append({name, value});
        }
        if (status < 200) {
            if (status == 101) return badReply(QStringLiteral("сервер сменил протокол: "));
            return true;  // an interim answer; the real head follows
        }
        auto field = [&](const char* name) -> std::optional<QByteArray> {
            for (const auto& [n, v] : headers)
                if (n.compare(name, Qt::CaseInsensitive) == 0) return v;
            return std::nullopt;
        };
        const QByteArray connection = field("Connection").value_or(QByteArray()).toLower();
        reusable_ = keepAlive10 ? connection.contains("keep-alive") : !connection.contains("close");
        framing_ = Framing::untilClose;
        if (const auto coding = field("Transfer-Encoding")) {
            if (coding->trimmed().toLower() != "chunked")
                return badReply(QStringLiteral("сервер прислал тело в неизвестной кодировке передачи: "));
            framing_ = Framing::chunked;
            // Both framings named: the chunks frame this answer, but where
            // it ends is in doubt, so the connection is not trusted with another.
            if (field("Content-Length")) reusable_ = false;
        } else if (const auto length = field("Content-Length")) {
            // Repeated lengths are joined; they must all be the same number.
            std::optional<qint64> n;
            for (const QByteArray& part : length->split(',')) {
                const QByteArray digits = part.trimmed();
                bool ok = !digits.isEmpty() && digits.size() <= 18 &&
                          std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
                const qint64 value = ok ? digits.toLongLong(&ok) : -1;
                if (!ok || (n && *n != value)) return badReply(QStringLiteral("сервер прислал неверную длину ответа: "));
                n = value;
            }
            framing_ = Framing::length;
            bodyTotal_ = *n;
            left_ = *n;
            setHeader(QNetworkRequest::ContentLengthHeader, *n);
        }
        if (framing_ == Framing::untilClose) reusable_ = false;
        // Kept: only what the requests of this program read. Qt parses each
        // header it is given (a date at the cost of a time-zone lookup), once
        // per reply of thousands.
        static const QByteArray kept[] = {"Content-Range", "Content-Encoding", "Content-Type", "Location"};
        for (const auto& [name, value] : headers)
            if (std::any_of(std::begin(kept), std::end(kept),
                            [&](const QByteArray& k) { return name.compare(k, Qt::CaseInsensitive) == 0; }))
                setRawHeader(name, value);
        if (framing_ == Framing::length) setRawHeader("Content-Length", QByteArray::number(bodyTotal_));
        setAttribute(QNetworkRequest::HttpStatusCodeAttribute, status);
        setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, statusLine.mid(13));
        if (status >= 300 && status < 400)
            if (const auto location = field("Location"))
                setAttribute(QNetworkRequest::RedirectionTargetAttribute, QUrl::fromEncoded(*location));
        const bool noBody = status == 204 || status == 304 || (framing_ == Framing::length && left_ == 0);
        stage_ = noBody ? Stage::done : Stage::body;
        emit metaDataChanged();
        return true;
    }

    bool badReply(const QString& why) {
        fail(ProtocolFailure, why + url().toString());
        return false;
    }

    // Moves what it can of the body; false when it waits for the socket or the reader.
    bool moveBody() {
        switch (framing_) {
        case Framing::untilClose: return takeBody(std::numeric_limits<qint64>::max()) > 0;
        case Framing::length: {
            const qint64 got = takeBody(left_);
            left_ -= got;
            if (left_ == 0) stage_ = Stage::done;
            return got > 0;
        }
        case Framing::chunked: return moveChunked();
        }
        return false;
    }

    bool moveChunked() {
        if (chunk_ == Chunk::data) {
            const qint64 got = takeBody(left_);
            left_ -= got;
            if (left_ == 0) chunk_ = Chunk::dataEnd;
            return got > 0;
        }
        const std::optional<QByteArray> line = in_.line();
        if (!line) {
            if (in_.size() > maxFramingLine) return badReply(QStringLiteral("сервер прислал неверную разбивку тела: "));
            return pull(maxFramingLine + 1 - in_.size());
        }
        switch (chunk_) {
        case Chunk::size: {
            const QByteArray digits = line->split(';').constFirst().trimmed();  // extensions are not ours
            bool ok = !digits.isEmpty() && digits.size() <= 15;
            const qint64 size = ok ? digits.toLongLong(&ok, 16) : -1;
            if (!ok || size < 0) return badReply(QStringLiteral("сервер прислал неверную разбивку тела: "));
            left_ = size;
            chunk_ = size == 0 ? Chunk::trailer : Chunk::data;
            return true;
        }
        case Chunk::dataEnd:
            if (!line->isEmpty()) return badReply(QStringLiteral("сервер прислал неверную разбивку тела: "));
            chunk_ = Chunk::size;
            return true;
        case Chunk::trailer:
            if (line->isEmpty()) stage_ = Stage::done;
            return true;
        case Chunk::data: break;
        }
        return false;
    }

    // The server closed the connection and everything it sent is taken.
    void atEnd() {
        if (stage_ == Stage::head && received_ == 0 && reused_ && !retried_) return retry();
        if (stage_ == Stage::body && framing_ == Framing::untilClose) return succeed();
        if (stage_ == Stage::body && framing_ == Framing::length)
            return fail(RemoteHostClosedError, cutShortText(url(), bodyGot_, bodyTotal_));
        fail(RemoteHostClosedError, QStringLiteral("сервер закрыл соединение, не закончив ответ: ") + url().toString());
    }

    void succeed() {
        stage_ = Stage::done;
        idle_.stop();
        if (socket_) {
            // Anything past the body, or a connection on its way out, is not kept.
            if (reusable_ && !closed_ && in_.size() == 0 && socket_->state() == QAbstractSocket::ConnectedState &&
                !hasUnread(socket_)) {
                socket_->disconnect(this);
                pool_.give(key_, std::exchange(socket_, nullptr));
            } else {
                dropSocket();
            }
        }
        setFinished(true);
        emit finished();
    }

    void fail(NetworkError code, const QString& text) {
        if (isFinished()) return;
        stage_ = Stage::done;
        idle_.stop();
        dropSocket();
        setError(code, text);
        setFinished(true);
        const QPointer<PlainReply> self(this);
        emit errorOccurred(code);
        if (self) emit finished();
    }

    ConnectionPool& pool_;
    QString key_;
    QByteArray requestBytes_;
    QTcpSocket* socket_ = nullptr;
    bool reused_ = false;   // the connection served an earlier request
    bool retried_ = false;
    bool closed_ = false;   // the server has closed the connection
    bool reusable_ = false;
    bool held_ = false;     // the reader has no room: the socket waits
    bool pumpQueued_ = false;
    Stage stage_ = Stage::head;
    Framing framing_ = Framing::untilClose;
    Chunk chunk_ = Chunk::size;
    qint64 left_ = 0;       // of the body (by length) or of the chunk
    qint64 bodyTotal_ = -1;
    qint64 bodyGot_ = 0;
    qint64 received_ = 0;   // bytes of the answer read from the socket
    Bytes in_;              // read, not yet parsed
    qsizetype headScanned_ = 0;  // of in_, already looked through for the head's end
    Bytes body_;            // for the reader
    QTimer idle_;
};

// Our client takes a plain GET to a host named without credentials, sent
// directly; whatever a proxy, a login or TLS is involved in stays Qt's.
bool ours(const QNetworkAccessManager& manager, QNetworkAccessManager::Operation op, const QNetworkRequest& request,
          QIODevice* outgoingData) {
    const QUrl url = request.url();
    if (op != QNetworkAccessManager::GetOperation || outgoingData || url.scheme() != QLatin1String("http") ||
        url.host().isEmpty() || !url.userInfo().isEmpty())
        return false;
    if (manager.proxy().type() != QNetworkProxy::DefaultProxy || manager.proxyFactory()) return false;
    // The proxy Qt would use (the system's, as http_proxy and no_proxy say): none.
    const QList<QNetworkProxy> proxies = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(url));
    return proxies.isEmpty() || proxies.first().type() == QNetworkProxy::NoProxy;
}

}  // namespace

QString cutShortText(const QUrl& url, qint64 received, qint64 announced) {
    return QStringLiteral("сервер оборвал ответ: пришло %2 из %3 байт: %1").arg(url.toString()).arg(received).arg(announced);
}

AccessManager::AccessManager(QObject* parent) : QNetworkAccessManager(parent), pool_(std::make_unique<ConnectionPool>()) {}

AccessManager::~AccessManager() = default;

QNetworkReply* AccessManager::createRequest(Operation op, const QNetworkRequest& request, QIODevice* outgoingData) {
    if (ours(*this, op, request, outgoingData)) return new PlainReply(*pool_, request, this);
    return QNetworkAccessManager::createRequest(op, request, outgoingData);
}

}  // namespace korvex::net
