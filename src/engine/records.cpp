/*
 * Moves the small files of the data folder to and from memory for an update run. Each function
 * copies the paths it needs out of the layout, hands the blocking file work to a worker and awaits
 * it. An `Error` ends inside the worker: a reader then gives an absent or default value, a writer
 * gives up without telling its caller. The functions share no memory, only the files, so each
 * reader must accept what its matching writer leaves.
 */
#include "engine/records.h"

#include "model/freshness.h"

#include "cdc/digest.h"
#include "host/files.h"
#include "host/workers.h"
#include "model/settings.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace korvex {

QCoro::Task<Records> readRecords(const DataLayout& layout) {
    // Paths are captured by value because the lambda runs on another thread and must not lean on
    // the `layout` reference.
    auto reading = host::onWorker([record = layout.installedPath(), acceptedPath = layout.acceptedPath(),
                                   damagedPath = layout.damagedPath(), seenPath = layout.freshnessSeenPath()] {
        Records r;
        // Each item has its own try, so one unreadable file leaves the others to be filled in.
        try {
            if (host::kindOf(seenPath) == host::ItemKind::file)
                if (const auto seen = decodeFreshnessSeen(host::readWholeFile(seenPath))) {
                    r.freshnessSeen = seen->version;
                    // Empty keys stand for the built-in ones: `keepTrust` stores them so and
                    // compares them so.
                    r.freshnessSeenKeys = seen->keys;
                    r.freshnessSeenChannel = seen->channel;
                }
        } catch (const Error&) {
        }
        host::clearInterruptedWrite(record);  // a temporary copy a cut-short write left
        try {
            r.accepted = decodeAccepted(host::readWholeFile(acceptedPath));
        } catch (const Error&) {
        }
        try {
            const QByteArray bytes = host::readWholeFile(record);
            r.installed = decodeManifest(bytes);
            // Set only beside a manifest that decoded, so a digest is not kept for bytes that gave
            // no build.
            if (r.installed) r.recordDigest = CDC::sha256(CDC::asBytes(bytes));
        } catch (...) {
        }
        // Files a check found damaged, kept across runs until they are repaired.
        try {
            // Malformed JSON yields an empty array, and entries that are not contained paths are
            // dropped: `["a/b", 5]` gives at most `a/b`.
            if (host::kindOf(damagedPath) != host::ItemKind::none)
                for (const QJsonValue& v : QJsonDocument::fromJson(host::readWholeFile(damagedPath)).array())
                    if (v.isString() && isContainedPath(v.toString())) r.distrusted.insert(v.toString());
        } catch (const Error&) {
        }
        return r;
    });
    co_return co_await reading;
}

// Overwrites whatever was kept; `keepTrust` decides when. With 7 kept under the same keys and
// channel, 8 is written and 7 is not, while other keys or another channel replace it at any
// version.
QCoro::Task<> keepFreshnessSeen(const DataLayout& layout, FreshnessSeen seen) {
    auto keeping = host::onWorker([path = layout.freshnessSeenPath(), seen] {
        try {
            host::writeFileAtomically(path, encodeFreshnessSeen(seen));
        } catch (const Error&) {
            // Not kept: a replay below it is then refused only by the builds' floor.
        }
    });
    co_await keeping;
}

QCoro::Task<PlayerSettings> readPlayerSettings(const DataLayout& layout) {
    auto reading = host::onWorker([path = layout.settingsPath()] {
        try {
            if (host::kindOf(path) == host::ItemKind::file) return decodePlayerSettings(host::readWholeFile(path));
        } catch (const Error&) {
        }
        return PlayerSettings{};
    });
    co_return co_await reading;
}

QCoro::Task<> keepPlayerSettings(const DataLayout& layout, PlayerSettings settings) {
    auto keeping = host::onWorker([root = layout.root, path = layout.settingsPath(), settings] {
        try {
            // Makes the folder itself, so keeping a choice does not depend on a run having made
            // it.
            host::createFolder(root);
            host::writeFileAtomically(path, encodePlayerSettings(settings));
        } catch (const Error&) {
            // Not kept: the choice holds for this session.
        }
    });
    co_await keeping;
}

QCoro::Task<std::optional<KeysDocument>> readKeptKeys(const DataLayout& layout, QString builtIn) {
    auto reading = host::onWorker([path = layout.keysPath(), from = layout.keysFromPath(), builtIn]() -> std::optional<KeysDocument> {
        try {
            // The document counts only beside a matching key text, compared exactly, case
            // included. Otherwise `channelAndKeys` starts from the built-in keys.
            if (host::kindOf(path) == host::ItemKind::file && host::kindOf(from) == host::ItemKind::file &&
                QString::fromLatin1(host::readWholeFile(from)) == builtIn)
                return decodeKeys(host::readWholeFile(path));
        } catch (const Error&) {
        }
        return std::nullopt;
    });
    co_return co_await reading;
}

QCoro::Task<> keepKeys(const DataLayout& layout, QByteArray document, QString builtIn) {
    auto keeping = host::onWorker([path = layout.keysPath(), from = layout.keysFromPath(), document, builtIn] {
        try {
            host::writeFileAtomically(from, builtIn.toLatin1());
            host::writeFileAtomically(path, document);
        } catch (const Error&) {
            // Not kept: the next run walks from the older document again.
        }
    });
    co_await keeping;
}

QCoro::Task<> keepDamaged(const DataLayout& layout, QSet<QString> paths) {
    auto keeping = host::onWorker([path = layout.damagedPath(), paths] {
        try {
            // `readRecords` takes a missing file as nothing damaged, so an empty set needs no
            // file.
            if (paths.isEmpty()) {
                host::removeEntryQuietly(path);
                return;
            }
            // The list replaces the old one, so callers pass the full set: `verifyFirst` adds its
            // findings to the earlier ones first.
            QJsonArray list;
            for (const QString& p : paths) list.append(p);
            host::writeFileAtomically(path, QJsonDocument(list).toJson(QJsonDocument::Compact));
        } catch (const Error&) {
        }
    });
    co_await keeping;
}

QCoro::Task<> keepAccepted(const DataLayout& layout, AcceptedBuild accepted) {
    // Encoded while the lambda is made, so the worker holds only finished bytes.
    auto keeping = host::onWorker([path = layout.acceptedPath(), bytes = encodeAccepted(accepted)] {
        try {
            host::writeFileAtomically(path, bytes);
        } catch (const Error&) {
        }
    });
    co_await keeping;
}

}  // namespace korvex
