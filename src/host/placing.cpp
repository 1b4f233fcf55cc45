#include "host/placing.h"

#include "host/beneath.h"
#include "host/files.h"
#include "host/workers.h"
#include "model/layout.h"

#include <QFile>
#include <QHash>

#include <memory>
#include <fcntl.h>
#include <unistd.h>

namespace korvex::host {
namespace {

QByteArray nameOf(const QString& path) { return QFile::encodeName(path.mid(path.lastIndexOf(QLatin1Char('/')) + 1)); }

}  // namespace

QSet<QString> placeFiles(const InstallPlan& plan, const QString& bundle, const QString& staging, unsigned threads) {
    const Beneath below(bundle);
    QSet<QString> changed;
    // Each folder once, held open for the files that go in it; a folder made
    // here is an entry in its parent, up to the bundle's own.
    QHash<QString, std::shared_ptr<FileDescriptor>> folders;
    for (const QString& folder : plan.folders) {
        QStringList made;
        folders.insert(folder, std::make_shared<FileDescriptor>(below.makeFolders(folder, &made)));
        for (const QString& level : std::as_const(made)) changed.insert(folderOfPath(level));
        changed.insert(folder);
    }
    auto place = [&](const Placing& p, bool move) {
        const QString source = korvex::joinPath(staging, p.h);
        if (!soleFileSize(source)) throw notRegularFile(source);
        const int folder = folders.value(folderOfPath(p.path))->get();
        const QString shown = below.pathOf(p.path);
        if (move) {
            // The mode goes with the file: the staged file is the one that is linked.
            if (p.executable) setPermissions(source, 0755);
            linkOrMoveInto(source, folder, nameOf(p.path), shown);  // the staged name goes with the staging folder
        } else {
            copyFileInto(source, folder, nameOf(p.path), shown, p.executable ? std::optional<unsigned>(0755) : std::nullopt);
        }
    };
    for (const Placing& p : plan.copies) place(p, false);
    forEachOnThreads(static_cast<std::size_t>(plan.moves.size()), threads, [&](std::size_t r) {
        for (const Placing& p : plan.moves[static_cast<qsizetype>(r)]) place(p, true);
    });
    return changed;
}

void removeUnlisted(const QString& bundle, const QSet<QString>& keep, const QSet<QString>& hadFolders, QSet<QString>& changed) {
    // The folders the build has: every folder above a file it lists.
    QSet<QString> needed;
    for (const QString& p : keep)
        for (QString folder = folderOfPath(p); !folder.isEmpty() && !needed.contains(folder); folder = folderOfPath(folder))
            needed.insert(folder);
    const Beneath below(bundle);
    below.walkFiles(
        [&](int folder, const QString& relative, const QByteArray& name) {
            if (keep.contains(relative) || ::unlinkat(folder, name.constData(), 0) != 0) return;
            changed.insert(folderOfPath(relative));
        },
        // A folder the build no longer has goes once it is empty (one that
        // still holds something not a file of ours, a link say, stays).
        [&](int parent, const QString& relative, const QByteArray& name) {
            if (needed.contains(relative) || !hadFolders.contains(relative) || ::unlinkat(parent, name.constData(), AT_REMOVEDIR) != 0)
                return;
            changed.remove(relative);  // gone: its parent's entry is what changed
            changed.insert(folderOfPath(relative));
        });
}

}  // namespace korvex::host
