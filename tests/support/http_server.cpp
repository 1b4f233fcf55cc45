/*
 * Serves files from a folder over loopback, one request per connection, and bends answers as the
 * tests ask. serve() gathers a request head, counts it, settles status and body from the file and
 * a matching fault, then queues a readiness test with an answer in waiting_. releaseWaiting()
 * sends the answers that are ready. Readiness depends on hits_ and holdUntil_, which arrivals
 * change, so each complete request rechecks the whole queue. Everything runs from socket and timer
 * signals without locks, so the owning thread's event loop must be running.
 */
#include "support/http_server.h"

#include <QFile>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

namespace korvex::test {

HttpServer::HttpServer(QString folder) : folder_(std::move(folder)) {
    server_.listen(QHostAddress::LocalHost, 0);
    connect(&server_, &QTcpServer::newConnection, this, [this] {
        // One signal may stand for several pending connections, so the queue is drained.
        while (QTcpSocket* s = server_.nextPendingConnection()) {
            connect(s, &QTcpSocket::readyRead, this, [this, s] { serve(s); });
            connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        }
    });
}

HttpServer::~HttpServer() = default;

QUrl HttpServer::url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(server_.serverPort())); }

int HttpServer::totalHits() const {
    int n = 0;
    for (int v : hits_) n += v;
    return n;
}

// The sign of holdUntil_ carries the state: 0 is no hold, 3 waits for three open requests, and -3
// means that hold has been met.
void HttpServer::holdUntilOpen(int n, QString prefix) {
    holdUntil_ = n;
    holdPrefix_ = std::move(prefix);
    mostOpen_ = 0;
}

void HttpServer::releaseWaiting() {
    // Answering one may make another ready: go round until nothing moves.
    for (bool moved = true; moved;) {
        moved = false;
        for (qsizetype i = 0; i < waiting_.size(); ++i) {
            if (!waiting_[i].ready()) continue;
            // The entry leaves the list before it runs, so a nested call cannot answer it twice;
            // the indexes have shifted, hence the new scan.
            const auto respond = waiting_.takeAt(i).respond;
            respond();
            moved = true;
            break;
        }
    }
}

void HttpServer::resetCounters() {
    hits_.clear();
    log_.clear();
    bodyBytes_ = 0;
}

