// What an update from one build to another costs a player whose install of
// the first is intact, worked out from the two manifests by the launcher's
// own rules: the files it chooses, a file moved within the build copied
// locally, one staged copy per digest, and for a chunked file only the
// chunks the installed copy's recorded chunk list lacks (a chunk the file
// repeats is fetched for each occurrence).
#pragma once

#include "model/forms.h"
#include "model/manifest.h"

#include <QHash>

#include <optional>

namespace korvex {

struct UpdateCost {
    qint64 added = 0;    // paths the new build lists and the old one does not
    qint64 changed = 0;  // paths both list, with other contents
    qint64 removed = 0;  // paths only the old build lists
    qint64 bytes = 0;    // what the player downloads: the objects, raw (a launcher that knows no forms)
    // The same in the smallest forms a launcher takes (model/forms.h), and
    // the patch document it fetches for them.
    qint64 fetched = 0;
    qint64 documentBytes = 0;
    // What `fetched` is made of, by the digest of each staged copy (its first
    // entry; a copy moved within the build or made of the installed chunks
    // alone counts 0): what the fetch's figures weigh each file by.
    QHash<QString, qint64> fetchedFor;
};

// `from` absent: a fresh install. `patches`: the document for the players of
// `from`, with its size, when the new build has one.
UpdateCost updateCost(const std::optional<Manifest>& from, const Manifest& to,
                      const std::optional<std::pair<PatchDocument, qint64>>& patches = std::nullopt);

}  // namespace korvex
