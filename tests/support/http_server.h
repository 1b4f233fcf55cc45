// An HTTP server on 127.0.0.1 that serves a folder and fails on demand: any
// status, a delay, a stall, a short or altered body; it counts hits per path.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QStringList>
#include <QString>
#include <QTcpServer>
#include <QUrl>

#include <functional>
#include <optional>
#include <utility>

namespace korvex::test {

struct Fault {
    std::optional<int> status;        // answer with this status (body: the file or a text)
    int delayMs = 0;                  // wait before answering
    bool stall = false;               // send the headers and half the body, then nothing
    bool shortBody = false;           // announce the full length, send less, close
    std::optional<QByteArray> body;   // send these bytes instead of the file
    std::optional<QByteArray> head;   // send this head instead of the usual one
    std::optional<qint64> declared;   // announce this Content-Length (-1: none)
    bool endless = false;             // after the body, zeros for ever
    int dripMs = 0;                   // send dripBytes of the body per this many ms
    int dripBytes = 1;
    int dripAfter = 0;                // first send this much of the body at once
    int times = -1;                   // apply to this many requests (-1: all)
    // Answer only once `after.first` has been asked for `after.second` times.
    std::optional<std::pair<QString, int>> after;

    static Fault answer(int code) { Fault f; f.status = code; return f; }
    static Fault rawHead(QByteArray h) { Fault f; f.head = std::move(h); f.body = QByteArray(); return f; }
    // The file, then zeros without end; announced as `length` bytes (-1: unannounced).
    static Fault flood(qint64 length = -1) { Fault f; f.endless = true; f.declared = length; return f; }
    static Fault drip(int ms, int bytes = 1, std::optional<qint64> length = std::nullopt, int after = 0) {
        Fault f; f.dripMs = ms; f.dripBytes = bytes; f.declared = length; f.dripAfter = after; return f;
    }
    static Fault delay(int ms) { Fault f; f.delayMs = ms; return f; }
    static Fault stalled() { Fault f; f.stall = true; return f; }
    static Fault cutShort() { Fault f; f.shortBody = true; return f; }
    static Fault sending(QByteArray bytes) { Fault f; f.body = std::move(bytes); return f; }
    static Fault afterHits(QString path, int n) { Fault f; f.after = std::make_pair(std::move(path), n); return f; }
    Fault once(int n = 1) const { Fault f = *this; f.times = n; return f; }
};

class HttpServer : public QObject {
    Q_OBJECT
public:
    explicit HttpServer(QString folder);
    ~HttpServer() override;
    QUrl url() const;  // http://127.0.0.1:port/
    void fail(const QString& path, Fault fault) { faults_[path] = fault; }
    void mend(const QString& path) { faults_.remove(path); }
    // Answers "Range: bytes=N-" with 206 and the rest of the file (off: the
    // whole file with 200, as a server that ignores Range).
    void setRanges(bool on) { ranges_ = on; }
    void clearFaults() { faults_.clear(); }
    // Holds every answer to a path under `prefix` until `n` such requests
    // are open (asked for, not yet answered) at once, then answers them all;
    // later ones are answered at once. Counts events, never the clock.
    void holdUntilOpen(int n, QString prefix = QStringLiteral("/files/"));
    // The most requests under the hold's prefix that were open at once.
    int mostOpen() const { return mostOpen_; }
    int hits(const QString& path) const { return hits_.value(path); }
    int totalHits() const;
    qint64 bodyBytesSent() const { return bodyBytes_; }
    void resetCounters();
    // "GET path" when a request arrives, "END path" when its answer is complete.
    const QStringList& log() const { return log_; }
    // The head of the last request for a path, lines as sent.
    QByteArray lastHead(const QString& path) const { return heads_.value(path); }

private:
    void serve(class QTcpSocket* socket);
    void releaseWaiting();
    QString folder_;
    QTcpServer server_;
    QHash<QString, Fault> faults_;
    QHash<QString, int> hits_;
    qint64 bodyBytes_ = 0;
    bool ranges_ = false;
    QStringList log_;
    QHash<QString, QByteArray> heads_;
    int holdUntil_ = 0;
    QString holdPrefix_;
    int open_ = 0;
    int mostOpen_ = 0;
    struct Waiting {
        std::function<bool()> ready;
        std::function<void()> respond;
    };
    QList<Waiting> waiting_;
};

}  // namespace korvex::test
