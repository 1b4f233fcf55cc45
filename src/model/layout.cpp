/*
 * Forms the paths and names the launcher and publisher share, and judges whether a path or text
 * can be used as it stands. Everything here works on text alone; no file or folder is touched.
 * isContainedPath is the whole test for a manifest path: it checks the components itself, then
 * leaves encoding and name lengths to encodesFaithfully, which takes a shorter way for plain
 * ASCII.
 */
#include "model/layout.h"

#include "model/settings.h"

#include <QDir>
#include <QRegularExpression>
#include <QFile>
#include <QStandardPaths>

#include <algorithm>
#include <climits>

namespace korvex {

QString joinPath(const QString& base, const QString& component) {
    if (base.endsWith(QLatin1Char('/'))) return base + component;
    return base + QLatin1Char('/') + component;
}

QString ServerLayout::inChannel(const QString& channel, const QString& name) {
    if (channel.isEmpty() || channel == defaultChannel) return name;
    return QStringLiteral("channels/") + channel + QLatin1Char('/') + name;
}

QString StagedNames::stagedOf(QString name) {
    for (const QLatin1String ending : {QLatin1String(".part.pieces"), QLatin1String(".part")})
        if (name.endsWith(ending)) {
            // One ending is removed at most: "<h>.part.pieces" gives "<h>", but "<h>.part.part"
            // keeps a ".part". Other names come back unchanged.
            name.chop(ending.size());
            break;
        }
    return name;
}

std::optional<qint64> ServerLayout::buildOfHistoryName(const QString& name) {
    // At most 18 digits, so toLongLong cannot overflow, and no leading zero, so 7.json is build 7
    // while 07.json is none.
    static const QRegularExpression entry(QStringLiteral("^(0|[1-9][0-9]{0,17})\\.json$"));
    const QRegularExpressionMatch match = entry.match(name);
    if (!match.hasMatch()) return std::nullopt;
    return match.captured(1).toLongLong();
}

QString resolveDataRoot() {
    QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (data.isEmpty()) data = joinPath(QDir::homePath(), QStringLiteral(".local/share"));
    return joinPath(data, QStringLiteral("Tessaravell"));
}

bool isPlainAscii(QStringView text) {
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() >= 0x01 && c.unicode() <= 0x7f; });
}

namespace {
// Every name between the slashes within what a file system takes.
template <typename Text>
bool namesFit(const Text& text) {
    // Counts units of the text: bytes in an encoded path, characters in a QString. The two agree
    // for ASCII only, so other paths must be encoded first.
    qsizetype start = 0;
    for (qsizetype slash; (slash = text.indexOf('/', start)) >= 0; start = slash + 1)
        if (slash - start > NAME_MAX) return false;
    return text.size() - start <= NAME_MAX;
}
}  // namespace

bool encodesFaithfully(const QString& path) {
    // Plain ASCII is itself, byte for byte: the common case, without an
    // encoding made per path.
    if (isPlainAscii(path)) return namesFit(path);
    // The system calls see the encoded bytes up to the first NUL; an unpaired
    // surrogate would be encoded as some other character.
    const QByteArray encoded = QFile::encodeName(path);
    if (encoded.contains('\0') || QFile::decodeName(encoded) != path) return false;
    return namesFit(encoded);
}

bool isContainedPath(const QString& path) {
    if (path.isEmpty() || path.startsWith(QLatin1Char('/'))) return false;
    for (const QStringView part : QStringView(path).split(QLatin1Char('/'))) {
        // split keeps empty parts, so "a//b" and "a/" fail here just as "a/../b" does.
        if (part.isEmpty() || part == u"." || part == u"..") return false;
    }
    return encodesFaithfully(path);
}

bool hasControlCharacter(QStringView text) {
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u < 0x20 || (u >= 0x7f && u <= 0x9f)) return true;
    }
    return false;
}

}  // namespace korvex
