#include "engine/game_place.h"

#include "host/files.h"

#include <QFile>

#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace korvex {
namespace {

std::optional<dev_t> deviceOf(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return std::nullopt;
    return st.st_dev;
}

}  // namespace

QString resolved(const QString& path) {
    QString rest;
    QString at = path;
    while (!at.isEmpty()) {
        char real[PATH_MAX + 1];
        if (::realpath(QFile::encodeName(at).constData(), real))
            return rest.isEmpty() ? QFile::decodeName(real) : joinPath(QFile::decodeName(real), rest);
        const qsizetype slash = at.lastIndexOf(QLatin1Char('/'));
        if (slash < 0) break;
        rest = rest.isEmpty() ? at.mid(slash + 1) : at.mid(slash + 1) + QLatin1Char('/') + rest;
        at = at.left(slash);
    }
    return path;
}

bool within(const QString& path, const QString& folder) {
    return path == folder || path.startsWith(folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/'));
}

bool insideLaunchersOwn(const QString& real, const DataLayout& layout) {
    const QString root = resolved(layout.root);
    for (const QString& own : {joinPath(root, QStringLiteral("staging")), joinPath(root, QStringLiteral("objects"))})
        if (within(real, own)) return true;
    for (const QStringView part : QStringView(real).split(QLatin1Char('/')))
        if (part == gameWorkArea || part.startsWith(gameWorkArea + QLatin1Char('-'))) return true;
    return false;
}

std::optional<PlaceRefusal> placeGame(UpdateRun& run, const QStringList& apps, const QString& installing) {
    if (!run.game) {
        host::HeldFolder::Resolved game = host::HeldFolder::resolve(run.layout.gameDir());
        if (game.problem) return PlaceRefusal{run.layout.gameDir(), game.target, *game.problem};
        if (game.folder && insideLaunchersOwn(game.folder->realPath(), run.layout))
            return PlaceRefusal{run.layout.gameDir(), game.folder->realPath(), host::FolderProblem::launchersOwn};
        run.game = std::move(game.folder);
    }
    // A bundle that is a link of its own is followed once too; a real folder
    // (or none yet) is reached through the game folder.
    for (const QString& app : apps) {
        if (run.linkedBundles.contains(app)) continue;
        const QString path = joinPath(run.gameDir(), app);
        if (host::kindOf(path) != host::ItemKind::link) continue;
        const QString named = joinPath(run.layout.gameDir(), app);
        host::HeldFolder::Resolved bundle = host::HeldFolder::resolve(path);
        if (bundle.problem) return PlaceRefusal{named, bundle.target, *bundle.problem};
        if (bundle.folder && insideLaunchersOwn(bundle.folder->realPath(), run.layout))
            return PlaceRefusal{named, bundle.folder->realPath(), host::FolderProblem::launchersOwn};
        run.linkedBundles.insert(app, std::move(bundle.folder));
    }
    if (installing.isEmpty()) return std::nullopt;

    // The work area: in the data folder while the bundle is on its disk;
    // else beside the bundle, in the game folder or (for a bundle moved on
    // its own) in the folder that holds it, when that is the player's. It is
    // the player's alone: made by the launcher, worked in through its
    // descriptor; one planted by someone else, or open to others, is refused.
    run.workArea.reset();
    const auto linked = run.linkedBundles.constFind(installing);
    const std::optional<dev_t> data = deviceOf(run.layout.root);
    const std::optional<dev_t> game = run.game ? std::optional<dev_t>(run.game->device()) : deviceOf(run.gameDir());
    const std::optional<dev_t> bundle = linked != run.linkedBundles.constEnd() ? std::optional<dev_t>((*linked)->device()) : game;
    if (!data || !bundle || *bundle == *data) return std::nullopt;
    std::shared_ptr<host::HeldFolder> holder;
    QString name = gameWorkArea;
    if (bundle == game) {
        holder = run.game;
    } else {
        const QString real = (*linked)->realPath();
        const QString parent = real.left(real.lastIndexOf(QLatin1Char('/')));
        host::HeldFolder::Resolved held = host::HeldFolder::resolve(parent.isEmpty() ? QStringLiteral("/") : parent);
        if (!held.folder || held.problem) return std::nullopt;  // not the player's: the data folder it is
        holder = std::move(held.folder);
        name += QLatin1Char('-') + installing;
    }
    if (!holder) return std::nullopt;
    host::HeldFolder::Resolved area = host::HeldFolder::workArea(*holder, name);
    if (area.problem) return PlaceRefusal{run.layout.gameDir(), area.target, *area.problem};
    run.workArea = std::move(area.folder);
    return std::nullopt;
}

}  // namespace korvex
