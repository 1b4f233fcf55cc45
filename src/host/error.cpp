/*
 * Builds Error values and turns a caught exception back into one. Each factory sets kind and code
 * together, because a code means something only beside its kind. Paths of system calls and
 * irregular files pass through host::shownPath(), while a missing interpreter keeps the script's
 * path as given.
 */
#include "host/error.h"

#include "host/held_folder.h"

#include <cerrno>
#include <new>
#include <system_error>

namespace korvex {

Error checksumMismatch() { return Error{ErrorKind::launcher, static_cast<int>(LauncherFault::checksum)}; }

Error badChunk() { return Error{ErrorKind::launcher, static_cast<int>(LauncherFault::badChunk)}; }

Error notRegularFile(const QString& path) {
    return Error{ErrorKind::launcher, static_cast<int>(LauncherFault::notRegularFile), host::shownPath(path)};
}

Error noInterpreter(const QString& script, const QString& interpreter) {
    Error e;
    e.kind = ErrorKind::launcher;
    e.code = static_cast<int>(LauncherFault::noInterpreter);
    e.where = script;
    e.words = interpreter;
    return e;
}

Error posixError(int errnum, const QString& path) { return Error{ErrorKind::system, errnum, host::shownPath(path)}; }

void throwPosix(int errnum, const QString& path) { throw posixError(errnum, path); }

// Rethrows the exception to sort it by type, so the pointer must not be null. The std::exception
// handler has to stay below bad_alloc and system_error, which derive from it and would lose their
// codes there.
Error errorOf(std::exception_ptr exception) {
    try {
        std::rethrow_exception(exception);
    } catch (const Error& e) {
        return e;
    } catch (const std::bad_alloc&) {
        return Error{ErrorKind::system, ENOMEM};
    } catch (const std::system_error& e) {
        Error error{ErrorKind::system, e.code().value()};
        error.words = QString::fromLocal8Bit(e.what());
        return error;
    } catch (const std::exception& e) {
        Error error{ErrorKind::launcher, static_cast<int>(LauncherFault::unknown)};
        error.words = QString::fromLocal8Bit(e.what());
        return error;
    } catch (...) {
        return Error{ErrorKind::launcher, static_cast<int>(LauncherFault::unknown)};
    }
}

}  // namespace korvex
