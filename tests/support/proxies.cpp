/*
 * Starts each proxy as a child process on a port picked beforehand and stops it when its object
 * goes. The constructors hand program, arguments and port to the shared start(), whose verdict
 * running() reports, so a test should ask that before using url().
 */
#include "support/proxies.h"

#include "support/helpers.h"


namespace korvex::test {
// Kills only if terminate() has not ended it in 5 seconds; the last wait collects a killed process
// and returns at once for one already finished.
ProxyDaemon::~ProxyDaemon() {
    if (process_.state() == QProcess::Running) {
        process_.terminate();
        if (!process_.waitForFinished(5000)) process_.kill();
        process_.waitForFinished(2000);
    }
}

void ProxyDaemon::start(const QString& program, const QStringList& args, int port) {
    port_ = port;
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.start(program, args);
    // Started only means the program was executed; the port must answer too before a client can
    // connect.
    ok_ = process_.waitForStarted(5000) && listensSoon(process_, port_);
}

Microsocks::Microsocks() {
    const int port = freeLoopbackPort();
    start(QStringLiteral("microsocks"), {"-i", "127.0.0.1", "-p", QString::number(port)}, port);
}

QString Microsocks::url() const { return QStringLiteral("socks5h://127.0.0.1:%1").arg(port_); }

// Reads until 200 ms pass with no new output. The text is added to output_, so a later call still
// returns the earlier lines.
QString Microsocks::log() {
    while (process_.waitForReadyRead(200)) output_ += QString::fromUtf8(process_.readAll());
    return output_;
}

Tinyproxy::Tinyproxy(int connectPort) {
    const int port = freeLoopbackPort();
    writeFile(dir_.path() + "/tinyproxy.conf", QStringLiteral("Port %1\nListen 127.0.0.1\nTimeout 30\nLogFile \"%2/log\"\n"
                                                              "LogLevel Connect\nMaxClients 100\nAllow 127.0.0.1\n%3")
                                                   .arg(port)
                                                   .arg(dir_.path())
                                                   .arg(connectPort ? QStringLiteral("ConnectPort %1\n").arg(connectPort) : QString())
                                                   .toUtf8());
    // With -d tinyproxy stays in the foreground, so process_ is the daemon itself and the
    // destructor can stop it.
    start(QStringLiteral("tinyproxy"), {"-d", "-c", dir_.path() + "/tinyproxy.conf"}, port);
}

QString Tinyproxy::url() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }

QString Tinyproxy::log() { return QString::fromUtf8(readFile(dir_.path() + "/log")); }

}  // namespace korvex::test
