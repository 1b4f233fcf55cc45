#include "host/error.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

namespace korvex {

Error checksumMismatch() {
    return Error{QString::fromLatin1(launcherDomain), 1, QStringLiteral("контрольная сумма не совпала")};
}

Error badChunk() {
    return Error{QString::fromLatin1(launcherDomain), 2, QStringLiteral("часть файла повреждена")};
}

Error posixError(int errnum, const QString& path) {
    return Error{QStringLiteral("posix"), errnum,
                 QString::fromLocal8Bit(std::strerror(errnum)) + QStringLiteral(": ") + path};
}

void throwPosix(int errnum, const QString& path) { throw posixError(errnum, path); }

}  // namespace korvex

namespace korvex {

Error errorOf(std::exception_ptr exception) {
    try {
        std::rethrow_exception(exception);
    } catch (const Error& e) {
        return e;
    } catch (const std::bad_alloc&) {
        return Error{QStringLiteral("posix"), ENOMEM, QString::fromLocal8Bit(std::strerror(ENOMEM))};
    } catch (const std::system_error& e) {
        return Error{QStringLiteral("posix"), e.code().value(), QString::fromLocal8Bit(e.what())};
    } catch (const std::exception& e) {
        return Error{QStringLiteral("launcher"), 0, QString::fromLocal8Bit(e.what())};
    } catch (...) {
        return Error{QStringLiteral("launcher"), 0, QStringLiteral("unknown failure")};
    }
}

}  // namespace korvex
