// What ballotbox serves on the operator's port beside the metrics: each room's
// votes as CSV and the backup of every room's vote database.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ballotbox/room.h"
#include "ballotbox/vote_store.h"
#include "common/error.h"
#include "http/message.h"
#include "ops/health.h"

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
// after the name when a backup of the same second is there, one past the
// highest there), made with mode
// 0700 as the databases hold who voted for what. Each copy is one consistent
// moment of its database; votes wait only while it is made, never fail for
// it. The file names are those of the databases. Fails with
// "failed to make <directory>: <cause>" or "failed to back up <file>: <cause>";
// the copies made before a failure stay.
Result<Backup> backupVoteDatabases(const std::vector<const Room*>& rooms,
                                   const std::filesystem::path& dataDir, int64_t now);

// The bytes that this user may still write on the file system of `dir`
// (statvfs: the blocks free to unprivileged users); fails with
// "cannot read the free space of <dir>: <cause>".
using FreeSpaceSource = std::function<Result<uint64_t>(const std::filesystem::path& dir)>;
Result<uint64_t> freeSpace(const std::filesystem::path& dir);

// Whether `name` is one backupVoteDatabases gives its directories:
// YYYYMMDDTHHMMSSZ, or that and "-2", "-3"...
bool isBackupName(std::string_view name);

// Removes the backup directories in `backups` (the data directory's
// "backups") but the newest `keep` by name, and never the one named `made`,
// which counts among them. Only what backupVoteDatabases made is touched: a
// directory of its naming (a link of that name is not one, and is never
// followed), the database copies in it ("votes_*.db", with a "-journal" a
// copy broken off left), then the directory itself; a directory that holds
// anything else is left whole. Gives the directories removed, oldest first;
// what could not be removed is logged.
std::vector<std::string> pruneBackups(const std::filesystem::path& backups, size_t keep,
                                      std::string_view made);

// The bounds of /backup.
struct BackupLimits {
  size_t Keep = 7;  // backup directories kept, the newest; at least 1
  FreeSpaceSource FreeSpace = freeSpace;
};

// The last backup's outcome, for the metrics: written by /backup, read by
// any thread.
struct BackupRecord {
  // Unix seconds of the newest backup that succeeded; 0: none known.
  std::atomic<int64_t> LastSuccess{0};
  // Whether the last backup tried succeeded; before the first try, whether
  // there is one (LastSuccess is not 0).
  std::atomic<bool> LastSucceeded{false};
};

// The record as it stands before this process tries a backup: the newest
// backup in <dataDir>/backups by name (isBackupName), its time the one its
// name gives; none when the directory holds none or cannot be read.
void findLastBackup(const std::filesystem::path& dataDir, BackupRecord& record);

// The handler of /backup (POST): one backup at a time, made only when the
// file system of the backups directory would still have twice the vote
// databases' size free after it, then the directories past the newest
// `limits.Keep` removed (pruneBackups). 200 with {"directory","files"} (the
// directory as an absolute path); 409 "A backup is being made: try again when
// it is done" while another runs; 507 "Not enough free space for a backup:
// ..." with the figures; or 500 with the failure's text. Each 200, 507 and
// 500 is noted in `record` when one is given (it outlives the handler).
web::Handler serveBackup(std::vector<const Room*> rooms, std::filesystem::path dataDir,
                         TimeSource now, BackupLimits limits = {}, BackupRecord* record = nullptr);

// What stands in the way of the room now, in words; nothing when it is well:
// its vote database cannot be written, or its last good copy of the subs or
// the users document is older than `stale` or there is none yet. The
// database is tried without changing it, queued behind the votes: a write
// transaction is begun, the schema's version set to itself and the whole
// rolled back, which a read-only file, a directory where the journal cannot
// be made or a lock that another process holds past the busy time-out fails.
std::vector<std::string> roomProblems(const Room& room, std::chrono::steady_clock::duration stale);

// The rooms served now and the room files that failed, as /health sees them.
struct HealthRooms {
  std::vector<std::shared_ptr<const Room>> Rooms;
  std::vector<ops::FailedFile> Failed;
};

// The handler of /health (GET): ops::healthAnswer over roomProblems of every
// room that `rooms` gives at the request, with the files that failed.
web::Handler serveHealth(std::function<HealthRooms()> rooms,
                         std::chrono::steady_clock::duration stale);

}  // namespace ballotbox
