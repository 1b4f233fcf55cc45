#include "model/manifest_check.h"

#include "cdc/chunker.h"
#include "model/layout.h"

#include <QFile>
#include <QStringList>

#include <algorithm>

#include <climits>

namespace korvex {
namespace {

// The longest path a system call takes, its terminating NUL included.
constexpr qsizetype pathMax = PATH_MAX;

bool fits(const QString& path) { return QFile::encodeName(path).size() < pathMax; }

bool addChecked(qint64& sum, qint64 value) { return !__builtin_add_overflow(sum, value, &sum); }

}  // namespace

std::optional<QString> checkChunkList(const ManifestFile& f) {
    if (!f.c) return std::nullopt;
    qint64 sum = 0;
    for (const Chunk& c : *f.c) {
        if (c.s < 0) return QStringLiteral("negative chunk size in ") + f.p;
        // A chunk is held in memory while it is fetched and checked; the
        // chunking rule never makes one larger than its maximum.
        if (c.s > CDC::maxSize) return QStringLiteral("chunk larger than the chunking rule makes in ") + f.p;
        if (!addChecked(sum, c.s)) return QStringLiteral("chunk sizes overflow in ") + f.p;
    }
    // An empty list means "fetch whole"; a present one must be the file exactly.
    if (!f.c->isEmpty() && sum != f.s) return QStringLiteral("chunk sizes do not add up to the size of ") + f.p;
    return std::nullopt;
}

std::optional<QString> checkManifest(const Manifest& m, const CheckFolders& folders) {
    if (!isContainedPath(m.app)) return QStringLiteral("app leaves the game folder: ") + m.app;
    const QString bundle = joinPath(folders.gameDir, m.app);
    if (!fits(bundle)) return QStringLiteral("app path too long");

    // Each path with "/" turned into U+0000 (which no path holds): sorted, a
    // folder's entries then directly follow the folder's own path.
    QStringList keys;
    keys.reserve(m.files.size());
    qint64 total = 0;
    for (const ManifestFile& f : m.files) {
        if (!isContainedPath(f.p)) return QStringLiteral("path leaves the bundle: ") + f.p;
        if (!fits(joinPath(bundle, f.p))) return QStringLiteral("path too long: ") + f.p.left(64);
        if (!isSafeObjectName(f.h) || !fits(joinPath(folders.stagingDir, f.h + QStringLiteral(".part"))))
            return QStringLiteral("digest cannot name a file: ") + f.h.left(80);
        if (f.s < 0) return QStringLiteral("negative size of ") + f.p;
        if (!addChecked(total, f.s)) return QStringLiteral("sizes overflow");
        if (auto why = checkChunkList(f)) return why;
        keys.append(QString(f.p).replace(QLatin1Char('/'), QChar(0)));
    }
    // A path that is also a folder of another entry cannot hold both.
    std::sort(keys.begin(), keys.end());
    for (qsizetype i = 0; i + 1 < keys.size(); ++i) {
        const QString& folder = keys[i];
        qsizetype next = i + 1;
        while (next < keys.size() && keys[next] == folder) ++next;
        if (next < keys.size() && keys[next].size() > folder.size() && keys[next].startsWith(folder) &&
            keys[next][folder.size()] == QChar(0))
            return QStringLiteral("path is a folder of another entry: ") + QString(folder).replace(QChar(0), QLatin1Char('/'));
    }
    return std::nullopt;
}

}  // namespace korvex
