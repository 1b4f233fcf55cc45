// A QNetworkAccessManager whose plain-HTTP GETs go through an HTTP/1.1 client
// of our own, with buffered reads and connections kept alive between
// requests: Qt 6.4 reads each reply's head from an unbuffered socket, one
// byte per system call, the floor of an install of many small files. HTTPS,
// proxies and everything else stay Qt's. Redirects are not followed here:
// the reply carries the target, as Qt's does under the manual policy.
#pragma once

#include <QNetworkAccessManager>
#include <QString>
#include <QUrl>

#include <memory>

namespace korvex::net {

class ConnectionPool;

// What a body that ended before its announced length says, from either client.
QString cutShortText(const QUrl& url, qint64 received, qint64 announced);

class AccessManager : public QNetworkAccessManager {
public:
    explicit AccessManager(QObject* parent = nullptr);
    ~AccessManager() override;

protected:
    QNetworkReply* createRequest(Operation op, const QNetworkRequest& request, QIODevice* outgoingData) override;

private:
    std::unique_ptr<ConnectionPool> pool_;
};

}  // namespace korvex::net
