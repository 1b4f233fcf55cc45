// How the publisher fails: a PublishError whose text tells the engineer, in
// English, what went wrong and what to change, and whose fault says where.
#pragma once

#include "host/error.h"

#include <stdexcept>
#include <string>
#include <string_view>

namespace korvex::publish {

// Where a failure lies: what the engineer looks at to mend it.
enum class PublishFault {
    options,  // the command line
    bundle,   // BUNDLE_DIR: what cannot be published as it is
    outDir,   // OUT_DIR: a folder published into
    history,  // a build history entry, in OUT_DIR or at DEST
    dest,     // DEST: what a push, prune or report found there
    key,      // a signing key's file
    tool,     // rclone, which could not be run
    local,    // a local file or folder the publisher reads or writes
};

struct PublishError : std::runtime_error {
    PublishError(PublishFault fault, const std::string& what) : std::runtime_error(what), fault(fault) {}
    PublishFault fault;
};

[[noreturn]] void fail(PublishFault fault, const std::string& what);

// Text for the terminal: what came from a manifest, a remote listing or
// rclone (inside a failure's text too) with its control characters shown as
// escapes, so that none can retitle the terminal or move its cursor.
std::string printable(std::string_view text);
// "korvex-publish: TEXT" (or "korvex-publish: warning: TEXT") on standard
// error, through printable().
void sayError(std::string_view text);
void sayWarning(std::string_view text);
// "48.0 MiB"; "1 file", "2 files".
std::string mib(qint64 bytes);
std::string counted(qint64 n, const char* one, const char* many);
// An Error in an engineer's words: the path or address, and what went wrong.
std::string explain(const Error& error);
// A host service's Error (a local file's), told as the publisher tells its own.
[[noreturn]] void failWith(const Error& error);

// Runs f; an Error from the host services leaves it as a PublishError.
template <typename F>
auto translated(F f) -> decltype(f()) {
    try {
        return f();
    } catch (const Error& e) {
        failWith(e);
    }
}

}  // namespace korvex::publish
