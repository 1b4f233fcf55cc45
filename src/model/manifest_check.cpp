#include "model/manifest_check.h"

#include "cdc/chunker.h"
#include "cdc/digest.h"
#include "model/layout.h"
#include "model/limits.h"
#include "model/patches.h"
#include "model/sizes.h"
#include "model/visible_text.h"

#include <QFile>
#include <QHash>
#include <QSet>
#include <QStringList>

#include <algorithm>

#include <climits>

namespace korvex {
namespace {

// The longest path a system call takes, its terminating NUL included.
constexpr qsizetype pathMax = PATH_MAX;

// How many bytes a system call gets for the text.
qsizetype encodedLength(const QString& text) { return isPlainAscii(text) ? text.size() : QFile::encodeName(text).size(); }

bool fits(const QString& path) { return encodedLength(path) < pathMax; }
// The same for joinPath(folder, name), without making it: the encoding of a
// joined path is the encodings joined (names here encode faithfully).
bool fitsIn(const QString& folder, const QString& name) {
    return encodedLength(folder) + (folder.endsWith(QLatin1Char('/')) ? 0 : 1) + encodedLength(name) < pathMax;
}

// A refusal quotes the server's text shortened and in a form that prints safely.
QString quoted(const QString& text) { return visibleText(QStringView(text).left(80)); }

// Every object is named by its digest, and one name is one content: a digest
// listed with two sizes cannot be both (and would make the sums lie).
class Objects {
public:
    explicit Objects(qsizetype expected) { sizes_.reserve(expected); }
    std::optional<QString> add(const QString& h, qint64 s) {
        if (!CDC::isDigestText(h)) return QStringLiteral("not a digest: ") + quoted(h);
        const auto it = sizes_.constFind(h);
        if (it == sizes_.constEnd()) sizes_.insert(h, s);
        else if (*it != s) return QStringLiteral("one digest with two sizes: ") + h;
        return std::nullopt;
    }

private:
    QHash<QString, qint64> sizes_;
};

}  // namespace

std::optional<QString> checkChunkList(const ManifestFile& f) {
    if (!f.c) return std::nullopt;
    qint64 sum = 0;
    for (const Chunk& c : *f.c) {
        if (c.s < 0) return QStringLiteral("negative chunk size in ") + quoted(f.p);
        // The chunking rule never makes a chunk larger than its maximum, and
        // the memory and request budgets count on that.
        if (c.s > CDC::maxSize) return QStringLiteral("chunk larger than the chunking rule makes in ") + quoted(f.p);
        if (!addSize(sum, c.s)) return QStringLiteral("chunk sizes overflow in ") + quoted(f.p);
    }
    // An empty list means "fetch whole"; a present one must be the file exactly.
    if (!f.c->isEmpty() && sum != f.s) return QStringLiteral("chunk sizes do not add up to the size of ") + quoted(f.p);
    return std::nullopt;
}

// Texts that reach a terminal, a log or a path hold no control characters.
std::optional<QString> refusedPath(const QString& p) {
    if (hasControlCharacter(p)) return QStringLiteral("control character in a path: ") + quoted(p);
    if (!isContainedPath(p)) return QStringLiteral("path leaves the bundle: ") + quoted(p);
    return std::nullopt;
}

std::optional<QString> refusedApp(const QString& app) {
    if (hasControlCharacter(app)) return QStringLiteral("control character in app");
    if (!isContainedPath(app)) return QStringLiteral("app leaves the game folder: ") + quoted(app);
    const QString top = app.section(QLatin1Char('/'), 0, 0);
    if (top == gameWorkArea || top.startsWith(gameWorkArea + QLatin1Char('-'))) return QStringLiteral("app is the launcher's own folder: ") + quoted(app);
    return std::nullopt;
}

std::optional<QString> checkManifest(const Manifest& m, const CheckFolders& folders) {
    if (hasControlCharacter(m.version)) return QStringLiteral("control character in the version");
    if (auto why = refusedApp(m.app)) return why;
    const QString bundle = joinPath(folders.gameDir, m.app);
    if (!fits(bundle)) return QStringLiteral("app path too long");

    Objects objects(m.files.size());
    const bool stagingFits = fits(joinPath(folders.stagingDir, StagedNames::longest()));
    // Each path with "/" turned into U+0000 (which no path holds): sorted, a
    // folder's entries then directly follow the folder's own path.
    QStringList keys;
    keys.reserve(m.files.size());
    qint64 total = 0;
    for (const ManifestFile& f : m.files) {
        if (auto why = refusedPath(f.p)) return why;
        if (!fitsIn(bundle, f.p)) return QStringLiteral("path too long: ") + quoted(f.p);
        if (f.s < 0) return QStringLiteral("negative size of ") + quoted(f.p);
        if (auto why = objects.add(f.h, f.s)) return why;
        if (!stagingFits) return QStringLiteral("staging folder too deep");
        if (!addSize(total, f.s)) return QStringLiteral("sizes overflow");
        if (auto why = checkChunkList(f)) return why;
        if (f.c)
            for (const Chunk& c : *f.c) {
                if (auto why = objects.add(c.h, c.s)) return why;
                if (c.z)
                    if (auto why = objects.add(c.z->h, c.z->s)) return why;
            }
        if (f.z)
            if (auto why = objects.add(f.z->h, f.z->s)) return why;
        keys.append(QString(f.p).replace(QLatin1Char('/'), QChar(0)));
    }
    // Forms are objects too: no negative size (and one size per digest, above).
    for (const ManifestFile& f : m.files) {
        if (f.z && f.z->s < 0) return QStringLiteral("negative size of a form of ") + quoted(f.p);
        if (f.c)
            for (const Chunk& c : *f.c)
                if (c.z && c.z->s < 0) return QStringLiteral("negative size of a form of a chunk of ") + quoted(f.p);
    }
    QSet<qint64> patchedFrom;
    for (const PatchSet& p : m.patches) {
        if (p.s < 0 || p.s > Limits::patchDocumentMaxBytes) return QStringLiteral("patch document past its limit");
        if (p.from >= m.build) return QStringLiteral("patches from a build not before this one");
        if (patchedFrom.contains(p.from)) return QStringLiteral("two patch documents for one build");
        patchedFrom.insert(p.from);
        if (auto why = objects.add(p.h, p.s)) return why;
    }
    if (m.launcher) {
        if (m.launcher->s < 0) return QStringLiteral("negative size of the launcher package");
        if (auto why = objects.add(m.launcher->h, m.launcher->s)) return why;
    }
    // A path names one file: listed twice, one entry would be fetched on
    // every run and the other always found damaged. Nor can a path that is
    // also a folder of another entry hold both. (Paths are compared as the
    // layout takes them: exact text, no empty or "." component.)
    std::sort(keys.begin(), keys.end());
    for (qsizetype i = 0; i + 1 < keys.size(); ++i) {
        const QString& path = keys[i];
        const QString& next = keys[i + 1];
        if (next == path) return QStringLiteral("path listed twice: ") + quoted(QString(path).replace(QChar(0), QLatin1Char('/')));
        if (next.size() > path.size() && next.startsWith(path) && next[path.size()] == QChar(0))
            return QStringLiteral("path is a folder of another entry: ") +
                   quoted(QString(path).replace(QChar(0), QLatin1Char('/')));
    }
    return std::nullopt;
}

}  // namespace korvex
