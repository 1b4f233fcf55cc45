// What an update costs the players of each earlier build, from the manifests alone.
#include "publish/release.h"

#include "publish/failure.h"

#include "cdc/digest.h"
#include "model/patches.h"

#include "model/visible_text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstdio>

namespace korvex::publish {
namespace {

// Exact bytes below 1 MiB, one decimal from there on: 1048575 gives "1048575 B", 1572864 gives
// "1.5 MiB".
std::string size(qint64 bytes) {
    char text[64];
    if (bytes < 1024 * 1024) std::snprintf(text, sizeof text, "%lld B", static_cast<long long>(bytes));
    else std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

// A manifest's text in a column `width` characters wide: made printable, cut
// on a character's boundary, padded by characters (not bytes).
std::string column(const QString& text, qsizetype width) {
    // Made printable before measuring, so that the width applies to the text as shown.
    QString shown = visibleText(text);
    if (shown.size() > width) {
        qsizetype cut = width;
        // A cut between the two halves of a surrogate pair would leave a broken character. With
        // width 16 and a pair starting at index 15, 15 units stay and the padding adds one space.
        // The width must be at least 1 for this index to be valid.
        if (shown[cut - 1].isHighSurrogate()) --cut;
        shown.truncate(cut);
    }
    return (shown + QString(std::max<qsizetype>(width - shown.size(), 0), QLatin1Char(' '))).toStdString();
}

}  // namespace

namespace {

// What the players of `from` fetch: the objects raw, and in the smallest
// forms with the patch document for them (when the current build has one).
UpdateCost costFor(const Manifest& from, const Manifest& to, const ReadDocument& documents) {
    // Stays empty when no patch set names this build, no reader was given, or the document fails a
    // check below; the cost is then worked out without patches.
    std::optional<std::pair<PatchDocument, qint64>> patches;
    for (const PatchSet& p : to.patches) {
        if (p.from != from.build || !documents) continue;
        const std::optional<QByteArray> bytes = documents(p.h);
        // The bytes must hash to the digest the manifest names before they are decoded, so a
        // damaged or swapped document is passed over instead of distorting the figures.
        if (!bytes || CDC::sha256(CDC::asBytes(*bytes)) != p.h) continue;
        if (std::optional<PatchDocument> d = decodePatchDocument(*bytes); d && !checkPatchDocument(*d, to))
            patches.emplace(std::move(*d), p.s);
    }
    return updateCost(from, to, patches);
}

}  // namespace

// Compares the current build with each other build in the history, in the reverse of its stored
// order. Without a current manifest it fails before anything is read from it.
Report report(const History& history, const ReadDocument& documents) {
    if (!history.current) fail(PublishFault::dest, "no manifest.json there: publish or push a build first");
    Report r;
    r.build = history.current->build;
    r.version = history.current->manifest.version;
    for (auto it = history.builds.rbegin(); it != history.builds.rend(); ++it)
        if (it->build != r.build) r.from.push_back({it->build, it->manifest.version, costFor(it->manifest, history.current->manifest, documents)});
    // With no earlier manifest to compare against, the cost is that of a fresh install.
    const UpdateCost fresh = updateCost(std::nullopt, history.current->manifest);
    r.freshInstall = fresh.bytes;
    r.freshInstallWithForms = fresh.fetched;
    return r;
}

// The same report from at most one earlier manifest. When that is absent, or is the current build
// itself, the list stays empty and only the fresh install figures are filled in.
Report report(const Manifest& current, const std::optional<Manifest>& earlier, const ReadDocument& documents) {
    Report r;
    r.build = current.build;
    r.version = current.version;
    if (earlier && earlier->build != current.build) r.from.push_back({earlier->build, earlier->version, costFor(*earlier, current, documents)});
    const UpdateCost fresh = updateCost(std::nullopt, current);
    r.freshInstall = fresh.bytes;
    r.freshInstallWithForms = fresh.fetched;
    return r;
}

std::string reportTable(const Report& r) {
    std::string out = "build " + std::to_string(r.build) + " (" + visibleText(r.version).toStdString() + "), for players on:\n";
    char line[256];
    std::snprintf(line, sizeof line, "  %-10s %-16s %8s %8s %8s %14s %14s\n", "build", "version", "added", "changed", "removed",
                  "download", "with forms");
    out += line;
    for (const Report::From& f : r.from) {
        // The row is put together in two pieces around the version, because printf pads %-16s by
        // bytes and would misalign text outside ASCII. It also keeps text from the manifest out of
        // the fixed buffer, whatever its length.
        std::snprintf(line, sizeof line, "  %-10lld ", static_cast<long long>(f.build));
        out += line + column(f.version, 16);
        // This overwrites the buffer, so the first piece must already be in the output. The last
        // column adds the patch document's own bytes to what is fetched: 300 fetched with a 40
        // byte document shows "340 B".
        std::snprintf(line, sizeof line, " %8lld %8lld %8lld %14s %14s\n", static_cast<long long>(f.cost.added),
                      static_cast<long long>(f.cost.changed), static_cast<long long>(f.cost.removed), size(f.cost.bytes).c_str(),
                      size(f.cost.fetched + f.cost.documentBytes).c_str());
        out += line;
    }
    // Empty strings fill the three count columns so that the sizes stay under their headings.
    std::snprintf(line, sizeof line, "  %-10s %-16s %8s %8s %8s %14s %14s\n", "(none)", "fresh install", "", "", "",
                  size(r.freshInstall).c_str(), size(r.freshInstallWithForms).c_str());
    out += line;
    return out;
}

// Carries the table's figures as plain byte counts, unrounded, with the same sum for the forms.
// With no earlier builds "from" is an empty array, not a missing key.
std::string reportJson(const Report& r) {
    QJsonArray from;
    for (const Report::From& f : r.from)
        from.append(QJsonObject{{"build", f.build},
                                {"version", visibleText(f.version)},
                                {"added", f.cost.added},
                                {"changed", f.cost.changed},
                                {"removed", f.cost.removed},
                                {"bytes", f.cost.bytes},
                                {"bytes_with_forms", f.cost.fetched + f.cost.documentBytes}});
    const QJsonObject o{{"build", r.build},
                        {"version", visibleText(r.version)},
                        {"fresh_install_bytes", r.freshInstall},
                        {"fresh_install_bytes_with_forms", r.freshInstallWithForms},
                        {"from", from}};
    return QJsonDocument(o).toJson(QJsonDocument::Indented).toStdString();
}

}  // namespace korvex::publish
