// The release commands of korvex-publish: push, prune, report, rollback and refresh,
// each given its own arguments (after the command's name).
#pragma once

#include <QtGlobal>

#include <optional>
#include <string>

namespace korvex::publish {

int pushCommand(int argc, char** argv);
int pruneCommand(int argc, char** argv);
int reportCommand(int argc, char** argv);
int rollbackCommand(int argc, char** argv);
int refreshCommand(int argc, char** argv);
int keysCommand(int argc, char** argv);
int promoteCommand(int argc, char** argv);

// Their part of korvex-publish --help.
extern const std::string releaseUsage;
// The release command a mistyped word most likely meant (two edits at most).
std::optional<std::string> nearestCommand(const std::string& word);

// Shared by every command's argument reading: a whole number, or nothing;
// and a usage error printed with the pointer to --help (the exit code, 64).
std::optional<qint64> integer(const char* text);
int usageError(const std::string& message);

}  // namespace korvex::publish
