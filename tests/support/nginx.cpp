/*
 * Writes an nginx configuration into a temporary folder, runs nginx on it as a child process and
 * reads its access log back for the figures. The constructor blocks until the server listens or
 * its attempts run out, so callers check running() before using url(). Configuration, pid file and
 * logs share dir_, which must outlive the process.
 */
#include "support/nginx.h"

#include "support/helpers.h"

#include <QFile>

#include <unistd.h>

namespace korvex::test {


Nginx::Nginx(const QString& root, const QString& location, const std::optional<Tls>& tls, const QString& server)
    : tls_(tls.has_value()) {
    const QString conf = dir_.path() + "/nginx.conf";
    // Another process can take the port between the lookup and nginx binding it, so each attempt
    // picks a new one.
    for (int attempt = 0; attempt < 5 && !ok_; ++attempt) {
        port_ = freeLoopbackPort();
        // Each arg() fills the lowest marker left, so the calls must follow the numbers %1 to %8.
        // Text inserted early is searched again by later calls and must not hold a marker such as
        // %5. With the daemon off, nginx stays the direct child that the destructor stops.
        writeFile(conf, QStringLiteral(R"(
daemon off;
%4
worker_processes 1;
pid %1/nginx.pid;
error_log %1/error.log;
events { worker_connections 64; }
http {
  access_log %1/access.log;
  log_format objects '$uri $status $body_bytes_sent $connection $server_protocol';
  client_body_temp_path %1/tmp;
  proxy_temp_path %1/tmp;
  fastcgi_temp_path %1/tmp;
  uwsgi_temp_path %1/tmp;
  scgi_temp_path %1/tmp;
  server {
    listen 127.0.0.1:%2%6;
    root %3;%7
    %8
    access_log %1/access.log objects;
    location / { default_type application/octet-stream; %5 }
  }
}
)")
                            .arg(dir_.path())
                            .arg(port_)
                            .arg(root)
                            // Workers of a root master drop to another user,
                            // which could not read the test's private folders.
                            .arg(::geteuid() == 0 ? "user root;" : "")
                            .arg(location)
                            .arg(tls ? QStringLiteral(" ssl http2") : QString())
                            .arg(tls ? QStringLiteral("\n    ssl_certificate %1;\n    ssl_certificate_key %2;").arg(tls->certificate, tls->key)
                                     : QString())
                            .arg(server)
                            .toUtf8());
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QStringLiteral("/usr/sbin/nginx"), {"-c", conf, "-p", dir_.path()});
        if (!process_.waitForStarted(5000)) continue;
        ok_ = listensSoon(process_, port_);
    }
}

Nginx::~Nginx() {
    if (process_.state() == QProcess::Running) {
        process_.terminate();
        if (!process_.waitForFinished(5000)) process_.kill();
        // After a kill this wait collects the process before dir_ is removed.
        process_.waitForFinished(2000);
    }
}

// Over TLS the host must match the name in the certificate, hence localhost instead of the
// address.
QUrl Nginx::url() const {
    return QUrl(tls_ ? QStringLiteral("https://localhost:%1/").arg(port_) : QStringLiteral("http://127.0.0.1:%1/").arg(port_));
}

QStringList Nginx::requests() const {
    return QString::fromUtf8(readFile(dir_.path() + "/access.log")).split('\n', Qt::SkipEmptyParts);
}

qint64 Nginx::bodyBytes() const {
    qint64 sum = 0;
    // The third field is the body size: "/files/a 200 1234 7 HTTP/2.0" adds 1234, without the
    // response head.
    for (const QString& line : requests()) sum += line.section(' ', 2, 2).toLongLong();
    return sum;
}

}  // namespace korvex::test
