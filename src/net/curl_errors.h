// A transfer libcurl ended with an error, told as a typed failure
// (net/failure.h): what kind, naming the server, or the proxy when it was the
// proxy that failed; the TLS library's and libcurl's words kept for a log.
#pragma once

#include "model/limits.h"
#include "host/error.h"
#include "net/running.h"

#include <curl/curl.h>

namespace korvex::net {

class Trust;

// Redirects followed for one request; past them it fails (model/limits.h).
inline constexpr long maxRedirects = Limits::redirectsAtMost;

// `verify`: the TLS verification's result; `trust`: the authorities named
// beyond the system's (a file there that could not be read is the cause to name).
Error errorFor(const Running& r, CURLcode code, long verify, const Trust* trust);

}  // namespace korvex::net
