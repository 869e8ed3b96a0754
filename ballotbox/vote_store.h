// The vote database of a room: its schema, recording votes and clearing
// expired challenges and sessions, on the database's write queue
// (write_queue.h, whose pool of writer threads the first store starts).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ballotbox/refusal.h"
#include "ballotbox/tally.h"
#include "ballotbox/write_queue.h"
#include "common/error.h"
#include "common/sqlite.h"

namespace ballotbox {

// How a vote was cast, as its cast_with column holds it.
enum class VoteWay {
  Unknown,  // '': cast by a version that did not record it, or written by hand
  Name,     // "display_name": the display-name vote
  Nostr,    // "nostr": a signed Nostr challenge
  Matrix,   // "matrix": a Matrix session
};

// The column's word of a way ("" for Unknown), and the way of a word (any
// other word is Unknown).
std::string_view voteWayWord(VoteWay way);
VoteWay voteWayOfWord(std::string_view word);

// One voter's current vote, keyed by the voter's display name.
struct Vote {
  std::string VoterDisplayName;
  std::string SelectedSubmission;
  std::string Submitter;
  int64_t SubmissionTime = 0;
  int64_t VoteTimestamp = 0;  // always set by the server: when the vote's request was read
  VoteWay Way = VoteWay::Unknown;
};

// The handle of one room's vote database, used by all of the room's handlers
// and its clean-up task at once: its operations, each queued on the
// database's write queue (write_queue.h), and the tally they keep.
class VoteStore : public WriteQueue {
 public:
  // The descriptors a store may open beyond those open when it starts, at the
  // most: its read connections not opened yet (4); the writer's journal and
  // the directory synced with it, or, should another process switch the file
  // to WAL, a -wal for each of the five connections and their -shm (6).
  static constexpr size_t kFilesAtMost = 4 + 6;

  explicit VoteStore(std::string path) : WriteQueue(std::move(path)) {}
  // Waits for the queue's work in progress to end, before what it may touch goes.
  ~VoteStore() { waitIdle(); }

  // The count of the votes table, which the store's vote operations keep up to
  // date and refreshTally() brings back in line after other processes'
  // changes.
  const Tally& tally() const { return tally_; }

  // The operator's operations, each waiting for its end (for the task pool's
  // and the operator port's threads, never an I/O thread's).
  //
  // Rebuilds the tally from the votes table when another connection has
  // committed to the file since it was last built (PRAGMA data_version on the
  // writer connection, which its own commits do not move), so that an
  // operator's change shows. Queued behind the writes before it. Fails with
  // "failed to count votes: <cause>"; the tally then stays as it was.
  Status refreshTally();
  // Deletes challenges and sessions whose expires_at lies before `now`
  // (strictly: a row expiring at `now` stays), in writes of at most 1,000 rows
  // each, so the votes queued meanwhile go between them. Fails with SQLite's
  // message; the batches before the failure stay deleted.
  Status cleanExpiredChallenges(int64_t now);
  Status cleanExpiredSessions(int64_t now);
  // Copies the database into a new file at `target` with SQLite's online
  // backup API, on a read connection beside other reads: the writer waits
  // while the copy is made, and the copy is the database between two commits.
  // Fails with SQLite's message.
  Status backupTo(const std::string& target);
  // Whether the database takes a write now: a write transaction begun,
  // the file's user_version written back unchanged, and rolled back, queued
  // behind the writes before it. Fails with SQLite's message.
  Status checkWritable();

  // How a session check waits for the other requests of its thread's turn:
  // `afterTurn(f)` runs f on the calling thread once the work queued there has
  // run (the HTTP server's I/O threads hand the stores such a function at
  // start); without one, f runs at once. Set before the store is shared.
  using AfterTurn = std::function<void(std::move_only_function<void()>)>;
  void setAfterTurn(AfterTurn afterTurn) { afterTurn_ = std::move(afterTurn); }

