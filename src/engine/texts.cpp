#include "engine/texts.h"

#include <QNetworkReply>

#include <cmath>
#include <cstdio>

namespace korvex {

namespace texts {

QString mb(qint64 bytes) {
    // printf's %.0f rounds an exact half to the even neighbour.
    char text[64];
    std::snprintf(text, sizeof text, "%.0f", static_cast<double>(bytes) * std::ldexp(1.0, -20));
    return QString::fromLatin1(text) + QStringLiteral(" МБ");
}

QString verified(qint64 done, qint64 total) {
    return QStringLiteral("Проверено %1 из %2").arg(mb(done), mb(total));
}
QString noSpace(qint64 need, qint64 free) {
    return QStringLiteral("Недостаточно места на диске: нужно %1, свободно %2.").arg(mb(need), mb(free));
}
QString currentBuild(const Manifest& m) {
    return QStringLiteral("Версия ") + m.version + QStringLiteral(" · сборка ") + QString::number(m.build);
}
QString downloadingUpdate(const Manifest& m) {
    return QStringLiteral("Скачиваем обновление ") + m.version + QStringLiteral(" (сборка ") + QString::number(m.build) +
           QStringLiteral(")…");
}
QString fileLine(qint64 i, qint64 n, qint64 done, qint64 total) {
    return QStringLiteral("Файл %1 из %2 · %3 из %4").arg(i).arg(n).arg(mb(done), mb(total));
}
QString damagedFound(qsizetype count) { return QStringLiteral("Повреждено файлов: %1, восстанавливаем…").arg(count); }
QString damagedOffline(qsizetype count) {
    return QStringLiteral("Повреждено файлов: %1. Они будут восстановлены при следующем подключении.").arg(count);
}
QString retryLine(int attempt, const QString& why) { return QStringLiteral("Повтор %1… (%2)").arg(attempt).arg(why); }
QString playerReason(const Error& error) {
    if (!error.forPlayer.isEmpty()) return error.forPlayer;
    if (error.domain != QLatin1String("network")) return error.description;
    if (error.httpStatus == 404 || error.httpStatus == 410) return QStringLiteral("файл игры не найден на сервере");
    if (error.httpStatus >= 500) return QStringLiteral("сервер обновлений не справляется (ошибка %1)").arg(error.httpStatus);
    if (error.httpStatus > 0) return QStringLiteral("сервер обновлений ответил ошибкой %1").arg(error.httpStatus);
    switch (error.code) {
    case QNetworkReply::TimeoutError:  // a timeout, or a body slower than the floor
        return QStringLiteral("сервер обновлений не отвечает");
    case -1103: return QStringLiteral("сервер прислал не тот файл");
    case -1011: return QStringLiteral("сервер прислал не тот ответ");
    case QNetworkReply::OperationCanceledError: return QStringLiteral("загрузка отменена");
    default: return QStringLiteral("нет связи с сервером обновлений");
    }
}

QString gameFolderUnusable(const QString& path) { return QStringLiteral("Папка игры недоступна: ") + path; }

QString gameFolderProblem(host::FolderProblem problem, const QString& target) {
    switch (problem) {
    case host::FolderProblem::dangling:
        return QStringLiteral("ссылка ведёт на «%1», а там ничего нет (диск не подключён?)").arg(target);
    case host::FolderProblem::notFolder:
        return target.isEmpty() ? QStringLiteral("это не папка") : QStringLiteral("ссылка ведёт не на папку: «%1»").arg(target);
    case host::FolderProblem::othersFolder:
        return QStringLiteral("папка «%1» принадлежит другому пользователю").arg(target);
    case host::FolderProblem::unreadable: break;
    }
    return QStringLiteral("её не удалось открыть");
}

QString installedBuild(const Manifest& m) {
    return QStringLiteral("Установлена версия ") + m.version + QStringLiteral(" · сборка ") + QString::number(m.build);
}
}  // namespace texts

}  // namespace korvex
