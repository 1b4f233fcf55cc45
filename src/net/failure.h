// What can go wrong with a request, as the transport reports it: the kind,
// the address, and the facts each kind carries in an Error (host/error.h).
// Nothing here is worded for anyone: engine/texts.cpp tells the player,
// publish/failure.cpp an engineer.
#pragma once

#include "host/error.h"

#include <QByteArray>
#include <QUrl>

#include <optional>

namespace korvex::net {

enum class Failure {
    refused = 1,      // no connection could be made (refused, no such host, unreachable); `words`: the resolver's or system's
    reset,            // the connection broke off; `words`
    cutShort,         // the reply ended before its end: `count` bytes of `limit` announced (-1: not announced)
    timedOut,         // no data for `limit` ms (reason 0), or not whole within `limit` ms (reason 1)
    tooSlow,          // under `count` bytes a second over `limit` ms
    tls,              // the server's certificate refused: `reason` a TlsProblem; `words` the TLS library's
    httpStatus,       // a reply the caller refused: `reason` its status
    tooLarge,         // a body longer than the caller's cap of `limit` bytes
    redirectRefused,  // more than `limit` redirects (reason 0), or from HTTPS to HTTP (reason 1)
    badReply,         // not a reply that can be taken: `reason` a BadReply; `words` what the server sent, if it says more
    cancelled,        // ended by its caller
    proxy,            // the proxy the environment names refused or failed: `words` the proxy and what it said
    badAddress,       // no usable address (none given, or not absolute)
};

// trustRefused: a file named as trust material (SSL_CERT_FILE, a file in
// SSL_CERT_DIR) could not be read; `words` its path, `count` a TrustRefusal.
enum class TlsProblem { other = 0, selfSigned, expired, otherName, unknownAuthority, notYetValid, trustRefused };

enum class BadReply {
    other = 0,
    notHttp,         // not an HTTP reply at all
    badHead,         // a head that cannot be read
    headTooLong,     // a head past what is held
    badLength,       // a length that is no number, or two lengths
    badChunking,     // chunked framing that is broken
    unknownCoding,   // a transfer coding that cannot be undone
    protocolSwitch,  // 101 to a GET
    wrongPart,       // a 206 that does not carry on where asked; `words` its Content-Range
    outOfOrder,      // body pieces that do not follow each other
};

Error failure(Failure kind, const QUrl& url);
Error cutShort(const QUrl& url, qint64 received, qint64 announced);
Error timedOut(const QUrl& url, qint64 ms, bool deadline);
Error tooSlow(const QUrl& url, qint64 floor, qint64 windowMs);
Error tlsRefused(const QUrl& url, TlsProblem problem, const QString& words);
// The error a caller raises for a reply whose status is not the one it takes.
Error badServerResponse(const QUrl& url, int status);
// The error a caller raises for a body longer than the entry it should hold.
Error replyTooLarge(const QUrl& url, qint64 limit);
Error badReply(const QUrl& url, BadReply why, const QString& words = {});
Error wrongPart(const QUrl& url, const QByteArray& contentRange);
Error outOfOrder();
Error cancelled(const QUrl& url);
// A request ended because the player paused the download (a cancellation
// with reason 1): not a failure of anyone's, and asked again on resuming.
Error heldByPause(const QUrl& url);
bool isHeldByPause(const Error& error);
Error noAddress();

// The kind of a network failure; nothing for any other error.
std::optional<Failure> failureOf(const Error& error);

}  // namespace korvex::net
