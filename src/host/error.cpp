#include "host/error.h"

#include "host/held_folder.h"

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

QString systemErrorText(int errnum) {
    // The failures a player can meet, in Russian; any other in the system's words.
    switch (errnum) {
    case ENOSPC: return QStringLiteral("нет места на диске");
    case EACCES: return QStringLiteral("нет доступа");
    case EPERM: return QStringLiteral("действие не разрешено");
    case ENOENT: return QStringLiteral("нет такого файла или папки");
    case EEXIST: return QStringLiteral("файл уже существует");
    case EROFS: return QStringLiteral("диск доступен только для чтения");
    case EIO: return QStringLiteral("ошибка чтения или записи на диске");
    case ENOTDIR: return QStringLiteral("это не папка");
    case EISDIR: return QStringLiteral("это папка");
    case EXDEV: return QStringLiteral("нельзя перенести на другой диск");
    case EMFILE: return QStringLiteral("открыто слишком много файлов");
    default: return QString::fromLocal8Bit(std::strerror(errnum));
    }
}

Error posixError(int errnum, const QString& path) {
    const QString shown = host::shownPath(path);
    return Error{QStringLiteral("posix"), errnum, systemErrorText(errnum) + QStringLiteral(": ") + shown, shown};
}

void throwPosix(int errnum, const QString& path) { throw posixError(errnum, path); }

Error notRegularFile(const QString& path) {
    const QString shown = host::shownPath(path);
    return Error{QStringLiteral("posix"), EINVAL, QStringLiteral("это не обычный файл: ") + shown, shown};
}

}  // namespace korvex

namespace korvex {

Error errorOf(std::exception_ptr exception) {
    try {
        std::rethrow_exception(exception);
    } catch (const Error& e) {
        return e;
    } catch (const std::bad_alloc&) {
        return Error{QStringLiteral("posix"), ENOMEM, systemErrorText(ENOMEM)};
    } catch (const std::system_error& e) {
        return Error{QStringLiteral("posix"), e.code().value(), QString::fromLocal8Bit(e.what())};
    } catch (const std::exception& e) {
        return Error{QStringLiteral("launcher"), 0, QString::fromLocal8Bit(e.what())};
    } catch (...) {
        return Error{QStringLiteral("launcher"), 0, QStringLiteral("неизвестная ошибка")};
    }
}

}  // namespace korvex
