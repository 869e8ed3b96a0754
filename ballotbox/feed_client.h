// Fetching the feed documents from roomfeed over plain HTTP.
#pragma once

#include <chrono>
#include <cstddef>

#include "ballotbox/feed_mirror.h"

namespace ballotbox {

// The largest feed document taken, far above that of the largest room
// measured (a users document of 150,000 members is about 23 MB): whatever
// answers on the feed's address cannot make a fetch hold more.
inline constexpr size_t kMaxFeedDocument = size_t{256} << 20;

// A FetchFn that GETs a URL with a limit of `timeout` for the whole exchange
// (connecting, sending and reading the answer), so a roomfeed that accepts
// and never answers cannot hold a room's mirror for good. Besides the
// failures of web::Client::get, the fetch fails when the body goes on past
// `maxBytes` ("<url>: document larger than <maxBytes> bytes"), reading no
// more of it, and when the body breaks off, the time limit among the causes
// (its error names the cause: "... Operation timed out after 300
// milliseconds with 9 out of 1000 bytes received").
FetchFn feedFetcher(std::chrono::milliseconds timeout, size_t maxBytes = kMaxFeedDocument);

// The descriptors a room's fetches may hold at once, at the most: its two
// feed fetches, a socket to roomfeed each.
inline constexpr size_t kFetchFilesPerRoom = 2;

}  // namespace ballotbox
