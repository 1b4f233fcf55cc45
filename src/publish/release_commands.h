// The release commands of korvex-publish: push, prune, report and rollback,
// each given its own arguments (after the command's name).
#pragma once

namespace korvex::publish {

int pushCommand(int argc, char** argv);
int pruneCommand(int argc, char** argv);
int reportCommand(int argc, char** argv);
int rollbackCommand(int argc, char** argv);

// Their part of korvex-publish --help.
extern const char* releaseUsage;

}  // namespace korvex::publish
