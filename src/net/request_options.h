// The options every request is made with, set on its libcurl handle: where
// it goes and how (redirects, HTTP version, proxy), what it sends (Range,
// headers, a POST, credentials) and what it trusts. The callbacks are the
// driver's own and set by it.
#pragma once

#include "net/running.h"

namespace korvex::net {

class Trust;

// `bufferSize`: libcurl's piece size, 0 for its own (a low speed cap asks
// for small pieces, each let through whole or not at all).
void setRequestOptions(Running& r, const Trust* trust, long bufferSize);

}  // namespace korvex::net
