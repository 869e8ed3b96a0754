// The vote database of a room: its schema, recording votes and clearing
// expired challenges and sessions.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "common/error.h"
#include "common/sqlite.h"

namespace ballotbox {

// One voter's current vote, keyed by the voter's display name.
struct Vote {
  std::string VoterDisplayName;
  std::string SelectedSubmission;
  std::string Submitter;
  int64_t SubmissionTime = 0;
  int64_t VoteTimestamp = 0;  // always set by the server just before saving
};

// The handle of one room's vote database, used by all of the room's handlers
// and its clean-up task at once.
//
// It holds one SQLite connection behind a lock: concurrent statements queue
// here, in the process, instead of spinning in SQLite's busy handler, so many
// voters at once never see "database is locked" from each other. Another
// process that opens the file is still met by the 5 s busy time-out. Every
// statement runs by itself in autocommit mode.
class VoteStore {
 public:
  explicit VoteStore(std::string path) : db_(std::move(path)) {}

  // Runs `f(sql::Connection&)` with the connection to itself; returns what f
  // returns. f must not call back into the store.
  template <class F>
  auto withConnection(F&& f) {
    std::lock_guard lock(mtx_);
    return f(db_);
  }

  const std::string& path() const { return db_.path(); }

 private:
  std::mutex mtx_;
  sql::Connection db_;  // guarded by mtx_
};

// Opens the vote database at `path` and creates its four tables when missing.
// Fails with "failed to create votes table: <cause>" and the like for each of
// the tables votes, nostr_links, nostr_challenges and matrix_sessions; a file
// that cannot be opened or created shows as the failure of the first.
Result<std::unique_ptr<VoteStore>> initDB(const std::string& path);

// Records the vote, replacing any earlier vote under the same display name
// (the replaced row goes, the new one gets a new, higher id).
// Fails with "failed to save vote: <cause>".
Status saveVote(VoteStore& db, const Vote& vote);

// Deletes challenges and sessions whose expires_at lies before `now` (strictly:
// a row expiring at `now` stays). Failures are logged.
void cleanExpiredChallenges(VoteStore& db, int64_t now);
void cleanExpiredSessions(VoteStore& db, int64_t now);

}  // namespace ballotbox
