// The installed copy of a file being assembled, mapped, and where its chunks
// lie in it: from the installed record's chunk list when that describes the
// copy, else from the copy's own bytes cut by the chunking rule.
#pragma once

#include "model/chunk_plan.h"
#include "host/mapped_file.h"

#include <memory>
#include <optional>

namespace korvex {

struct LocalCopy {
    std::unique_ptr<host::MappedFile> file;
    LocalIndex index;
    bool fromRecord = false;  // offsets taken from the installed record, not read from the file
};

// The copy at `relative` below the bundle (reached without links) and its
// index; nothing when there is no regular file there or it cannot be read
// (every chunk is then fetched). `recorded` is the installed record's entry
// for it, when it is trusted. Any thread.
std::shared_ptr<LocalCopy> openLocalCopy(const QString& bundle, const QString& relative,
                                         const std::optional<ManifestFile>& recorded);

// The index from the copy's own bytes; for a copy the record turned out not
// to describe. Any thread.
void indexContent(LocalCopy& local);

// Digests of the given cuts of a buffer, in their order, spread over the cores.
std::vector<QString> digestCuts(CDC::Bytes data, const std::vector<CDC::Cut>& cuts);

}  // namespace korvex
