// What ballotbox serves on the operator's port beside the metrics: each room's
// votes as CSV and the backup of every room's vote database.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ballotbox/room.h"
#include "ballotbox/vote_store.h"
#include "common/error.h"
#include "http/message.h"

namespace ballotbox {

// The votes as RFC 4180 CSV: the header row
// "voter_display_name,selected_submission,submitter,submission_time,vote_timestamp,cast_with",
// then one record per vote in the order given, every line ended by CRLF.
// cast_with is how the vote was cast: display_name, nostr, matrix, or empty
// for a vote of a version that did not record it.
// Both times are RFC 3339 UTC ("2026-12-30T01:02:03Z"); a submission_time of
// 0 (none stored) is an empty field. A field holding a comma, a double
// quote, CR or LF is quoted, its quotes doubled; nothing else is changed, so
// the file reads back to the stored texts exactly. (A text that begins with
// "=", "+", "-" or "@" stays as it is: changing it would change the vote.
// Import the file as text in a spreadsheet.)
std::string votesCsv(const std::vector<Vote>& votes);

// The handler of /<slug>/votes.csv (GET): every stored vote of the room, as
// Content-Type "text/csv; charset=utf-8"; 500 "Failed to read votes" when they
// cannot be read.
web::Handler serveVotesCsv(const Room& room);

// One backup: the directory made for it and the file names in it, one per
// room in the order given.
struct Backup {
  std::filesystem::path Directory;
  std::vector<std::string> Files;
};

// Copies every room's vote database with SQLite's online backup API into a
// new directory <dataDir>/backups/<now as YYYYMMDDTHHMMSSZ>/ (a "-2", "-3"...
// after the name when a backup of the same second is there), made with mode
// 0700 as the databases hold who voted for what. Each copy is one consistent
// moment of its database; votes wait only while it is made, never fail for
// it. The file names are those of the databases. Fails with
// "failed to make <directory>: <cause>" or "failed to back up <file>: <cause>";
// the copies made before a failure stay.
Result<Backup> backupVoteDatabases(const std::vector<const Room*>& rooms,
                                   const std::filesystem::path& dataDir, int64_t now);

// The handler of /backup (POST): 200 with {"directory","files"} (the
// directory as an absolute path), or 500 with the failure's text.
web::Handler serveBackup(std::vector<const Room*> rooms, std::filesystem::path dataDir,
                         TimeSource now);

// What stands in the way of the room now, in words; nothing when it is well:
// its vote database cannot be written, or its last good copy of the subs or
// the users document is older than `stale` or there is none yet. The
// database is tried without changing it, queued behind the votes: a write
// transaction is begun, the schema's version set to itself and the whole
// rolled back, which a read-only file, a directory where the journal cannot
// be made or a lock that another process holds past the busy time-out fails.
std::vector<std::string> roomProblems(const Room& room, std::chrono::steady_clock::duration stale);

// The handler of /health (GET): ops::healthAnswer over roomProblems of every
// room.
web::Handler serveHealth(std::vector<const Room*> rooms, std::chrono::steady_clock::duration stale);

}  // namespace ballotbox
