// How the publisher fails: a Failure whose text tells the engineer, in
// English, what went wrong and what to change.
#pragma once

#include "host/error.h"

#include <stdexcept>
#include <string>
#include <string_view>

namespace korvex::publish {

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& what);

// Text for the terminal: what came from a manifest, a remote listing or
// rclone (inside a failure's text too) with its control characters shown as
// escapes, so that none can retitle the terminal or move its cursor.
std::string printable(std::string_view text);
// "korvex-publish: TEXT" (or "korvex-publish: warning: TEXT") on standard
// error, through printable().
void sayError(std::string_view text);
void sayWarning(std::string_view text);
// An Error in an engineer's words: the path or address, and what went wrong.
std::string explain(const Error& error);
// A host service's Error, told as the publisher tells its own.
[[noreturn]] void failWith(const Error& error);

// Runs f; an Error from the host services leaves it as a Failure.
template <typename F>
auto translated(F f) -> decltype(f()) {
    try {
        return f();
    } catch (const Error& e) {
        failWith(e);
    }
}

}  // namespace korvex::publish