void HttpServer::serve(QTcpSocket* socket) {
    // Requests arrive in pieces; gather them until the head is complete.
    const QByteArray request = socket->property("request").toByteArray() + socket->readAll();
    if (!request.contains("\r\n\r\n")) {
        socket->setProperty("request", request);
        return;
    }
    // Later bytes on this connection must not be counted and answered as a second request.
    disconnect(socket, &QTcpSocket::readyRead, this, nullptr);

    const QList<QByteArray> first = request.left(request.indexOf("\r\n")).split(' ');
    const QString path = first.size() > 1 ? QUrl::fromPercentEncoding(first[1]) : QString();
    // The hit is counted before readiness is tested, so a fault waiting for two hits on its own
    // path holds the first request until the second arrives.
    hits_[path] += 1;
    log_.append(QStringLiteral("GET ") + path);
    heads_[path] = request.left(request.indexOf("\r\n\r\n"));

    // A default Fault changes nothing, so plain requests take the same route. With times at 2 the
    // fault applies twice, then stays in the map at 0, unused; -1 is never counted down.
    Fault fault;
    auto it = faults_.find(path);
    if (it != faults_.end() && it->times != 0) {
        fault = *it;
        if (it->times > 0) it->times -= 1;
    }

    QFile file(folder_ + path);
    QByteArray body;
    int status = 404;
    // The path is already decoded here, so %2e%2e is refused like two plain dots and ends as 404.
    if (!path.contains(QLatin1String("..")) && file.open(QIODevice::ReadOnly)) {
        body = file.readAll();
        status = 200;
    }
    QByteArray extraHead;
    static const QByteArray rangeHeader = "\r\nrange: bytes=";
    const qsizetype range = request.toLower().indexOf(rangeHeader);
    if (ranges_ && status == 200 && range >= 0) {
        const qsizetype from0 = range + rangeHeader.size();
        const QByteArray spec = request.mid(from0, request.indexOf("\r\n", from0) - from0);
        // For a file of 1000 bytes, "400-" gives 400: the head says 400-999/1000 and 600 bytes
        // follow. A start at or past the end keeps status 200 and the whole file.
        const qint64 from = spec.left(spec.indexOf('-')).toLongLong();
        if (from < body.size()) {
            extraHead = "Content-Range: bytes " + QByteArray::number(from) + "-" + QByteArray::number(body.size() - 1) +
                        "/" + QByteArray::number(body.size()) + "\r\n";
            body = body.mid(from);
            status = 206;
        }
    }
    if (fault.status) status = *fault.status;
    if (fault.body) body = *fault.body;
    // A forced 404 replaces the file's bytes with this text, while a forced 503 still sends the
    // file.
    if (status != 200 && !fault.body && status == 404) body = "not found";

    // The answer may run long after the request; QPointer turns null if the socket has been
    // deleted by then.
    auto respond = [this, socket = QPointer<QTcpSocket>(socket), status, body, fault, path, extraHead] {
        if (!socket) return;
        log_.append(QStringLiteral("END ") + path);
        // The length is taken before shortBody halves the body, so the client sees a mismatch.
        const qint64 length = fault.declared ? *fault.declared : body.size();
        QByteArray head = fault.head ? *fault.head
                                     : "HTTP/1.1 " + QByteArray::number(status) + " X\r\n" +
                                           (length >= 0 ? "Content-Length: " + QByteArray::number(length) + "\r\n"
                                                        : QByteArray()) +
                                           extraHead + "Connection: close\r\n\r\n";
        socket->write(head);
        if (fault.stall) {
            socket->write(body.left(body.size() / 2));
            bodyBytes_ += body.size() / 2;
            return;  // never finishes; the client's timeout must end it
        }
        if (fault.dripMs > 0) {
            // One byte at a time for as long as the client listens.
            auto* timer = new QTimer(socket);
            auto sent = std::make_shared<qint64>(std::min<qint64>(fault.dripAfter, body.size()));
            socket->write(body.left(*sent));
            bodyBytes_ += *sent;
            connect(timer, &QTimer::timeout, socket, [this, socket, body, sent, n = fault.dripBytes] {
                QByteArray piece = body.mid(*sent, n);
                // Past the body's end the piece is filled with spaces: with 10 bytes, 8 sent and n
                // at 4, two bytes and two spaces go out.
                piece.append(QByteArray(n - piece.size(), ' '));
                socket->write(piece);
                *sent += n;
                bodyBytes_ += n;
            });
            timer->start(fault.dripMs);
            return;
        }
        const QByteArray sent = fault.shortBody ? body.left(body.size() / 2) : body;
        socket->write(sent);
        bodyBytes_ += sent.size();
        if (fault.endless) {
            // Keep a little queued at all times, until the client hangs up.
            const QByteArray zeros(64 * 1024, '\0');
            // Refilling stops at 256 KiB queued, which bounds memory and lets the event loop run;
            // bytesWritten calls it again as data drains.
            auto more = [this, socket, zeros] {
                while (socket && socket->state() == QAbstractSocket::ConnectedState &&
                       socket->bytesToWrite() < 4 * zeros.size()) {
                    socket->write(zeros);
                    bodyBytes_ += zeros.size();
                }
            };
            connect(socket, &QTcpSocket::bytesWritten, socket, more);
            more();
            return;
        }
        // Qt closes only after the queued bytes are written.
        socket->disconnectFromHost();
    };
    const bool counted = holdUntil_ != 0 && path.startsWith(holdPrefix_);
    // A request stops counting as open when it is released, before its delay begins.
    auto answer = [this, respond, counted, delay = fault.delayMs] {
        if (counted) open_ -= 1;
        if (delay > 0) QTimer::singleShot(delay, this, respond);
        else respond();
    };
    // Counting goes on after the hold is met, so mostOpen_ can still rise above n.
    if (counted) {
        open_ += 1;
        mostOpen_ = std::max(mostOpen_, open_);
        // Once n are open at the same moment, the hold is over for good.
        if (holdUntil_ > 0 && open_ >= holdUntil_) holdUntil_ = -holdUntil_;
    }
    std::function<bool()> ready = [this, counted] { return !counted || holdUntil_ < 0; };
    if (fault.after)
        ready = [this, ready, after = *fault.after] { return ready() && hits_.value(after.first) >= after.second; };
    waiting_.append(Waiting{ready, answer});
    releaseWaiting();
}

}  // namespace korvex::test
