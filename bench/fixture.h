// Benchmark data: the room bot's two databases and data directories with room
// configurations, filled with plausible rows in bulk.
#pragma once

#include <filesystem>
#include <string>

#include "common/error.h"

namespace bench {

// The display name of member `i` (1-based): mostly "Member <i>", every tenth
// "Zoë <i>" and every fiftieth "Tom & Jerry <i>", so the users document holds
// non-ASCII text and escapes as real rooms do.
std::string memberDisplayName(int i);

// Writes a users database at `path` (replacing any file there): table `users`
// with `members` rows ("@member<i>:matrix.org", memberDisplayName(i)), their
// post counts scattered so the query order differs from the key order, and
// a `fetch_log` of three rows. Fails with SQLite's message.
Status makeUsersDb(const std::filesystem::path& path, int members);

// Writes a suggestions database at `path` (replacing any file there) with
// `open` unposted suggestions and as many posted ones.
Status makeSuggestionsDb(const std::filesystem::path& path, int open);

// Makes a data directory at `dir` with `rooms` rooms: configs/room<k>.yaml
// (room id "!bench<k>:matrix.org", vote_path "room<k>") and each room's two bot
// databases; plus the working directories roomfeed/ and ballotbox/. Existing
// vote databases are removed so each run starts from an empty vote record.
Status makeDataDir(const std::filesystem::path& dir, int rooms, int members, int suggestions);

}  // namespace bench
