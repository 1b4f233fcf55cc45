/*
 * Runs HTTP GETs as coroutines on one shared network manager. Both kinds of request check the
 * address, set a transfer timeout, suspend until the reply finishes and let finish() choose
 * between a status to return and an Error to throw. fetch() reads the body into memory at the end,
 * while download() drains it piece by piece into a temporary file and hashes it on the way. The
 * manager is a member, so the Http object must outlive the tasks it started.
 */
#include "host/http.h"

#include <QCoro/QCoroNetworkReply>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTemporaryFile>

#include "cdc/digest.h"

#include <memory>

namespace korvex::host {
namespace {

// Disconnecting first keeps the reply from calling lambdas that refer to locals of a coroutine
// frame about to go. Deletion is deferred because the coroutine may have been resumed from one of
// the reply's own signals.
struct LaterDeleter {
    void operator()(QNetworkReply* r) const {
        r->disconnect();
        r->deleteLater();
    }
};
using ReplyPtr = std::unique_ptr<QNetworkReply, LaterDeleter>;

// For instance, 404 becomes ContentNotFoundError in the first range, 503 falls in the second, and
// 400 becomes ProtocolInvalidOperationError.
bool isHttpStatusError(QNetworkReply::NetworkError e) {
    // Qt maps HTTP statuses to these ranges; such a reply still arrived.
    return (e >= QNetworkReply::ContentAccessDenied && e <= QNetworkReply::UnknownContentError) ||
           (e >= QNetworkReply::InternalServerError && e <= QNetworkReply::UnknownServerError) ||
           e == QNetworkReply::ProtocolInvalidOperationError;
}

void checkAddress(const QUrl& url) {
    if (!url.isValid() || url.isRelative() || url.host().isEmpty())
        throw Error{QStringLiteral("network"), QNetworkReply::ProtocolUnknownError,
                    QStringLiteral("not an absolute server address: \"%1\"").arg(url.toString())};
}

// Returns the status of a reply that arrived; throws for a transport failure.
int finish(QNetworkReply* reply, std::chrono::milliseconds timeout) {
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const auto error = reply->error();
    // A connection cut in the middle of a 200 body still has a valid status, but its error lies
    // outside those ranges, so it throws instead of passing as a success.
    if (error == QNetworkReply::NoError || (status.isValid() && isHttpStatusError(error)))
        return status.isValid() ? status.toInt() : -1;
    QString description = reply->errorString();
    // An expired transfer timeout aborts the reply, which can show up as a cancellation, so both
    // codes get the same text; 60000 ms reads as 60 s.
    if (error == QNetworkReply::OperationCanceledError || error == QNetworkReply::TimeoutError)
        description = QStringLiteral("no data from %1 for %2 s")
                          .arg(reply->url().toString())
                          .arg(static_cast<double>(timeout.count()) / 1000.0);
    throw Error{QStringLiteral("network"), error, description};
}

QNetworkRequest makeRequest(const QUrl& url, std::chrono::milliseconds timeout) {
    QNetworkRequest request(url);
    // This limits time without progress, not the whole transfer: a long download may run past it
    // while bytes keep coming.
    request.setTransferTimeout(static_cast<int>(timeout.count()));
    return request;
}

}  // namespace

Http::Http() = default;

Error badServerResponse(const QUrl& url, int status) {
    return Error{QStringLiteral("network"), -1011,
                 QStringLiteral("bad server response (HTTP %1) for %2").arg(status).arg(url.toString())};
}

QCoro::Task<FetchResult> Http::fetch(QUrl url, FetchOptions options) {
    checkAddress(url);
    const auto timeout = options.timeout.count() > 0 ? options.timeout : idleTimeout_;
    QNetworkRequest request = makeRequest(url, timeout);
    if (options.ignoreCache)
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    for (const auto& [name, value] : options.headers) request.setRawHeader(name, value);
    ReplyPtr reply(nam_.get(request));
    co_await qCoro(reply.get()).waitForFinished();
    FetchResult result;
    result.status = finish(reply.get(), timeout);
    if (result.status == 200) result.body = reply->readAll();
    co_return result;
}

QCoro::Task<DownloadResult> Http::download(QUrl url, QString folder, std::function<void(qint64)> onBytes) {
    checkAddress(url);
    auto file = std::make_unique<QTemporaryFile>(folder + QStringLiteral("/.download-XXXXXX"));
    file->setAutoRemove(true);
    // Opened before the request is sent, so an unwritable folder fails without network traffic.
    // The mode becomes 0644.
    if (!file->open() ||
        !file->setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther))
        throw Error{QStringLiteral("posix"), file->error(),
                    file->errorString() + QStringLiteral(": ") + file->fileTemplate()};

    ReplyPtr reply(nam_.get(makeRequest(url, idleTimeout_)));
    // Keep at most this much of the body in memory before it reaches the file.
    reply->setReadBufferSize(1 << 20);
    std::optional<Error> writeError;
    // Digested on the way to the file, so the caller need not read it back.
    CDC::Sha256 digest;
    auto drain = [&] {
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // Unread bytes would fill the bounded buffer and stall the reply, so even a refused body
        // has to be read.
        if (status.isValid() && status.toInt() != 200) {
            reply->readAll();  // a refused body is dropped, not stored
            return;
        }
        while (reply->bytesAvailable() > 0 && !writeError) {
            const QByteArray chunk = reply->read(1 << 20);
            digest.update(CDC::asBytes(chunk));
            if (file->write(chunk) != chunk.size()) {
                writeError = Error{QStringLiteral("posix"), file->error(),
                                   file->errorString() + QStringLiteral(": ") + file->fileName()};
                reply->abort();
            }
        }
    };
    QObject::connect(reply.get(), &QNetworkReply::readyRead, reply.get(), drain);
    if (onBytes)
        QObject::connect(reply.get(), &QNetworkReply::downloadProgress, reply.get(),
                         [onBytes](qint64 received, qint64) { onBytes(received); });
    co_await qCoro(reply.get()).waitForFinished();
    // Picks up whatever is still buffered after the last readyRead.
    drain();
    // Must come before finish(): a failed write aborts the reply, which finish() would report as
    // missing data.
    if (writeError) throw *writeError;
    DownloadResult result;
    result.status = finish(reply.get(), idleTimeout_);
    if (!file->flush())
        throw Error{QStringLiteral("posix"), file->error(), file->errorString() + QStringLiteral(": ") + file->fileName()};
    // Up to here a throw deletes the file along with its QTemporaryFile; from here on it must be
    // removed by hand.
    file->setAutoRemove(false);
    result.file = file->fileName();
    result.sha256 = digest.finishHex();
    file->close();
    if (result.status != 200) {
        QFile::remove(result.file);
        result.file.clear();
    }
    co_return result;
}

}  // namespace korvex::host
