// Errors as values, typed where they arise: what failed (a system call on a
// path, a request to an address, one of the launcher's own checks) and the
// facts that say why. They travel unchanged to where they are told: in the
// player's words in engine/texts.cpp, in an engineer's in publish/failure.cpp.
#pragma once

#include <QString>

#include <exception>

namespace korvex {

enum class ErrorKind {
    system,    // a system call: `code` is its errno, `where` the path
    network,   // a request: `code` is a net::Failure, `where` the address (net/failure.h)
    launcher,  // the launcher's own check: `code` is a LauncherFault
};

// The launcher's own faults; 1 and 2 are the codes a file or chunk whose
// digest does not match has always had.
enum class LauncherFault {
    unknown = 0,
    checksum = 1,        // a file has the wrong digest
    badChunk = 2,        // a chunk is not the one asked for
    notRegularFile = 3,  // where a regular file of the launcher's must be, something else is
    noInterpreter = 4,   // a script is there, the program its first line names is not (`words`)
};

struct Error {
    ErrorKind kind = ErrorKind::launcher;
    int code = 0;
    QString where;      // the path or address it concerns
    int reason = 0;     // what more the kind says: an HTTP status, a TLS problem, a reply's fault (net/failure.h)
    qint64 count = 0;   // figures the kind gives (net/failure.h)
    qint64 limit = 0;
    QString words;      // the system's or a library's own words, untranslated, where they say more

    bool is(LauncherFault fault) const { return kind == ErrorKind::launcher && code == static_cast<int>(fault); }
    bool isSystem(int errnum) const { return kind == ErrorKind::system && code == errnum; }
};

Error checksumMismatch();
Error badChunk();
Error notRegularFile(const QString& path);
Error noInterpreter(const QString& script, const QString& interpreter);

// A system call's failure on a path.
Error posixError(int errnum, const QString& path);
[[noreturn]] void throwPosix(int errnum, const QString& path);

// Any exception as an Error: an Error stays itself, no memory and failed
// threads keep what they are, anything else says what it can.
Error errorOf(std::exception_ptr exception);

}  // namespace korvex
