// A real nginx serving a folder on a free loopback port, started and stopped
// by the test itself; its access log tells which objects were fetched.
#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>

namespace korvex::test {

class Nginx {
public:
    // `location` adds directives to the one location, for instance a limit_rate.
    explicit Nginx(const QString& root, const QString& location = {});
    ~Nginx();
    bool running() const { return ok_; }
    QUrl url() const;
    // Requests logged so far: "path status bytes" per line.
    QStringList requests() const;
    qint64 bodyBytes() const;

private:
    QTemporaryDir dir_;
    QProcess process_;
    int port_ = 0;
    bool ok_ = false;
};

}  // namespace korvex::test
