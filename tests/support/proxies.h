// Real proxies from Debian's packages on free loopback ports, each started
// and stopped by its test: microsocks (SOCKS5) and tinyproxy (HTTP, with
// CONNECT). What each logged tells where it connected.
#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace korvex::test {

class ProxyDaemon {
public:
    ~ProxyDaemon();
    bool running() const { return ok_; }
    int port() const { return port_; }
    // What it logged so far.
    virtual QString log() = 0;

protected:
    void start(const QString& program, const QStringList& args, int port);
    QTemporaryDir dir_;
    QProcess process_;
    QString output_;
    int port_ = 0;
    bool ok_ = false;
};

// SOCKS5 without authentication; it names each connection it makes.
class Microsocks : public ProxyDaemon {
public:
    Microsocks();
    QString url() const;  // socks5h://, names resolved by the proxy
    QString log() override;
};

// An HTTP proxy that opens CONNECT tunnels to `connectPort` only (0: to any
// port).
class Tinyproxy : public ProxyDaemon {
public:
    explicit Tinyproxy(int connectPort = 0);
    QString url() const;
    QString log() override;
};

}  // namespace korvex::test
