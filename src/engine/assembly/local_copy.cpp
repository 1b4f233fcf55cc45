/*
 * Maps the installed copy and indexes its chunks. A record's chunk list is taken without testing
 * the bytes against it, which spares a full read. If it was wrong, that shows only in
 * assembleChunked's whole-file check, which then calls indexContent and assembles again.
 */
#include "engine/assembly/local_copy.h"

#include "host/beneath.h"
#include "host/files.h"
#include "host/workers.h"

#include <fcntl.h>

namespace korvex {

std::vector<QString> digestCuts(CDC::Bytes data, const std::vector<CDC::Cut>& cuts) {
    std::vector<QString> digests(cuts.size());
    host::forEachOnCores(cuts.size(), [&](std::size_t i) {
        // Each call writes only its own slot of a vector sized beforehand, so order holds without
        // a lock.
        digests[i] = CDC::sha256(data.subspan(static_cast<std::size_t>(cuts[i].offset), static_cast<std::size_t>(cuts[i].length)));
    });
    return digests;
}

void indexContent(LocalCopy& local) {
    const std::vector<CDC::Cut> cuts = CDC::chunks(local.file->bytes());
    local.index = indexFromDigests(cuts, digestCuts(local.file->bytes(), cuts));
    // Bounds assembleChunked's loop: a second mismatch finds this false and throws instead of
    // indexing again.
    local.fromRecord = false;
}

std::shared_ptr<LocalCopy> openLocalCopy(const QString& bundle, const QString& relative,
                                         const std::optional<ManifestFile>& recorded) {
    if (bundle.isEmpty() || relative.isEmpty()) return nullptr;
    const host::Beneath below(bundle);
    // O_NONBLOCK keeps a FIFO at this path from blocking the open until a writer comes.
    host::FileDescriptor fd(below.tryOpen(relative, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (!fd.isOpen()) return nullptr;
    auto local = std::make_shared<LocalCopy>();
    try {
        local->file = std::make_unique<host::MappedFile>(std::move(fd), below.pathOf(relative));
    } catch (const Error&) {
        return nullptr;  // unreadable, or not a regular file: every chunk is fetched
    }
    if (recorded)
        if (auto index = indexFromRecord(*recorded, static_cast<qint64>(local->file->bytes().size()))) {
            local->index = std::move(*index);
            local->fromRecord = true;
            return local;
        }
    indexContent(*local);
    return local;
}

}  // namespace korvex
