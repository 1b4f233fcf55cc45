// What the data folder keeps between runs, read and written off the main
// thread: the record of the installed build, what an earlier check found
// damaged (kept until it is repaired) and the highest build acted on.
#pragma once

#include "engine/update_run.h"
#include "model/freshness.h"
#include "model/keys.h"
#include "model/player_settings.h"
#include "model/accepted_build.h"
#include "model/layout.h"

#include <QCoro/QCoroTask>
#include <QSet>
#include <QString>

namespace korvex {

// All three at once, with the digest of the record's bytes (a server manifest
// of the same bytes is not decoded again); what cannot be read is absent.
QCoro::Task<Records> readRecords(const DataLayout& layout);
// With signing on, the highest freshness version taken, for the next runs.
QCoro::Task<> keepFreshnessSeen(const DataLayout& layout, FreshnessSeen seen);
// The player's choices (settings.json), read and written whole.
QCoro::Task<PlayerSettings> readPlayerSettings(const DataLayout& layout);
QCoro::Task<> keepPlayerSettings(const DataLayout& layout, PlayerSettings settings);
// The newest keys document taken, kept as served, for the next runs to start from.
// (Only one walked from `builtIn`, the key this launcher was built with.)
QCoro::Task<std::optional<KeysDocument>> readKeptKeys(const DataLayout& layout, QString builtIn);
QCoro::Task<> keepKeys(const DataLayout& layout, QByteArray document, QString builtIn);
// The damaged paths; none removes the list.
QCoro::Task<> keepDamaged(const DataLayout& layout, QSet<QString> paths);
QCoro::Task<> keepAccepted(const DataLayout& layout, AcceptedBuild accepted);

}  // namespace korvex
