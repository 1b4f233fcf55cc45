// Errors as values: a domain, a code and a human-readable description. They are
// thrown by the host and the engine and caught where the update run turns them
// into a phase and a text.
#pragma once

#include <QString>

#include <exception>

namespace korvex {

struct Error {
    QString domain;
    qint64 code = 0;
    QString description;
    QString path = {};  // the file a system call failed on, when there is one
    int httpStatus = 0;  // the status of a refused HTTP answer, when that is the failure
    QString forPlayer = {};  // the reason in the player's words, where the host knows it better than by its code
};

// The engine's own errors.
inline constexpr const char* launcherDomain = "launcher";
Error checksumMismatch();  // code 1
Error badChunk();          // code 2

// A system error's description: Russian for the common ones, else the system's.
QString systemErrorText(int errnum);

// A system call's failure on a path, with its description.
Error posixError(int errnum, const QString& path);
[[noreturn]] void throwPosix(int errnum, const QString& path);
// An item that should be a regular file and is something else (a link, a FIFO, a folder).
Error notRegularFile(const QString& path);

// Any exception as an Error: an Error stays itself, no memory and failed
// threads keep the system's description, anything else says what it can.
Error errorOf(std::exception_ptr exception);

}  // namespace korvex
