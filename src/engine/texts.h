// The texts the launcher shows the player, in one place, as the launcher
// writes them (numbers as plain decimals, byte counts in whole mebibytes):
// the run's statuses and lines, the window's labels, the terminal's, the
// command line's, the self-update's and the desktop entry's.
#pragma once

#include "engine/game_move.h"
#include "model/freshness.h"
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
// Another launcher works on the same data folder: this one waits for it.
inline const QString checkAgainAction = QStringLiteral("Проверить обновления");
// A download held by the player, and the window's actions for it.
inline const QString paused = QStringLiteral("Пауза");
inline const QString pauseAction = QStringLiteral("Пауза");
inline const QString resumeAction = QStringLiteral("Продолжить");
// The window's speed cap: its menu and the choice of none.
inline const QString speedCapMenu = QStringLiteral("Ограничить скорость");
inline const QString noSpeedCap = QStringLiteral("без ограничения");
inline const QString waitingForGame = QStringLiteral("Игра запущена — обновление продолжится, когда она закроется.");
inline const QString waitingForOther = QStringLiteral("Ждём, пока другой лаунчер закончит работу…");
// The same on a terminal, where there is no window to click.
inline const QString verifyHintHeadless = QStringLiteral("Можно проверить файлы игры: korvex-launcher --headless --verify.");
inline const QString allFilesGood = QStringLiteral("Все файлы в порядке.");
inline const QString repairing = QStringLiteral("Восстанавливаем файлы игры…");
inline const QString verifying = QStringLiteral("Проверяем файлы игры…");
// Moving the game folder (engine/game_move.h).
inline const QString moveAction = QStringLiteral("Переместить игру…");
// A connection that costs by the byte: the download waits for the player's word.
inline const QString downloadAnywayAction = QStringLiteral("Скачать");
QString meteredWaiting(qint64 bytes);
inline const QString moveDialogTitle = QStringLiteral("Куда переместить игру");
inline const QString moving = QStringLiteral("Перемещаем игру…");
QString moveCopied(qint64 done, qint64 total);
QString moveChecked(qint64 done, qint64 total);
QString moved(const QString& to);
QString moveRefused(const MoveRefusal& refusal);
inline const QString badSignature = QStringLiteral("Подпись обновления не прошла проверку.");
inline const QString olderBuild = QStringLiteral("Сервер предлагает более старую сборку.");
// With signing on, the freshness document (model/freshness.h): a refusal of
// one signed for another game or channel, and why the server's data is not
// taken (the detail line: the server answered, its data is out of date).
inline const QString otherGameOrChannel = QStringLiteral("Обновление подписано для другой игры или другого канала.");
inline const QString noFreshness =
    QStringLiteral("Данные сервера обновлений не подтверждены: нет подписанной отметки свежести (timestamp.json).");
inline const QString manifestNotNamed =
    QStringLiteral("Данные сервера обновлений не согласованы: список файлов не тот, что назван в отметке свежести.");
QString freshnessProblem(FreshnessVerdict verdict, const Freshness& f, qint64 now, std::optional<qint64> seen);
// The detail under a refusal: the server answered, its update was not taken.
inline const QString refusedPlayable = QStringLiteral("Обновление не принято — можно играть в установленную версию.");
inline const QString refusedNothingInstalled = QStringLiteral("Сервер ответил, но его сборка не принята: установить игру нельзя.");
inline const QString badPublicKey =
    QStringLiteral("Ключ подписи обновлений задан неверно: нужно 64 шестнадцатеричных знака.");
// "Проверено X МБ из Y МБ"
QString verified(qint64 done, qint64 total);
// Whether a detail line only gives figures of work under way ("Файл i из N ·
// …", "Проверено …"): a log takes them at a pace, the next one says more.
bool isProgressLine(const QString& line);
// "Лаунчер · X МБ из Y МБ": the new launcher's package as it arrives.
QString launcherAmount(qint64 done, qint64 total);
// "Недостаточно места на диске: нужно X МБ, свободно Y МБ."
QString noSpace(qint64 need, qint64 free);
// "Версия 0.4.2 · сборка 38" and "Установлена версия 0.4.1 · сборка 37".
QString currentBuild(const Manifest& m);
// "Скачиваем обновление 0.4.2 (сборка 38)…"
QString downloadingUpdate(const Manifest& m);
// Another channel's build (lower, maybe, than the installed one): a switch.
QString switchingChannel(const QString& channel, const Manifest& m);
// The window's channel menu: its title, and each channel as the player reads it.
inline const QString channelMenu = QStringLiteral("Канал обновлений");
QString channelName(const QString& channel);
QString badChannel(const QString& given);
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

// A speed: in МБ/с (2^20 bytes) with a decimal comma, one decimal below 10 and
// none from 10. A limit the player set is shown as set: in КБ/с below 1 МБ/с,
// and a whole number without its decimal.
enum class SpeedOf { measured, limit };
QString speed(double bytesPerSecond, SpeedOf what = SpeedOf::measured);

// The terminal's progress line, after the bar: " · X МБ из Y МБ", " · X МБ
// по сети", " · S (предел L)", " · осталось 1:05".
QString amountLine(qint64 done, qint64 total);
QString overNetwork(qint64 bytes);
QString speedLine(double bytesPerSecond, qint64 limit);
QString timeLeft(const QString& clock);
// A check's findings, a line each.
QString missingFile(const QString& path);
QString damagedFile(const QString& path);

// The window.
inline const QString windowTitle = QStringLiteral("Тессаравель");
inline const QString gameTitle = QStringLiteral("ТЕССАРАВЕЛЬ");
inline const QString subtitle = QStringLiteral("Korvex · ранний прототип");
inline const QString siteButton = QStringLiteral("Сайт игры");
inline const QString retryButton = QStringLiteral("Повторить");
inline const QString playButton = QStringLiteral("ИГРАТЬ");
inline const QString verifyAction = QStringLiteral("Проверить файлы игры");

// The command line: its help, and what it says (after "korvex-launcher: ")
// when it cannot go on.
extern const char* const launcherUsage;
inline const QString noDisplay = QStringLiteral("нет экрана, на котором открыть окно; обновить без окна: --headless");
inline const QString playVerifyNeedHeadless = QStringLiteral("--play, --verify и --move-to идут вместе с --headless");
QString extraArgument(const QString& argument);
// `where`: the option or variable; `text` as given.
QString rateNotUnderstood(const QString& where, const QString& text);
QString launcherNotUpdated(const QString& why);
QString newLauncherFailed(const QString& why);
QString notInMenu(const QString& why);

// Why the self-update gave up (for a log).
QString packageTooLarge(qint64 limit);
QString noRoomForPackage(const QString& folder, qint64 need, qint64 free);
inline const QString packageNotSwapped = QStringLiteral("пакет не распакован или лаунчер не заменён");

// The desktop entry's Russian name and comment, and why it could not be made.
inline const QString desktopName = QStringLiteral("Тессаравель");
inline const QString desktopComment = QStringLiteral("Обновляет Тессаравель и запускает игру");
QString noIcon(const QString& path);
QString iconNotPng(const QString& path);
QString launcherPathNotInEntry(const QString& bundle);
}  // namespace texts

}  // namespace korvex
