// An HTTP server on 127.0.0.1 that serves a folder and fails on demand: any
// status, a delay, a stall, a short or altered body; it counts hits per path.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QTcpServer>
#include <QUrl>

#include <optional>

namespace korvex::test {

struct Fault {
    std::optional<int> status;        // answer with this status (body: the file or a text)
    int delayMs = 0;                  // wait before answering
    bool stall = false;               // send the headers and half the body, then nothing
    bool shortBody = false;           // announce the full length, send less, close
    std::optional<QByteArray> body;   // send these bytes instead of the file
    int times = -1;                   // apply to this many requests (-1: all)
};

class HttpServer : public QObject {
    Q_OBJECT
public:
    explicit HttpServer(QString folder);
    ~HttpServer() override;
    QUrl url() const;  // http://127.0.0.1:port/
    void fail(const QString& path, Fault fault) { faults_[path] = fault; }
    void clearFaults() { faults_.clear(); }
    int hits(const QString& path) const { return hits_.value(path); }
    int totalHits() const;
    qint64 bodyBytesSent() const { return bodyBytes_; }
    void resetCounters();

private:
    void serve(class QTcpSocket* socket);
    QString folder_;
    QTcpServer server_;
    QHash<QString, Fault> faults_;
    QHash<QString, int> hits_;
    qint64 bodyBytes_ = 0;
};

}  // namespace korvex::test
