// A real nginx serving a folder on a free loopback port, started and stopped
// by the test itself; its access log tells which objects were fetched.
#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>

#include <optional>

namespace korvex::test {

class Nginx {
public:
    // A certificate and its key: the server speaks HTTPS with HTTP/2, under
    // the name "localhost".
    struct Tls {
        QString certificate;
        QString key;
    };
    // `location` adds directives to the one location, for instance a
    // limit_rate; `server` to the server, for instance keepalive_requests.
    explicit Nginx(const QString& root, const QString& location = {}, const std::optional<Tls>& tls = std::nullopt,
                   const QString& server = {});
    ~Nginx();
    bool running() const { return ok_; }
    QUrl url() const;
    // Requests logged so far: "path status bytes connection protocol" per
    // line (the connection nginx's serial number of it).
    QStringList requests() const;
    qint64 bodyBytes() const;

private:
    QTemporaryDir dir_;
    bool tls_ = false;
    QProcess process_;
    int port_ = 0;
    bool ok_ = false;
};

}  // namespace korvex::test
