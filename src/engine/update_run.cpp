#include "engine/update_run.h"

namespace korvex {

std::shared_ptr<const InstalledByDigest> UpdateRun::installedByDigest() {
    if (!installed) return nullptr;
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
