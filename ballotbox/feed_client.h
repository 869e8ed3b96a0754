// Fetching the feed documents from roomfeed over plain HTTP.
#pragma once

#include <chrono>

#include "ballotbox/feed_mirror.h"

namespace ballotbox {

// A FetchFn that GETs a URL with a limit of `timeout` for the whole exchange
// (connecting, sending and reading the answer), so a roomfeed that accepts
// and never answers cannot hold a room's mirror for good.
FetchFn feedFetcher(std::chrono::milliseconds timeout);

}  // namespace ballotbox
