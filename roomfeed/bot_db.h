// Reading the room bot's two databases: one read publishes a fresh list of open
// suggestions, or a fresh member map and most-recent-post figure.
#pragma once

#include <string>

#include "feed/documents.h"
#include "roomfeed/room.h"

namespace roomfeed {

// Sets SQLite up for many short reads on several threads at once: without
// its memory statistics, whose one process-wide lock every allocation of
// every connection takes. Call once at start, before the first read; a call
// after SQLite is in use changes nothing.
void configureSqlite();

// One read of the suggestions database at `path` into `buffer`: the unposted
// suggestions, newest first. A statement that fails to prepare leaves the
// buffer as it was, with a log line; a row that cannot be read is left out,
// with a log line; a failure while stepping (a lock held past the busy
// time-out, a damaged file) ends the read without one, and the rows read so
// far are published. No rows publish a null list.
void loadSubmissions(const std::string& path, feed::SubmissionBuffer& buffer);

// One read of the users database at `path` into `room`: first the most recent
// post figure of the latest fetch_log row (0 when it cannot be read), then the
// member map (left as it was when the member statement fails).
void loadUsers(const std::string& path, Room& room);

}  // namespace roomfeed
