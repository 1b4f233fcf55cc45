/*
 * Sorts the fetched entries into folders, copies and runs of moves in one pass, after a first pass
 * that notes the last entry of each digest.
 */
#include "model/install_plan.h"

#include <QHash>
#include <QSet>

namespace korvex {

QString folderOfPath(const QString& path) {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : path.left(slash);
}

InstallPlan planInstall(const QList<ManifestFile>& toFetch) {
    InstallPlan plan;
    QHash<QString, qsizetype> lastUse;
    for (qsizetype i = 0; i < toFetch.size(); ++i) lastUse.insert(toFetch[i].h, i);
    QSet<QString> folders;
    QString lastFolder;
    for (qsizetype i = 0; i < toFetch.size(); ++i) {
        const ManifestFile& f = toFetch[i];
        const QString folder = folderOfPath(f.p);
        if (!folders.contains(folder)) {
            folders.insert(folder);
            plan.folders.append(folder);
        }
        const Placing placing{f.p, f.h, f.x && *f.x};
        // For a/1, a/2 and b/3 with digests X, Y and X, a/1 takes a copy, while a/2 and b/3 are
        // moves in two runs.
        if (lastUse.value(f.h) == i) {
            // The isEmpty() test is needed because lastFolder starts out empty, which is also the
            // name of the bundle's own folder.
            if (plan.moves.isEmpty() || folder != lastFolder) plan.moves.append(QList<Placing>());
            lastFolder = folder;
            plan.moves.last().append(placing);
        } else {
            plan.copies.append(placing);
        }
        plan.written.append(f.p);
    }
    return plan;
}

}  // namespace korvex
