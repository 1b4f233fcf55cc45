// HTTP GET on one long-lived QNetworkAccessManager: into memory (manifests,
// chunks) or straight into a file (whole files, packages). A reply that arrived
// is returned with its status; only transport failures throw.
#pragma once

#include "host/error.h"

#include <QCoro/QCoroTask>
#include <QByteArray>
#include <QNetworkAccessManager>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>

namespace korvex::host {

struct FetchOptions {
    bool ignoreCache = false;
    std::chrono::milliseconds timeout{0};  // 0: the client's idle timeout
    QList<QPair<QByteArray, QByteArray>> headers;
};

struct FetchResult {
    int status = -1;  // -1: not an HTTP reply
    QByteArray body;
};

struct DownloadResult {
    int status = -1;
    QString file;    // the body, in a temporary file that now belongs to the caller
    QString sha256;  // digest text of the body as written to the file
};

class Http {
public:
    Http();
    // Requests without a timeout of their own fail after this long without data.
    void setIdleTimeout(std::chrono::milliseconds timeout) { idleTimeout_ = timeout; }

    QCoro::Task<FetchResult> fetch(QUrl url, FetchOptions options = {});
    // Streams the body into a new file in `folder`; onBytes gets the cumulative
    // count of body bytes received.
    QCoro::Task<DownloadResult> download(QUrl url, QString folder, std::function<void(qint64)> onBytes = {});

private:
    QNetworkAccessManager nam_;
    std::chrono::milliseconds idleTimeout_{60000};
};

// The error a caller raises for a reply whose status is not 200.
Error badServerResponse(const QUrl& url, int status);

}  // namespace korvex::host
