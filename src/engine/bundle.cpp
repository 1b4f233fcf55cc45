/*
 * Recognises a bundle by its shape on disk. A program's path is first stripped of a fixed suffix
 * and its folder name tested; only a match reaches the disk checks.
 */
#include "engine/bundle.h"

#include "host/files.h"
#include "model/layout.h"

#include <QFileInfo>

namespace korvex {
namespace {
const QString programInBundle = QStringLiteral("usr/bin/korvex-launcher");
}  // namespace

bool isLauncherBundle(const QString& bundle) {
    using host::ItemKind;
    // Each folder is asked for by itself, since a lookup of the full path would pass through a
    // linked one unnoticed.
    return host::kindOf(bundle) == ItemKind::folder &&
           host::kindOf(joinPath(bundle, QStringLiteral("AppRun"))) == ItemKind::executable &&
           host::kindOf(joinPath(bundle, QStringLiteral("usr"))) == ItemKind::folder &&
           host::kindOf(joinPath(bundle, QStringLiteral("usr/bin"))) == ItemKind::folder &&
           host::kindOf(joinPath(bundle, programInBundle)) == ItemKind::executable;
}

std::optional<QString> launcherBundleOf(const QString& executable) {
    const QString path = QFileInfo(executable).absoluteFilePath();
    const QString suffix = QLatin1Char('/') + programInBundle;
    if (!path.endsWith(suffix)) return std::nullopt;
    const QString bundle = path.left(path.size() - suffix.size());
    const QString name = QFileInfo(bundle).fileName();
    // /opt/K.app/usr/bin/korvex-launcher gives /opt/K.app; a folder named just .app, four
    // characters, is refused.
    if (!name.endsWith(QLatin1String(".app")) || name.size() <= 4 || !isLauncherBundle(bundle)) return std::nullopt;
    return bundle;
}

}  // namespace korvex
