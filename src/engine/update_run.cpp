/*
 * Resolves where a run's bundles, staging area and objects lie, preferring folders held open over
 * the data folder's layout, and caches the digest index.
 */
#include "engine/update_run.h"

namespace korvex {

QString UpdateRun::bundleDir(const QString& app) const {
    if (const auto it = linkedBundles.constFind(app); it != linkedBundles.constEnd()) return (*it)->path();
    return joinPath(gameDir(), app);
}

QString UpdateRun::stagingDir() const {
    return workArea ? joinPath(workArea->path(), QStringLiteral("staging")) : layout.stagingDir();
}

ObjectStore UpdateRun::store() const {
    return ObjectStore(workArea ? joinPath(workArea->path(), QStringLiteral("objects")) : layout.objectsDir());
}

std::shared_ptr<const InstalledByDigest> UpdateRun::installedByDigest() {
    if (!installed) return nullptr;
    // The kept list shares its buffer with the record's, so a replaced or edited list no longer
    // matches and the index is rebuilt; keeping it also stops that buffer's address being reused.
    if (!byDigest_ || !byDigestOf_.isSharedWith(installed->files)) {
        auto index = std::make_shared<InstalledByDigest>();
        index->reserve(installed->files.size());
        for (const ManifestFile& f : installed->files) index->insert(f.h, f.p);
        byDigest_ = std::move(index);
        byDigestOf_ = installed->files;
    }
    return byDigest_;
}

}  // namespace korvex
