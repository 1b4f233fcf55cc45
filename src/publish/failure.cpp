/*
 * Puts failures into words for korvex-publish, and prints or throws them. explain() turns an Error
 * into one phrase, which failWith() throws through fail(); sayError() and sayWarning() write a
 * line to stderr, passing the text through printable() first.
 */
#include "publish/failure.h"

#include "model/visible_text.h"

#include <cstdio>
#include "net/failure.h"

#include <cstring>
#include <string>

namespace korvex::publish {

void fail(PublishFault fault, const std::string& what) { throw PublishError(fault, what); }

// The size is passed along because a string_view need not end in a null byte.
std::string printable(std::string_view text) {
    return visibleText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))).toStdString();
}

// The text goes in as an argument, not as the format, so a percent sign in it prints as it is.
void sayError(std::string_view text) { std::fprintf(stderr, "korvex-publish: %s\n", printable(text).c_str()); }

void sayWarning(std::string_view text) { std::fprintf(stderr, "korvex-publish: warning: %s\n", printable(text).c_str()); }

// 1572864 bytes give "1.5 MiB". Even the largest qint64 needs under 32 characters.
std::string mib(qint64 bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

// Only exactly 1 takes the singular: 0 with "file" and "files" gives "0 files".
std::string counted(qint64 n, const char* one, const char* many) { return std::to_string(n) + ' ' + (n == 1 ? one : many); }

// What error.code means depends on error.kind (an errno value, a LauncherFault or a net::Failure),
// so the kind is settled before any cast.
std::string explain(const Error& error) {
    const std::string where = error.where.toStdString();
    const std::string words = error.words.isEmpty() ? std::string() : " (" + error.words.toStdString() + ")";
    // With where "a.bin" and words "x", a 404 reads "a.bin: HTTP 404 (x)"; an empty part drops out
    // with its punctuation.
    auto at = [&](const std::string& what) { return where.empty() ? what + words : where + ": " + what + words; };
    switch (error.kind) {
    case ErrorKind::system: return at(std::strerror(error.code));
    case ErrorKind::launcher:
        switch (static_cast<LauncherFault>(error.code)) {
        case LauncherFault::checksum: return at("the digest does not match");
        case LauncherFault::badChunk: return at("a chunk is not the one asked for");
        case LauncherFault::notRegularFile: return at("not a regular file");
        case LauncherFault::noInterpreter: return at("its interpreter is missing: " + printable(error.words.toStdString()));
        case LauncherFault::unknown: break;
        }
        // Reached by the unknown fault and by a code outside the listed ones.
        return at("unknown error");
    case ErrorKind::network: break;
    }
    // There is no default case: a code that matches none falls through to the general text below.
    switch (static_cast<net::Failure>(error.code)) {
    case net::Failure::refused: return at("cannot connect");
    case net::Failure::reset: return at("the connection broke off");
    case net::Failure::cutShort: return at("the reply was cut short");
    case net::Failure::timedOut: return at("no answer in time");
    case net::Failure::tooSlow: return at("the reply came too slowly");
    case net::Failure::tls: return at("the certificate was refused");
    case net::Failure::httpStatus: return at("HTTP " + std::to_string(error.reason));
    case net::Failure::tooLarge: return at("the reply is longer than " + std::to_string(error.limit) + " bytes");
    case net::Failure::redirectRefused: return at("redirected too often, or from HTTPS to HTTP");
    case net::Failure::badReply: return at("not an HTTP reply that can be read");
    case net::Failure::cancelled: return at("cancelled");
    case net::Failure::proxy: return at("the proxy refused the request");
    case net::Failure::badAddress: return at("not a complete address");
    }
    return at("network error");
}

// Does not return, since fail() throws. The kind survives only in the wording: whoever catches it
// sees PublishFault::local, for network errors too.
void failWith(const Error& error) { fail(PublishFault::local, explain(error)); }

}  // namespace korvex::publish
