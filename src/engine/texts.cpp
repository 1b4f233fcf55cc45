/*
 * Turns amounts, builds, verdicts and errors into the launcher's Russian wording, keeping nothing
 * between calls. Amounts pass through one rounding helper, and progress lines open with shared
 * prefixes by which they are later told apart from other lines. An error takes one of two paths:
 * the full description, with addresses, byte counts and system words, or the shorter reason for
 * the player, which falls back to the full one when no network failure is found. Both paths end by
 * stripping credentials. Many results are fragments in lower case without a final stop, because
 * another sentence is built around them.
 */
#include "engine/texts.h"

#include "model/settings.h"
#include "model/visible_text.h"

#include "net/failure.h"
#include "net/trust.h"

#include <QDateTime>
#include <QTimeZone>

#include <cerrno>
#include <cstring>

#include <cmath>
#include <cstdio>

namespace korvex {

namespace texts {
namespace {

// How the figures of work under way begin: made and recognised by these alone.
QString filePrefix() { return QStringLiteral("Файл "); }
// The trailing space or colon belongs to the prefix: the line makers append figures straight to
// it, and isProgressLine compares with the very same text. Rewording a prefix here therefore
// changes making and recognising together.
QString checkedPrefix() { return QStringLiteral("Проверено "); }
QString launcherPrefix() { return QStringLiteral("Лаунчер · "); }
QString copiedPrefix() { return QStringLiteral("Копируем: "); }
QString copyCheckedPrefix() { return QStringLiteral("Проверяем копию: "); }

}  // namespace

// Whole mebibytes, though labelled МБ: 1,572,864 bytes are 1.5 and print as "2 МБ", while 524,288
// bytes are 0.5 and print as "0 МБ". A small amount that is not zero can thus read as zero.
QString mb(qint64 bytes) {
    // printf's %.0f rounds an exact half to the even neighbour.
    char text[64];
    // Scaling by a power of two only shifts the exponent, so an exact half stays an exact half and
    // the rounding rule applies to the true value. The largest qint64 gives 13 digits here, well
    // within the buffer.
    std::snprintf(text, sizeof text, "%.0f", static_cast<double>(bytes) * std::ldexp(1.0, -20));
    return QString::fromLatin1(text) + QStringLiteral(" МБ");
}

QString verified(qint64 done, qint64 total) {
    return checkedPrefix() + QStringLiteral("%1 из %2").arg(mb(done), mb(total));
}
QString noSpace(qint64 need, qint64 free) {
    return QStringLiteral("Недостаточно места на диске: нужно %1, свободно %2.").arg(mb(need), mb(free));
}
// Joined with + and not with arg, so a percent sign in the version text is never taken for a
// placeholder. Version 1.4, build 120 reads "Версия 1.4 · сборка 120".
QString currentBuild(const Manifest& m) {
    return QStringLiteral("Версия ") + m.version + QStringLiteral(" · сборка ") + QString::number(m.build);
}
QString downloadingUpdate(const Manifest& m) {
    return QStringLiteral("Скачиваем обновление ") + m.version + QStringLiteral(" (сборка ") + QString::number(m.build) +
           QStringLiteral(")…");
}
QString switchingChannel(const QString& channel, const Manifest& m) {
    // The first arg call fills %1 and %2 together; the build number then goes to the lowest
    // placeholder left, %3. Swapping the two calls would put the build where the channel belongs.
    return QStringLiteral("Переходим на канал «%1»: версия %2 (сборка %3)…").arg(channel, m.version).arg(m.build);
}
// Two channels have a friendly name; any other is shown under its raw name, so a channel added on
// the server needs no change here to be displayed.
QString channelName(const QString& channel) {
    if (channel == defaultChannel) return QStringLiteral("Основной (stable)");
    if (channel == QLatin1String("beta")) return QStringLiteral("Бета (beta)");
    return channel;
}

QString badChannel(const QString& given) {
    // The sentence spells out the rule for channel names, 32 characters at most included. It
    // checks nothing itself, so it has to be kept in step with the check that rejects the name.
    return QStringLiteral("KORVEX_CHANNEL «%1» — не имя канала (латинские строчные буквы, цифры и «-», до 32 знаков)").arg(given);
}

bool isProgressLine(const QString& line) {
    // A new kind of progress line must have its prefix added to this list, or it will be treated
    // as an ordinary line. The comparison is case-sensitive and looks at the start only, so text
    // put in front of a finished line hides it from this test.
    for (const QString& prefix : {filePrefix(), checkedPrefix(), launcherPrefix(), copiedPrefix(), copyCheckedPrefix()})
        if (line.startsWith(prefix)) return true;
    return false;
}

// Copying and checking the copy are separate passes with prefixes of their own, so the count may
// start again from zero without seeming to go backwards.
QString moveCopied(qint64 done, qint64 total) { return copiedPrefix() + QStringLiteral("%1 из %2").arg(mb(done), mb(total)); }
QString moveChecked(qint64 done, qint64 total) {
    return copyCheckedPrefix() + QStringLiteral("%1 из %2").arg(mb(done), mb(total));
}
namespace {
// Takes seconds since the epoch and drops the seconds within the minute: 0 gives "01.01.1970 00:00
// UTC". The zone is named because the reader compares this with a local clock.
QString utcTime(qint64 seconds) {
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString(QStringLiteral("dd.MM.yyyy HH:mm")) +
           QStringLiteral(" UTC");
}
}  // namespace

// Gives the reason a freshness document was not accepted. Only the replayed verdict uses `seen`;
// takeFreshness passes none, and trustedManifest passes the version remembered from before.
QString freshnessProblem(FreshnessVerdict verdict, const Freshness& f, qint64 now, std::optional<qint64> seen) {
    switch (verdict) {
    // Both times are shown because the fault may lie on either side: a stale server or a wrong
    // clock on this computer.
    case FreshnessVerdict::expired:
        return QStringLiteral("Данные сервера обновлений устарели: они действительны до %1, а на этом компьютере %2. "
                              "Если здесь неверная дата, исправьте её.")
            .arg(utcTime(f.expires), utcTime(now));
    case FreshnessVerdict::futureDated:
        return QStringLiteral("Данные сервера обновлений выпущены %1 — позже, чем сейчас на этом компьютере (%2). "
                              "Проверьте дату и время.")
            .arg(utcTime(f.issued), utcTime(now));
    case FreshnessVerdict::replayed:
        // Numbers are filled in one by one: version 41 against a remembered 45 puts 41 in %1 and
        // 45 in %2. Without a remembered version the second figure is 0.
        return QStringLiteral("Данные сервера обновлений устарели: отметка свежести %1, а уже была %2 (зеркало или кэш отстаёт).")
            .arg(f.version)
            .arg(seen.value_or(0));
    case FreshnessVerdict::otherGame:
    // takeFreshness reports these two verdicts as a refusal with the same text and does not come
    // here for them; the cases keep the answer equal for any other caller.
    case FreshnessVerdict::otherChannel: return otherGameOrChannel;
    // Nothing is wrong, so the result is an empty string and not a sentence.
    case FreshnessVerdict::fresh: break;
    }
    return QString();
}

QString meteredWaiting(qint64 bytes) {
    return QStringLiteral("Подключение с оплатой за трафик: скачается %1. Начать — «Скачать» в меню правого щелчка.").arg(mb(bytes));
}
QString moved(const QString& to) { return QStringLiteral("Игра перемещена в «%1».").arg(to); }
// Each case supplies only the middle of the sentence, in lower case and without a full stop; the
// last line adds the opening, the stop and the assurance that the game stayed where it was.
QString moveRefused(const MoveRefusal& r) {
    QString why;
    switch (r.problem) {
    case MoveProblem::noGame: why = QStringLiteral("игра не установлена"); break;
    case MoveProblem::notAFolder: why = QStringLiteral("«%1» — не папка").arg(r.path); break;
    case MoveProblem::sameFolder: why = QStringLiteral("она уже в «%1»").arg(r.path); break;
    case MoveProblem::insideGame: why = QStringLiteral("папка «%1» внутри папки игры").arg(r.path); break;
    case MoveProblem::launchersOwn: why = QStringLiteral("папка «%1» — рабочая папка лаунчера").arg(r.path); break;
    case MoveProblem::taken: why = QStringLiteral("«%1» уже есть").arg(r.path); break;
    case MoveProblem::gameRunning: why = QStringLiteral("игра запущена — закройте её и попробуйте снова"); break;
    case MoveProblem::noRoom:
        // One arg call with three texts replaces all placeholders in a single pass, so a folder
        // whose name contains "%2" is printed as it is and does not swallow the needed amount.
        why = QStringLiteral("недостаточно места в «%1»: нужно %2, свободно %3").arg(r.path, mb(r.need), mb(r.free));
        break;
    case MoveProblem::copyDiffers: why = QStringLiteral("копия «%1» не совпала с оригиналом").arg(r.path); break;
    // A failure that carries no error falls back to the path alone, so the sentence still names
    // something.
    case MoveProblem::failed: why = r.error ? describe(*r.error) : r.path; break;
    }
    return QStringLiteral("Игра не перемещена: ") + why + QStringLiteral(". Она осталась на прежнем месте.");
}

QString launcherAmount(qint64 done, qint64 total) {
    return launcherPrefix() + QStringLiteral("%1 из %2").arg(mb(done), mb(total));
}

QString fileLine(qint64 i, qint64 n, qint64 done, qint64 total) {
    // The numbers take %1 and %2 in turn, and the last call fills the two that remain. File 3 of
    // 12 with 5 of 40 MiB done reads "Файл 3 из 12 · 5 МБ из 40 МБ".
    return filePrefix() + QStringLiteral("%1 из %2 · %3 из %4").arg(i).arg(n).arg(mb(done), mb(total));
}
QString damagedFound(qsizetype damaged, qsizetype missing) {
    // Nothing is promised yet: whether they are put right depends on the server.
    if (!missing) return QStringLiteral("Повреждено файлов: %1.").arg(damaged);
    // Reached only with something missing, since the case of none missing has already returned.
    // With both counts at zero that earlier return gives the damaged wording with 0.
    if (!damaged) return QStringLiteral("Не найдено файлов: %1.").arg(missing);
    return QStringLiteral("Повреждено файлов: %1, не найдено: %2.").arg(damaged).arg(missing);
}
QString restored(int count) { return QStringLiteral("Восстановлено файлов: %1.").arg(count); }
QString damagedOffline(qsizetype count) {
    // The number decides the grammar of the second sentence. The arg call belongs to the plural
    // branch alone; the singular has its 1 written in.
    return count == 1 ? QStringLiteral("Повреждено файлов: 1. Он будет восстановлен при следующем подключении.")
                      : QStringLiteral("Повреждено файлов: %1. Они будут восстановлены при следующем подключении.").arg(count);
}
// The reason goes in last, so percent signs in it are not searched for placeholders again. It
// lands inside round brackets.
QString retryLine(int attempt, const QString& why) { return QStringLiteral("Повтор %1… (%2)").arg(attempt).arg(why); }

// A measured speed is always given in МБ/с, so the unit does not jump as the speed changes; a
// limit is given in the unit that suits its size.
QString speed(double bytesPerSecond, SpeedOf what) {
    const auto decimal = [](double v, bool dropWhole) {
        // The whole condition before the question mark picks the digits: none from 10 up, or for a
        // whole number when dropWhole is set, otherwise one. So 5.0 reads "5,0" as a measured
        // speed and "5" as a limit. The point becomes a comma, as Russian writes it.
        return QString::number(v, 'f', v >= 10 || (dropWhole && v == std::floor(v)) ? 0 : 1).replace(QLatin1Char('.'), QLatin1Char(','));
    };
    const double kib = bytesPerSecond / 1024.0;
    // A limit of 500K is 512,000 bytes, kib is 500, and the text is "500 КБ/с"; a limit of 5M
    // skips this branch and reads "5 МБ/с". A measured 100 KiB/s also skips it and reads "0,1
    // МБ/с".
    if (what == SpeedOf::limit && kib < 1024) return decimal(kib, true) + QStringLiteral(" КБ/с");
    return decimal(kib / 1024.0, what == SpeedOf::limit) + QStringLiteral(" МБ/с");
}
// Begins with the separator, as the speed, network and remaining-time pieces do, so the pieces can
// be appended to a line in turn and left out without leaving a stray dot.
QString amountLine(qint64 done, qint64 total) { return QStringLiteral(" · %1 из %2").arg(mb(done), mb(total)); }
QString overNetwork(qint64 bytes) { return QStringLiteral(" · %1 по сети").arg(mb(bytes)); }
QString speedLine(double bytesPerSecond, qint64 limit) {
    QString line = QStringLiteral(" · ") + speed(bytesPerSecond);
    // Zero or a negative limit means that none is shown. At 1.5 MiB/s under a 500K limit the piece
    // reads " · 1,5 МБ/с (предел 500 КБ/с)".
    if (limit > 0) line += QStringLiteral(" (предел ") + speed(static_cast<double>(limit), SpeedOf::limit) + QLatin1Char(')');
    return line;
}
QString timeLeft(const QString& clock) { return QStringLiteral(" · осталось ") + clock; }
QString missingFile(const QString& path) { return QStringLiteral("Нет файла: ") + path; }
QString damagedFile(const QString& path) { return QStringLiteral("Файл повреждён: ") + path; }

// One literal joined from adjacent pieces, so each line must carry its own \n and the columns are
// aligned by hand. Options, exit codes and variable names are written out here and follow no
// constant: a change in their handling must be repeated in this text.
const char* const launcherUsage =
    "Запуск: korvex-launcher [--headless [--verify] [--play] | --headless --move-to ПАПКА]\n"
    "                        [--limit-rate СКОРОСТЬ] [--version] [--help]\n"
    "\n"
    "Обновляет Тессаравель и запускает игру.\n"
    "\n"
    "  (без ключей)  открыть окно лаунчера\n"
    "  --headless    обновить без окна, печатая каждую строку состояния.\n"
    "                Код выхода: 0 готово к игре, 2 сервер недоступен, но\n"
    "                можно играть в установленную версию, 1 ошибка\n"
    "  --verify      вместе с --headless: сначала проверить каждый файл игры\n"
    "                по контрольной сумме (повреждённые и пропавшие файлы\n"
    "                называются, по одному в строке) и скачать их заново\n"
    "  --play        вместе с --headless: запустить игру, если обновление\n"
    "                закончилось готовностью или сервер недоступен; код 0,\n"
    "                когда игра запущена, 1, если не запустилась\n"
    "  --move-to ПАПКА\n"
    "                вместе с --headless: перенести игру в новую папку\n"
    "                «Tessaravell» внутри ПАПКИ (на другом диске — копия,\n"
    "                проверенная, затем старая удаляется) и ничего больше;\n"
    "                прерванный перенос доводится или отменяется при\n"
    "                следующем запуске. Код 0, когда игра перенесена\n"
    "  --limit-rate СКОРОСТЬ\n"
    "                скачивать не быстрее СКОРОСТИ байт в секунду, всё вместе;\n"
    "                K, M, G — кило-, мега-, гигабайты (по 1024): 500K, 5M\n"
    "  --version     напечатать версию лаунчера\n"
    "  --help        показать этот текст\n"
    "\n"
    "Стандартные ключи Qt (-platform, -session и другие) тоже принимаются.\n"
    "Окружение: KORVEX_UPDATE_URL заменяет адрес сервера обновлений (можно\n"
    "несколько через пробел: зеркала, любое отдаёт любой файл),\n"
    "KORVEX_UPDATE_PUBLIC_KEY — ключ, которым подписаны обновления,\n"
    "KORVEX_LIMIT_RATE — то же, что --limit-rate (ключ важнее),\n"
    "KORVEX_CHANNEL — канал обновлений на этот запуск (stable, beta…; иначе\n"
    "тот, что выбран в меню окна).\n";
QString extraArgument(const QString& argument) { return QStringLiteral("лишний аргумент ") + argument; }
QString rateNotUnderstood(const QString& where, const QString& text) {
    return QStringLiteral("%1: скорость «%2» не понята; пример: 500K или 5M").arg(where, text);
}
QString launcherNotUpdated(const QString& why) { return QStringLiteral("лаунчер не обновлён: ") + why; }
QString newLauncherFailed(const QString& why) { return QStringLiteral("новый лаунчер не запустился: ") + why; }
QString notInMenu(const QString& why) { return QStringLiteral("лаунчер не добавлен в меню приложений: ") + why; }

QString packageTooLarge(qint64 limit) { return QStringLiteral("пакет лаунчера больше %1").arg(mb(limit)); }
QString noRoomForPackage(const QString& folder, qint64 need, qint64 free) {
    // The folder is put in before the finished noSpace sentence is joined on, so neither text is
    // searched for the other's placeholders. `need` comes from replaceLauncher and covers the
    // package, its unpacked files and a margin.
    return QStringLiteral("во временной папке %1 ").arg(folder) + noSpace(need, free);
}

QString noIcon(const QString& path) { return QStringLiteral("нет значка: ") + path; }
QString iconNotPng(const QString& path) { return QStringLiteral("значок не в формате PNG: ") + path; }
QString launcherPathNotInEntry(const QString& bundle) { return QStringLiteral("путь к лаунчеру нельзя записать в ярлык: ") + bundle; }
// Translates the errno values listed here.
QString systemErrorText(int errnum) {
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
    case ENOMEM: return QStringLiteral("не хватает памяти");
    // Any other number gets the C library's own message, possibly in another language, as the
    // locale decides. It is copied into a QString at once, because a later strerror call may
    // overwrite the buffer.
    default: return QString::fromLocal8Bit(std::strerror(errnum));
    }
}

namespace {

// Without a place no dangling colon is left, so callers need not test for it.
QString withWhere(const QString& text, const Error& e) { return e.where.isEmpty() ? text : text + QStringLiteral(": ") + e.where; }
// Brings its own leading space and brackets, or is empty, and can therefore be appended without a
// condition. The words may come from a server or a library, hence visibleText.
QString words(const Error& e) { return e.words.isEmpty() ? QString() : QStringLiteral(" (") + visibleText(e.words) + QLatin1Char(')'); }
// Takes milliseconds and drops needless zeros: 30000 gives "30" and 1500 gives "1.5", with a point
// and not a comma. Six significant digits are kept.
QString seconds(qint64 ms) { return QString::number(static_cast<double>(ms) / 1000.0); }

QString certificateProblem(net::TlsProblem problem) {
    switch (problem) {
    case net::TlsProblem::selfSigned: return QStringLiteral("он подписан сам собой");
    case net::TlsProblem::expired: return QStringLiteral("срок его действия истёк");
    case net::TlsProblem::notYetValid: return QStringLiteral("срок его действия ещё не начался");
    case net::TlsProblem::otherName: return QStringLiteral("он выдан для другого имени");
    case net::TlsProblem::unknownAuthority: return QStringLiteral("его выдал неизвестный удостоверяющий центр");
    // Both callers test for trustRefused first and use trustRefusal, which can name the file
    // concerned; if it does come here, it gets the general wording.
    case net::TlsProblem::trustRefused:
    case net::TlsProblem::other: break;
    }
    return QStringLiteral("он не подходит");
}

// Authorities named by SSL_CERT_FILE or SSL_CERT_DIR that were not read.
QString trustRefusal(const Error& e) {
    QString why;
    // In this error the general fields have special meanings: count holds the TrustRefusal code,
    // words the path of the authorities, and limit the size bound.
    switch (static_cast<net::TrustRefusal>(e.count)) {
    case net::TrustRefusal::notRegular: why = QStringLiteral("это не обычный файл"); break;
    case net::TrustRefusal::tooLarge:
        // The limit is in bytes; shifting by 20 divides by 1,048,576 and drops any remainder, so
        // 1,048,576 reads as 1 МиБ.
        why = QStringLiteral("файл больше %1 МиБ").arg(e.limit >> 20);
        break;
    default: why = QStringLiteral("его не удалось прочитать"); break;
    }
    return QStringLiteral("Сертификат сервера не прошёл проверку: не прочитаны удостоверяющие центры из «%1» (%2)").arg(visibleText(e.words), why);
}

QString badReplyText(const Error& e) {
    // For a bad reply the error's reason is the BadReply value. The named cases are clear without
    // the raw words; only wrongPart, where they hold the Content-Range, and the general ending
    // quote them.
    switch (static_cast<net::BadReply>(e.reason)) {
    case net::BadReply::notHttp: return QStringLiteral("сервер прислал не HTTP-ответ");
    case net::BadReply::badHead: return QStringLiteral("сервер прислал неверный заголовок ответа");
    case net::BadReply::headTooLong: return QStringLiteral("заголовок ответа сервера длиннее 64 КиБ");
    case net::BadReply::badLength: return QStringLiteral("сервер прислал неверную длину ответа");
    case net::BadReply::badChunking: return QStringLiteral("сервер прислал неверную разбивку тела");
    case net::BadReply::unknownCoding: return QStringLiteral("сервер прислал тело в неизвестной кодировке передачи");
    case net::BadReply::protocolSwitch: return QStringLiteral("сервер сменил протокол");
    case net::BadReply::wrongPart:
        return QStringLiteral("сервер ответил HTTP 206 не с той частью файла (Content-Range «%1»)").arg(visibleText(e.words));
    case net::BadReply::outOfOrder: return QStringLiteral("тело ответа пришло не по порядку");
    case net::BadReply::other: break;
    }
    return QStringLiteral("сервер прислал не тот ответ") + words(e);
}

QString describeNetwork(const Error& e) {
    using net::Failure;
    // The code decides what reason, count and limit mean, so each case reads them in its own way.
    // A new failure has to be filled in and worded with the same meanings.
    switch (static_cast<Failure>(e.code)) {
    case Failure::refused: return withWhere(QStringLiteral("не удалось соединиться с сервером") + words(e), e);
    case Failure::reset: return withWhere(QStringLiteral("соединение с сервером оборвалось") + words(e), e);
    case Failure::cutShort:
        // A positive limit is the promised length and count is what arrived. Without a known
        // length only the early close can be reported.
        if (e.limit > 0) return QStringLiteral("сервер оборвал ответ: пришло %2 из %3 байт: %1").arg(e.where).arg(e.count).arg(e.limit);
        return withWhere(QStringLiteral("сервер закрыл соединение, не закончив ответ"), e);
    case Failure::timedOut:
        // Reason 1 means the time for the whole answer ran out; otherwise no data came for that
        // long. The limit is in milliseconds either way, so 30000 is shown as 30.
        if (e.reason == 1) return QStringLiteral("сервер не ответил целиком за %2 с: %1").arg(e.where, seconds(e.limit));
        return QStringLiteral("нет данных от сервера %2 с: %1").arg(e.where, seconds(e.limit));
    case Failure::tooSlow:
        // Here count is the lowest accepted speed in bytes per second, and limit the length of the
        // slow stretch in milliseconds.
        return QStringLiteral("сервер присылал меньше %2 байт/с в течение %3 с: %1").arg(e.where).arg(e.count).arg(seconds(e.limit));
    case Failure::tls:
        // trustRefusal already quotes the words, as the path, so they are not appended a second
        // time; only the place is added.
        if (static_cast<net::TlsProblem>(e.reason) == net::TlsProblem::trustRefused) return withWhere(trustRefusal(e), e);
        return withWhere(QStringLiteral("Сертификат сервера не прошёл проверку: ") +
                             certificateProblem(static_cast<net::TlsProblem>(e.reason)) + words(e),
                         e);
    case Failure::httpStatus: return QStringLiteral("сервер ответил HTTP %1: %2").arg(e.reason).arg(e.where);
    case Failure::tooLarge: return QStringLiteral("ответ сервера длиннее %2 байт: %1").arg(e.where).arg(e.limit);
    case Failure::redirectRefused:
        // Reason 1 is a step down from HTTPS to HTTP. Otherwise limit is the number of redirects
        // allowed, not a size.
        if (e.reason == 1) return withWhere(QStringLiteral("сервер перенаправил запрос с HTTPS на HTTP"), e);
        return QStringLiteral("сервер перенаправил запрос больше %2 раз: %1").arg(e.where).arg(e.limit);
    case Failure::badReply: return withWhere(badReplyText(e), e);
    case Failure::cancelled: return withWhere(QStringLiteral("запрос отменён"), e);
    // For this failure the place is the proxy itself and not the file asked for, so it stands
    // inside the sentence.
    case Failure::proxy: return QStringLiteral("прокси-сервер %1 не пропустил запрос").arg(visibleText(e.where)) + words(e);
    case Failure::badAddress:
        return e.where.isEmpty() ? QStringLiteral("адрес сервера не задан") : QStringLiteral("адрес сервера не полный: «%1»").arg(e.where);
    }
    return withWhere(QStringLiteral("ошибка сети") + words(e), e);
}

}  // namespace

namespace {
QString describeAny(const Error& error) {
    // The kind says how to read code: as an errno, a net::Failure or a LauncherFault. The
    // launcher's own kind leaves this switch for the next one, and so would a kind unknown here.
    switch (error.kind) {
    case ErrorKind::system: return withWhere(systemErrorText(error.code), error) + words(error);
    case ErrorKind::network: return describeNetwork(error);
    case ErrorKind::launcher: break;
    }
    switch (static_cast<LauncherFault>(error.code)) {
    case LauncherFault::checksum: return QStringLiteral("контрольная сумма не совпала");
    case LauncherFault::badChunk: return QStringLiteral("часть файла повреждена");
    case LauncherFault::notRegularFile: return withWhere(QStringLiteral("это не обычный файл"), error);
    case LauncherFault::noInterpreter:
        // The words hold the name of the missing program, while the place is the file that needs
        // it.
        return withWhere(QStringLiteral("нет программы «%1», которой он запускается").arg(visibleText(error.words)), error);
    case LauncherFault::unknown: break;
    }
    // An unknown fault has no wording of its own, so the words it carries become the whole
    // message.
    return error.words.isEmpty() ? QStringLiteral("неизвестная ошибка") : visibleText(error.words);
}

QString reasonOf(const Error& error) {
    const std::optional<net::Failure> failure = net::failureOf(error);
    // What is not a network failure, such as a full disk, keeps its full description, because the
    // player may need the path.
    if (!failure) return describeAny(error);
    switch (*failure) {
    case net::Failure::httpStatus:
        // 404 and 410 both say that the file is not there. From 500 up the server is named as
        // struggling, and any other status, 403 for one, gets the neutral wording below.
        if (error.reason == 404 || error.reason == 410) return QStringLiteral("файл игры не найден на сервере");
        // Without brackets of its own: the retry line puts the reason in some.
        if (error.reason >= 500) return QStringLiteral("сервер обновлений не справляется, ошибка %1").arg(error.reason);
        return QStringLiteral("сервер обновлений ответил ошибкой %1").arg(error.reason);
    case net::Failure::timedOut:
    // A silent server and a crawling one are the same to the player, so the figures that
    // describeNetwork gives are left out.
    case net::Failure::tooSlow: return QStringLiteral("сервер обновлений не отвечает");
    case net::Failure::tooLarge: return QStringLiteral("сервер прислал не тот файл");
    case net::Failure::badReply: return QStringLiteral("сервер прислал не тот ответ");
    case net::Failure::cancelled: return QStringLiteral("загрузка отменена");
    case net::Failure::cutShort: return QStringLiteral("сервер прервал передачу");
    case net::Failure::reset: return QStringLiteral("соединение с сервером оборвалось");
    case net::Failure::tls:
        if (static_cast<net::TlsProblem>(error.reason) == net::TlsProblem::trustRefused) return trustRefusal(error);
        return QStringLiteral("Сертификат сервера не прошёл проверку: ") + certificateProblem(static_cast<net::TlsProblem>(error.reason));
    case net::Failure::proxy: return QStringLiteral("прокси-сервер %1 не пропускает запросы").arg(visibleText(error.where));
    // These three have no separate wording for the player and share the closing text that there is
    // no connection.
    case net::Failure::refused:
    case net::Failure::redirectRefused:
    case net::Failure::badAddress: break;
    }
    return QStringLiteral("нет связи с сервером обновлений");
}
}  // namespace

// Whatever an address in an error carried, its user and password stay out.
QString describe(const Error& error) { return withoutCredentials(describeAny(error)); }
// fetchManifest uses this for refused certificates and failing proxies. The proxy wording quotes
// an address, which is why the credentials are stripped here too.
QString playerReason(const Error& error) { return withoutCredentials(reasonOf(error)); }

QString gameFolderUnusable(const QString& path) { return QStringLiteral("Папка игры недоступна: ") + path; }

// Returns a fragment to follow the name of the folder. `target` is where a link leads or the
// folder concerned, depending on the problem.
QString gameFolderProblem(host::FolderProblem problem, const QString& target) {
    switch (problem) {
    case host::FolderProblem::dangling:
        return QStringLiteral("ссылка ведёт на «%1», а там ничего нет (диск не подключён?)").arg(target);
    case host::FolderProblem::notFolder:
        // An empty target means that no link is involved and the item itself is not a folder.
        return target.isEmpty() ? QStringLiteral("это не папка") : QStringLiteral("ссылка ведёт не на папку: «%1»").arg(target);
    case host::FolderProblem::othersFolder:
        return QStringLiteral("папка «%1» принадлежит другому пользователю").arg(target);
    case host::FolderProblem::othersCanWrite:
        return QStringLiteral("в папку «%1» могут писать другие пользователи").arg(target);
    case host::FolderProblem::launchersOwn:
        return QStringLiteral("папка «%1» — рабочая папка лаунчера, её содержимое удаляется").arg(target);
    // No cause is known beyond the failure to open it, so the general ending serves, also for any
    // value not listed.
    case host::FolderProblem::unreadable: break;
    }
    return QStringLiteral("её не удалось открыть");
}

QString installedBuild(const Manifest& m) {
    return QStringLiteral("Установлена версия ") + m.version + QStringLiteral(" · сборка ") + QString::number(m.build);
}
}  // namespace texts

}  // namespace korvex
