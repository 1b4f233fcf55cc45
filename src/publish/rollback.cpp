// An older build's content made current again under a new, higher number:
// signed launchers refuse an older number, and no object is new.
#include "publish/release.h"

#include "host/files.h"
#include "model/layout.h"
#include "publish/failure.h"
#include "publish/publisher.h"

namespace korvex::publish {

void rollback(const QString& outDir, qint64 to, qint64 build, const QString& signKey) {
    const QString entry = historyPath(outDir, to);
    if (!host::regularFileSize(entry))
        fail(PublishFault::outDir, "OUT_DIR holds no build " + std::to_string(to) + " (" + entry.toStdString() +
             "): `korvex-publish report OUT_DIR` lists the builds it holds");
    std::optional<Manifest> m = decodeManifest(translated([&] { return host::readWholeFile(entry); }));
    if (!m) fail(PublishFault::outDir, entry.toStdString() + " is not a manifest");
    const History history = readHistory(Remote(outDir));
    qint64 highest = history.current ? history.current->build : -1;
    for (const PublishedBuild& b : history.builds) highest = std::max(highest, b.build);
    if (build <= highest)
        fail(PublishFault::options, "--build " + std::to_string(build) + " is not above build " + std::to_string(highest) +
             " in OUT_DIR: a signed launcher refuses a build number it has seen; give a higher one");
    // Its patches were made for its own number: a launcher refuses them under
    // another, so they go (the compressed forms stay: no object is new).
    m->patches.clear();
    // Every object it names must still be there: the content is only renamed.
    const QString files = joinPath(outDir, ServerLayout::objects());
    for (const QString& h : History::objectsOf(*m))
        if (!host::regularFileSize(joinPath(files, h)))
            fail(PublishFault::outDir, "OUT_DIR/files lacks " + h.toStdString() + ", which build " + std::to_string(to) + " names: it cannot be made current");
    std::optional<Ed25519::PrivateKey> key;
    if (!signKey.isEmpty()) key.emplace(readPrivateKey(signKey));
    m->build = build;
    writeManifest(outDir, *m, key);
}

}  // namespace korvex::publish
