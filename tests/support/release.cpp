/*
 * Fills in publisher options with test defaults, then publishes and reads the resulting manifest
 * back from the output folder.
 */
#include "support/release.h"

#include "model/layout.h"

#include "support/helpers.h"

namespace korvex::test {

publish::Options releaseOf(const QString& folder, const QString& outDir, qint64 build, const QString& version) {
    publish::Options o;
    o.bundleDir = folder;
    o.outDir = outDir;
    o.version = version.isEmpty() ? QString::number(build) : version;
    o.build = build;
    o.replaceBuild = true;
    return o;
}

Manifest publishRelease(const publish::Options& o) {
    publish::publish(o);
    // The dereference requires that the publish left a manifest that decodes.
    return *decodeManifest(readFile(o.outDir + "/" + ServerLayout::manifest(o.channel)));  // the channel's
}

}  // namespace korvex::test