  // The display name of the session stored under `digest`, valid at the time
  // `now()` gives when the query runs, or none, or the query's error, for a
  // thread that must not block (an I/O thread): `done` is called on the
  // calling thread once its turn's queued work has run (setAfterTurn) when
  // the query can run without waiting, else from the store's queue once the
  // writes in front of it are done. The checks of the store that a thread
  // receives in one turn run in one read transaction, each after the one
  // before it, so the file's lock is taken once for all of them. `now` must
  // outlive the check. (identity_rows.cc)
  void checkSession(std::string digest, const std::function<int64_t()>& now,
                    std::move_only_function<void(const Result<std::optional<std::string>>&)> done);

 private:
  friend Result<std::unique_ptr<VoteStore>> initDB(const std::string& path);
  // The statements of the vote operations (vote_rows.h), which keep the tally.
  friend struct VoteRows;

  // A session check waiting for the end of its thread's turn.
  struct PendingCheck {
    std::string digest;
    const std::function<int64_t()>* now;
    std::move_only_function<void(const Result<std::optional<std::string>>&)> done;
  };
  // Runs the calling thread's pending checks (identity_rows.cc), together
  // on one read connection when they can run there without waiting.
  void runPendingChecks();
  void runChecks(std::span<PendingCheck> checks);
  // Runs `statement` (a DELETE of at most a batch of rows, bound to `now`)
  // until a run deletes fewer rows.
  Status deleteInBatches(const char* statement, int64_t now);

  Tally tally_;
  // The writer connection's PRAGMA data_version when the tally was last built
  // from the table: it changes when another connection (another process)
  // commits. Used on the writer connection only.
  int64_t tallyDataVersion_ = -1;

  AfterTurn afterTurn_;
  // The session checks pending, by the thread that received them, in a few
  // parts, each with its lock: a thread keeps to the part of its index, so
  // the I/O threads' checks do not take turns on one lock.
  struct alignas(64) PendingChecks {
    std::mutex mtx;
    std::vector<std::pair<std::thread::id, std::vector<PendingCheck>>> byThread;  // guarded by mtx
  };
  static constexpr size_t kCheckParts = 4;
  PendingChecks& pendingChecksOfThisThread();
  PendingChecks pendingChecks_[kCheckParts];
};

// Opens the vote database at `path` and creates its four tables when missing,
// and adds the columns that a file of an older version lacks (votes.cast_with,
// nostr_links.signed_in, each with its default). Fails with "failed to create
// votes table: <cause>" and the like for each of the tables votes,
// nostr_links, nostr_challenges and matrix_sessions, and "failed to add
// <column> to <table> table: <cause>"; a file that cannot be opened or
// created shows as the failure of the first.
Result<std::unique_ptr<VoteStore>> initDB(const std::string& path);

// Records the vote, replacing any earlier vote under the same display name
// (the replaced row goes, the new one gets a new, higher id), and counts it:
// queued behind the store's writes, and `done` called with the result on the
// writer's thread. Fails with "failed to save vote: <cause>".
void saveVote(VoteStore& db, Vote vote, std::move_only_function<void(Status)> done);

// The same for a room that keeps signed votes: the vote is not recorded over a
// stored vote of the name cast another way than by display name, refused
// with SignedVoteKept (Nostr or Matrix) or UnknownVoteKept (a vote of a
// version that did not record its way). The look and the replace are one job
// of the queue, so no vote comes between them. Fails with VoteSaveFailed and
// "failed to read vote: <cause>" or "failed to save vote: <cause>".
void saveVoteKeepingSigned(VoteStore& db, Vote vote,
                           std::move_only_function<void(Refused<void>)> done);

// Deletes the vote stored under `voter`, and uncounts it, queued the same
// way; `done` gets whether there was one. Fails with "failed to withdraw
// vote: <cause>".
void withdrawVote(VoteStore& db, std::string voter,
                  std::move_only_function<void(Result<bool>)> done);

// The vote stored under `voter` (a NULL submitter reads as empty, a NULL
// submission_time as 0), or none, from the store's queue of reads (readQueued).
// Fails with "failed to read vote: <cause>".
void findVote(VoteStore& db, std::string voter,
              std::move_only_function<void(Result<std::optional<Vote>>)> done);

// Every stored vote, by id: the order in which the current votes were cast.
// Fails with "failed to read votes: <cause>".
Result<std::vector<Vote>> allVotes(VoteStore& db);

}  // namespace ballotbox
