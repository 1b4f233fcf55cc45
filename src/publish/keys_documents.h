// The studio's keys documents (model/keys.h) in OUT_DIR: made, rotated and
// shown. Private keys go to a folder of their own (never OUT_DIR, which is
// pushed to players), mode 0600, never overwritten.
#pragma once

#include "model/keys.h"

#include <QString>

#include <string>
#include <vector>

namespace korvex::publish {

enum class KeyRoleName { documents, manifest, freshness };
std::optional<KeyRoleName> roleNamed(const std::string& text);

struct KeysMade {
    KeysDocument document;
    std::vector<std::pair<std::string, QString>> privateKeys;  // what each new file holds, and where
};

// keys/1.json: a new key for each role, signed by `currentKey` (the key
// launchers were built with: version 0's) and by its own documents key.
KeysMade initKeys(const QString& outDir, const QString& privateDir, const QString& currentKey);
// keys/<N+1>.json: `role` gets a new key; signed by N's documents key (found
// among the private folder's keys, or `signKey`) and by N+1's.
KeysMade rotateKeys(const QString& outDir, const QString& privateDir, KeyRoleName role, const QString& signKey = {});
// Every keys document OUT_DIR holds, oldest first.
std::vector<KeysDocument> keysIn(const QString& outDir);
std::string keysTable(const std::vector<KeysDocument>& documents);

}  // namespace korvex::publish
