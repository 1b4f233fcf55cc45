// The texts the launcher shows the player, in one place, as the launcher
// writes them (numbers as plain decimals, byte counts in whole mebibytes).
#pragma once

#include "host/error.h"
#include "host/held_folder.h"
#include "model/manifest.h"

#include <QString>

namespace korvex {

namespace texts {
// Whole mebibytes followed by " МБ", a half rounded to the even neighbour.
QString mb(qint64 bytes);

inline const QString checking = QStringLiteral("Проверяем обновления…");
inline const QString ready = QStringLiteral("Готово к игре");
inline const QString offline = QStringLiteral("Сервер обновлений недоступен — можно играть в установленную версию.");
inline const QString unreachable =
    QStringLiteral("Не удалось связаться с сервером обновлений. Проверьте интернет и попробуйте снова.");
inline const QString launcherTooOld = QStringLiteral("Нужен новый лаунчер — скачайте его на сайте.");
inline const QString downloadingGame = QStringLiteral("Скачиваем игру…");
inline const QString interrupted = QStringLiteral("Загрузка прервалась. Попробуйте ещё раз позже.");
inline const QString installFailed = QStringLiteral("Не удалось установить обновление: ");
inline const QString updatingLauncher = QStringLiteral("Обновляем лаунчер…");
inline const QString launching = QStringLiteral("Запускаем игру…");
inline const QString launchFailed = QStringLiteral("Игра не запустилась: ");
inline const QString verifyHint = QStringLiteral("Можно проверить файлы игры: правый щелчок по окну.");
inline const QString allFilesGood = QStringLiteral("Все файлы в порядке.");
inline const QString repairing = QStringLiteral("Восстанавливаем файлы игры…");
inline const QString verifying = QStringLiteral("Проверяем файлы игры…");
inline const QString badSignature = QStringLiteral("Подпись обновления не прошла проверку.");
inline const QString olderBuild = QStringLiteral("Сервер предлагает более старую сборку.");
inline const QString badPublicKey =
    QStringLiteral("Ключ подписи обновлений задан неверно: нужно 64 шестнадцатеричных знака.");
// "Проверено X МБ из Y МБ"
QString verified(qint64 done, qint64 total);
// "Недостаточно места на диске: нужно X МБ, свободно Y МБ."
QString noSpace(qint64 need, qint64 free);
// "Версия 0.4.2 · сборка 38" and "Установлена версия 0.4.1 · сборка 37".
QString currentBuild(const Manifest& m);
// "Скачиваем обновление 0.4.2 (сборка 38)…"
QString downloadingUpdate(const Manifest& m);
// "Файл i из N · X МБ из Y МБ"
QString fileLine(qint64 i, qint64 n, qint64 done, qint64 total);
// "Повреждено файлов: K, восстанавливаем…"
// Found by a check: damaged ones and missing ones, said apart.
QString damagedFound(qsizetype damaged, qsizetype missing);
// After a repair: how many files it put right.
QString restored(int count);
// "Повреждено файлов: K. Они будут восстановлены при следующем подключении."
QString damagedOffline(qsizetype count);
// "Повтор k… (why)"
QString retryLine(int attempt, const QString& why);
// Why something failed, for a log: what went wrong, with the address or
// path and the system's or library's own words. Every error is told here.
QString describe(const Error& error);
// Why a file could not be fetched, in the player's words: a refused answer
// or a network failure said plainly, without addresses (a proxy is named,
// a refused certificate says why); the launcher's own errors and the disk's
// as they are.
QString playerReason(const Error& error);
// A system error's words: Russian for the ones a player meets, else the system's.
QString systemErrorText(int errnum);
QString installedBuild(const Manifest& m);
// "Папка игры недоступна: PATH", and why (for the detail line): `target` is
// where a link at PATH leads.
QString gameFolderUnusable(const QString& path);
QString gameFolderProblem(host::FolderProblem problem, const QString& target);
}  // namespace texts

}  // namespace korvex
