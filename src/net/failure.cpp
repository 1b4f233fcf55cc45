#include "net/failure.h"

namespace korvex::net {
namespace {

// The user name and password are dropped from the address here, so they don't travel with the
// error into a message or log.
Error make(Failure kind, const QUrl& url) {
    return Error{ErrorKind::network, static_cast<int>(kind), url.toString(QUrl::RemoveUserInfo)};
}

}  // namespace

Error failure(Failure kind, const QUrl& url) { return make(kind, url); }

Error cutShort(const QUrl& url, qint64 received, qint64 announced) {
    Error e = make(Failure::cutShort, url);
    e.count = received;
    e.limit = announced;
    return e;
}

Error timedOut(const QUrl& url, qint64 ms, bool deadline) {
    Error e = make(Failure::timedOut, url);
    e.reason = deadline ? 1 : 0;
    e.limit = ms;
    return e;
}

Error tooSlow(const QUrl& url, qint64 floor, qint64 windowMs) {
    Error e = make(Failure::tooSlow, url);
    // This is the floor the transfer fell under, not the speed it reached.
    e.count = floor;
    e.limit = windowMs;
    return e;
}

Error tlsRefused(const QUrl& url, TlsProblem problem, const QString& words) {
    Error e = make(Failure::tls, url);
    e.reason = static_cast<int>(problem);
    e.words = words;
    return e;
}

Error badServerResponse(const QUrl& url, int status) {
    Error e = make(Failure::httpStatus, url);
    e.reason = status;
    return e;
}

Error replyTooLarge(const QUrl& url, qint64 limit) {
    Error e = make(Failure::tooLarge, url);
    e.limit = limit;
    return e;
}

Error badReply(const QUrl& url, BadReply why, const QString& words) {
    Error e = make(Failure::badReply, url);
    e.reason = static_cast<int>(why);
    e.words = words;
    return e;
}

Error wrongPart(const QUrl& url, const QByteArray& contentRange) {
    // The header comes from the server, so no more than its first 100 bytes are kept.
    return badReply(url, BadReply::wrongPart, QString::fromLatin1(contentRange.left(100)));
}

// No address is known at this point; Http::run fills in the transfer's own when it finds the field
// empty.
Error outOfOrder() { return badReply(QUrl(), BadReply::outOfOrder); }

Error cancelled(const QUrl& url) { return make(Failure::cancelled, url); }

Error heldByPause(const QUrl& url) {
    Error e = make(Failure::cancelled, url);
    e.reason = 1;
    return e;
}

bool isHeldByPause(const Error& error) {
    return error.kind == ErrorKind::network && error.code == static_cast<int>(Failure::cancelled) && error.reason == 1;
}

Error noAddress() { return make(Failure::badAddress, QUrl()); }

std::optional<Failure> failureOf(const Error& error) {
    if (error.kind != ErrorKind::network) return std::nullopt;
    return static_cast<Failure>(error.code);
}

}  // namespace korvex::net
