#include "engine/game_place.h"

#include "host/files.h"

#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

namespace korvex {
namespace {

std::optional<dev_t> deviceOf(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return std::nullopt;
    return st.st_dev;
}

bool ownFolder(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

}  // namespace

std::optional<PlaceRefusal> placeGame(UpdateRun& run, const QStringList& apps, const QString& installing) {
    if (!run.game) {
        host::HeldFolder::Resolved game = host::HeldFolder::resolve(run.layout.gameDir());
        if (game.problem) return PlaceRefusal{run.layout.gameDir(), game.target, *game.problem};
        run.game = std::move(game.folder);
    }
    // A bundle that is a link of its own is followed once too; a real folder
    // (or none yet) is reached through the game folder.
    for (const QString& app : apps) {
        if (run.linkedBundles.contains(app)) continue;
        const QString path = joinPath(run.gameDir(), app);
        if (host::kindOf(path) != host::ItemKind::link) continue;
        host::HeldFolder::Resolved bundle = host::HeldFolder::resolve(path);
        if (bundle.problem) return PlaceRefusal{joinPath(run.layout.gameDir(), app), bundle.target, *bundle.problem};
        run.linkedBundles.insert(app, std::move(bundle.folder));
    }
    if (installing.isEmpty()) return std::nullopt;

    // The work area: in the data folder while the bundle is on its disk;
    // else beside the bundle, in the game folder or (for a bundle moved on
    // its own) in the player's folder that holds it, when that is theirs.
    run.workArea.clear();
    const auto linked = run.linkedBundles.constFind(installing);
    const std::optional<dev_t> data = deviceOf(run.layout.root);
    const std::optional<dev_t> game = run.game ? std::optional<dev_t>(run.game->device()) : deviceOf(run.gameDir());
    const std::optional<dev_t> bundle = linked != run.linkedBundles.constEnd() ? std::optional<dev_t>((*linked)->device()) : game;
    if (!data || !bundle || *bundle == *data) return std::nullopt;
    if (bundle == game) {
        run.workArea = joinPath(run.gameDir(), gameWorkArea);
    } else {
        const QString real = (*linked)->realPath();
        const QString holder = real.left(real.lastIndexOf(QLatin1Char('/')));
        if (!holder.isEmpty() && ownFolder(holder)) run.workArea = joinPath(holder, gameWorkArea + QLatin1Char('-') + installing);
    }
    return std::nullopt;
}

}  // namespace korvex
