// Releases made by the real publisher for tests: the options every test
// starts from, and the manifest a publish left.
#pragma once

#include "model/manifest.h"
#include "publish/publisher.h"

#include <QString>

namespace korvex::test {

// `folder` as build `build` into `outDir`, named `version` (the
// build's number when empty). A build already there is replaced: tests lay
// out build histories of their own.
publish::Options releaseOf(const QString& folder, const QString& outDir, qint64 build, const QString& version = {});
// Publishes and returns the manifest.json it wrote.
Manifest publishRelease(const publish::Options& o);

}  // namespace korvex::test
