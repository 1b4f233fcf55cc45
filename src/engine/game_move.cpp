/*
 * Moves the game folder in steps a restart can take up again. The work runs on a worker: move()
 * makes its checks, writes the journal, renames or copies the folder, then hands over to
 * finishOnDisk(). That same function serves finishInterruptedMove(), so a move that ran through
 * and one cut short end by the same steps. The journal must be on disk before the first change and
 * goes last, and which steps are left is judged from what stands on disk, not from a recorded
 * stage.
 */
#include "engine/game_move.h"

#include "engine/game_place.h"
#include "host/files.h"
#include "host/process.h"
#include "host/tree_copy.h"
#include "host/workers.h"
#include "model/game_move.h"

#include <QFile>

#include <cerrno>
#include <unistd.h>

namespace korvex {
namespace {

const QString newName = QStringLiteral("Tessaravell");

// The launcher's own work area stays behind: what it holds is swept anyway.
bool workArea(const QString& name) { return name == gameWorkArea || name.startsWith(gameWorkArea + QLatin1Char('-')); }

// Empty when the path is no link or cannot be read. readlink cuts a long target without an error,
// so a result that fills all 4096 bytes counts as unreadable too.
QString linkTarget(const QString& path) {
    QByteArray target(4096, '\0');
    const ssize_t n = ::readlink(QFile::encodeName(path).constData(), target.data(), target.size());
    return n < 0 || n >= target.size() ? QString() : QFile::decodeName(target.left(n));
}

// A path no removal may reach: the new place, or one holding it or held by it.
bool entangled(const QString& path, const MoveJournal& j) { return within(j.to, path) || within(path, j.to); }

// The journal's steps carried out, then the journal removed: the move ends
// arrived (game/ a link to the new place, the old folder gone) or undone.
void finishOnDisk(const DataLayout& layout) {
    if (host::kindOf(layout.movingPath()) == host::ItemKind::none) return;
    const std::optional<MoveJournal> j = decodeMoveJournal(host::readWholeFile(layout.movingPath()));
    if (!j) {
        host::removeEntry(layout.movingPath());  // unreadable: nothing to act on, nothing to guess
        return;
    }
    const QString game = layout.gameDir();
    const host::ItemKind kind = host::kindOf(game);
    // Looked up afresh on each run, so steps already done before an interruption are seen as done.
    // An old or temporary path entangled with the new place is reported as absent, which keeps the
    // removals below away from the arrived game.
    MoveFound found;
    found.arrived = host::kindOf(j->to) == host::ItemKind::folder;
    found.linked = kind == host::ItemKind::link && linkTarget(game) == j->to;
    found.gameIsFolder = kind == host::ItemKind::folder;
    found.gameMissing = kind == host::ItemKind::none;
    found.oldThere = host::itemExists(j->old) && !entangled(j->old, *j);
    found.temporaryThere = !j->temporary.isEmpty() && host::itemExists(j->temporary) && !entangled(j->temporary, *j);
    const MoveSteps steps = stepsAfter(found);
    if (steps.setAside) {
        // The name must be free first, as the rename replaces nothing.
        if (host::itemExists(j->old)) host::removeItem(j->old);
        host::renameNoReplace(game, j->old);
    }
    if (steps.link) {
        // symlink fails on a name that exists, so a leftover from an earlier try is cleared first.
        // The link is made beside game/ and then renamed onto it.
        const QString fresh = game + QStringLiteral(".link");
        host::removeEntryQuietly(fresh);
        if (::symlink(QFile::encodeName(j->to).constData(), QFile::encodeName(fresh).constData()) != 0) throwPosix(errno, fresh);
        host::renameItem(fresh, game);
    }
    if (steps.removeOld) host::removeItem(j->old);
    if (steps.removeTemporary) host::removeItem(j->temporary);
    if (steps.putBack) host::renameNoReplace(j->old, game);
    // Flushed while the journal still stands: were it removed first, a power cut could lose the
    // steps and the record of them together.
    host::flushFilesAndFolders(layout.root, {}, {QString()});
    host::removeEntry(layout.movingPath());
}

using Moved = std::pair<std::optional<MoveRefusal>, QString>;

Moved refused(MoveProblem problem, const QString& path, qint64 need = 0, qint64 free = 0) {
    return {MoveRefusal{problem, path, need, free, std::nullopt}, {}};
}

// The checks before anything changes, then the move; on a worker.
Moved move(const DataLayout& layout, const QString& into, const QString& app,
                                                     const MoveHeard& heard, const std::atomic<bool>& stop) {
    const QString game = layout.gameDir();
    const host::ItemKind kind = host::kindOf(game);
    const QString from = resolved(game);
    // A game moved before is a link here, so what it leads to is tested as well; a link whose
    // target is gone counts as no game.
    if ((kind != host::ItemKind::folder && kind != host::ItemKind::link) || host::kindOf(from) != host::ItemKind::folder)
        return refused(MoveProblem::noGame, game);
    if (host::kindOf(resolved(into)) != host::ItemKind::folder) return refused(MoveProblem::notAFolder, into);
    const QString place = resolved(into);
    const QString to = joinPath(place, newName);
    // Asked before the test for a taken name, which would also match: with the game at
    // /b/Tessaravell and /b chosen, `to` is the game itself.
    if (to == from) return refused(MoveProblem::sameFolder, to);
    // A folder can be neither renamed nor copied into itself.
    if (within(place, from)) return refused(MoveProblem::insideGame, into);
    if (insideLaunchersOwn(to, layout)) return refused(MoveProblem::launchersOwn, into);
    if (host::itemExists(to)) return refused(MoveProblem::taken, to);
    if (!app.isEmpty() && host::runsFrom(joinPath(from, app))) return refused(MoveProblem::gameRunning, from);

    const bool rename = host::sameFileSystem(from, place);
    // Choosing /b on another disk gives /b/.Tessaravell.moving as the temporary name, on the same
    // disk as /b/Tessaravell, so the last step is a plain rename. The old folder is the set-aside
    // name when game/ is a real folder, else the folder its link led to.
    MoveJournal journal{from, to, rename ? QString() : joinPath(place, QStringLiteral(".") + newName + QStringLiteral(".moving")),
                        kind == host::ItemKind::folder ? layout.setAsideDir() : from};
    qint64 total = 0;
    if (!rename) {
        // Counted with the same filter the copy uses, so the total fits what is copied. When the
        // free space cannot be told, the move goes ahead.
        total = host::treeBytes(from, workArea);
        const std::optional<qint64> free = host::freeSpace(place);
        if (free && *free < total) return refused(MoveProblem::noRoom, place, total, *free);
    }
    host::writeFileAtomically(layout.movingPath(), encodeMoveJournal(journal));
    std::optional<MoveRefusal> failure;
    try {
        if (rename) {
            host::renameNoReplace(from, to);
        } else {
            // A leftover under the temporary name would mix with the new copy.
            if (host::itemExists(journal.temporary)) host::removeItem(journal.temporary);
            const QHash<QString, QString> digests = host::copyTree(from, journal.temporary, workArea, [&](qint64 n) {
                if (heard.copying) heard.copying(n, total);
            }, stop);
            // The copy gets its final name only once it reads back as what was read; otherwise it
            // keeps the temporary name for finishOnDisk() to deal with.
            if (const std::optional<QString> differs = host::firstDifferent(journal.temporary, digests, [&](qint64 n) {
                    if (heard.checking) heard.checking(n, total);
                }, stop))
                failure = MoveRefusal{MoveProblem::copyDiffers, joinPath(to, *differs), 0, 0, std::nullopt};
            else
                host::renameNoReplace(journal.temporary, to);
            host::flushFilesAndFolders(place, {}, {QString()});
        }
    } catch (const Error& e) {
        // Kept rather than returned, so that finishOnDisk() still runs after a failed or stopped
        // copy.
        failure = MoveRefusal{MoveProblem::failed, e.where, 0, 0, e};
    }
    // Arrived or not, the journal says what is left to do.
    finishOnDisk(layout);
    if (failure) return {failure, {}};
    return {std::nullopt, to};
}

}  // namespace

QCoro::Task<std::pair<std::optional<MoveRefusal>, QString>> moveGame(DataLayout layout, QString into, QString app,
                                                                      MoveHeard heard, std::shared_ptr<std::atomic<bool>> stop) {
    // Everything is captured by value, and the shared pointer keeps the stop flag alive for as
    // long as the worker reads it.
    auto moving = host::onWorker([layout, into, app, heard, stop]() -> Moved {
        try {
            return move(layout, into, app, heard, *stop);
        } catch (const Error& e) {
            // Reached by errors outside the inner try: in the checks, in writing the journal or in
            // the finishing steps.
            return Moved{MoveRefusal{MoveProblem::failed, e.where, 0, 0, e}, {}};
        }
    });
    co_return co_await moving;
}

QCoro::Task<> finishInterruptedMove(DataLayout layout) {
    auto finishing = host::onWorker([layout] {
        try {
            finishOnDisk(layout);
        } catch (const Error&) {
            // Left for the next start; the game folder is then whatever the
            // steps so far made it, each of which leaves one whole copy.
        }
    });
    co_await finishing;
}

}  // namespace korvex
