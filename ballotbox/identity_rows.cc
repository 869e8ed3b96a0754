// The links, challenges and sessions of the vote database, and the grouping of
// the session checks that arrive together.
#include "ballotbox/identity_rows.h"

#include "ballotbox/vote_rows.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <iterator>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace ballotbox {
namespace {

// The session query on a read connection.
SessionFound sessionQuery(sql::Connection& conn, const std::string& digest, int64_t now) {
  ASSIGN_OR_RETURN(
      auto stmt,
      conn.cached("SELECT display_name FROM matrix_sessions WHERE token = ? AND expires_at > ?"));
  // The digest outlives the statement, which goes at the end of this call.
  RETURN_IF_ERROR(stmt.bindAll(sql::Borrowed{digest}, now));
  ASSIGN_OR_RETURN(auto row, stmt.step());
  if (!row) return std::nullopt;
  ASSIGN_OR_RETURN(auto name, stmt.text(0));
  return std::optional<std::string>(std::move(name));
}

// A session row: the user id that the homeserver named and the display name.
struct SessionRow {
  std::string UserID;
  std::string DisplayName;
};

// The session row under the digest, valid at `now`, or none.
Result<std::optional<SessionRow>> sessionRowQuery(sql::Connection& conn, const std::string& digest,
                                                  int64_t now) {
  ASSIGN_OR_RETURN(
      auto stmt,
      conn.cached(
          "SELECT user_id, display_name FROM matrix_sessions WHERE token = ? AND expires_at > ?"));
  RETURN_IF_ERROR(stmt.bindAll(sql::Borrowed{digest}, now));
  ASSIGN_OR_RETURN(auto row, stmt.step());
  if (!row) return std::nullopt;
  ASSIGN_OR_RETURN(auto user, stmt.text(0));
  ASSIGN_OR_RETURN(auto name, stmt.text(1));
  return std::optional<SessionRow>(SessionRow{std::move(user), std::move(name)});
}

// The check's refusal of the session's member, or none (also for no check).
std::optional<std::string> refusalOf(const MemberCheck& check, const SessionRow& session) {
  if (!check) return std::nullopt;
  return check(session.UserID, session.DisplayName);
}

// The session under the digest, valid at `now`, whose member passes the
// check: the step that the jobs acting through a session begin with.
Refused<SessionRow> actingSession(sql::Connection& conn, const std::string& digest, int64_t now,
                                  const MemberCheck& check) {
  auto session = sessionRowQuery(conn, digest, now);
  if (!session) return refuse(Reason::SessionFailed);
  if (!*session) return refuse(Reason::NoSession);
  if (auto refused = refusalOf(check, **session))
    return refuse(Reason::MemberRefused, std::move(*refused));
  return std::move(**session);
}

// One statement: under the two unique constraints SQLite's replace first
// removes the key's old link and the name's old link, then inserts.
Status storeLinkOn(sql::Connection& conn, std::string_view hex, std::string_view displayName,
                   bool signedIn, int64_t now) {
  return conn.run(
      "INSERT OR REPLACE INTO nostr_links (npub_hex, display_name, linked_at, signed_in) VALUES "
      "(?, ?, ?, ?)",
      hex, displayName, now, int64_t{signedIn ? 1 : 0});
}

// A key's link: the display name, and whether it was made signed in with
// Matrix.
struct LinkRow {
  std::string DisplayName;
  bool SignedIn = false;
};

Result<std::optional<LinkRow>> linkQuery(sql::Connection& conn, std::string_view hex) {
  ASSIGN_OR_RETURN(
      auto stmt,
      conn.cached(
          "SELECT display_name, ifnull(signed_in, 0) = 1 FROM nostr_links WHERE npub_hex = ?"));
  RETURN_IF_ERROR(stmt.bindAll(hex));
  ASSIGN_OR_RETURN(auto row, stmt.step());
  if (!row) return std::optional<LinkRow>();
  ASSIGN_OR_RETURN(auto name, stmt.text(0));
  ASSIGN_OR_RETURN(auto signedIn, stmt.integer(1));
  return std::optional<LinkRow>(LinkRow{std::move(name), signedIn != 0});
}

Result<bool> challengeQuery(sql::Connection& conn, std::string_view hex, std::string_view text,
                            int64_t now) {
  ASSIGN_OR_RETURN(
      auto stmt,
      conn.cached(
          "SELECT COUNT(*) FROM nostr_challenges WHERE npub_hex = ? AND challenge = ? AND used = 0 "
          "AND expires_at > ?"));
  RETURN_IF_ERROR(stmt.bindAll(hex, text, now));
  ASSIGN_OR_RETURN(auto row, stmt.step());
  if (!row) return false;
  ASSIGN_OR_RETURN(auto count, stmt.integer(0));
  return count > 0;
}

// The statement and the count of its changes run under one hold of the
// connection, so the count is this statement's own.
Result<bool> claimOn(sql::Connection& conn, std::string_view hex, std::string_view text) {
  RETURN_IF_ERROR(conn.run(
      "UPDATE nostr_challenges SET used = 1 WHERE npub_hex = ? AND challenge = ? AND used = 0", hex,
      text));
  return conn.changes() > 0;
}

// The key's older unused challenges beyond the newest kChallengesPerKey - 1
// go first, so that with the new one it holds kChallengesPerKey; run again
// after a lock, this finds nothing more to delete. A trim that fails leaves
// the key one more until the next challenge trims it.
Status storeChallengeOn(sql::Connection& conn, std::string_view hex, std::string_view text,
                        int64_t now, int64_t expiresAt) {
  (void)conn.run(
      "DELETE FROM nostr_challenges WHERE id IN (SELECT id FROM nostr_challenges WHERE "
      "npub_hex = ? AND used = 0 AND expires_at > ? ORDER BY id DESC LIMIT -1 OFFSET ?)",
      hex, now, kChallengesPerKey - 1);
  return conn.run(
      "INSERT INTO nostr_challenges (npub_hex, challenge, created_at, expires_at) VALUES (?, ?, "
      "?, ?)",
      hex, text, now, expiresAt);
}

}  // namespace

void issueChallenge(VoteStore& db, std::string hex, std::string text, int64_t now,
                    int64_t expiresAt, bool signedInOnly,
                    std::move_only_function<void(Refused<std::string>)> done) {
  // In the store's minor lane: the room's votes, withdrawals and sessions go
  // first, and a flood of challenges is committed a batch at a time.
  db.writeMinor(
      [hex = std::move(hex), text = std::move(text), now, expiresAt,
       signedInOnly](sql::Connection& conn) -> Refused<std::string> {
        auto link = linkQuery(conn, hex);
        if (!link) return refuse(Reason::LinkQueryFailed);
        if (!*link) return refuse(Reason::KeyNotLinked);
        if (signedInOnly && !(*link)->SignedIn) return refuse(Reason::LinkNotSignedIn);
        if (auto stored = storeChallengeOn(conn, hex, text, now, expiresAt); !stored)
          return refuse(Reason::ChallengeStoreFailed, stored.error().message());
        return std::move((*link)->DisplayName);
      },
      std::move(done),
      [](const Error& error) -> Refused<std::string> {
        return refuse(Reason::ChallengeStoreFailed, error.message());
      });
}

void claimChallenge(VoteStore& db, std::string hex, std::string text,
                    std::move_only_function<void(Result<bool>)> done) {
  db.writeQueued([hex = std::move(hex), text = std::move(text)](
                     sql::Connection& conn) { return claimOn(conn, hex, text); },
                 std::move(done));
}

namespace {

Status storeSessionOn(sql::Connection& conn, std::string_view digest, std::string_view userID,
                      std::string_view displayName, int64_t now, int64_t expiresAt) {
  return conn.run(
      "INSERT INTO matrix_sessions (token, user_id, display_name, created_at, expires_at) VALUES "
      "(?, ?, ?, ?, ?)",
      digest, userID, displayName, now, expiresAt);
}

}  // namespace

void storeSessionRow(VoteStore& db, std::string digest, std::string userID, std::string displayName,
                     int64_t now, int64_t expiresAt, std::move_only_function<void(Status)> done) {
  db.writeQueued(
      [digest = std::move(digest), userID = std::move(userID), displayName = std::move(displayName),
       now, expiresAt](sql::Connection& conn) {
        return storeSessionOn(conn, digest, userID, displayName, now, expiresAt);
      },
      std::move(done));
}

void findSessionRow(VoteStore& db, std::string digest, int64_t now,
                    std::move_only_function<void(SessionFound)> done) {
  db.readQueued([digest = std::move(digest),
                 now](sql::Connection& conn) { return sessionQuery(conn, digest, now); },
                std::move(done));
}

VoteStore::PendingChecks& VoteStore::pendingChecksOfThisThread() {
  static std::atomic<size_t> threads{0};
  thread_local const size_t index = threads++ % kCheckParts;
  return pendingChecks_[index];
}

void VoteStore::checkSession(std::string digest, const std::function<int64_t()>& now,
                             std::move_only_function<void(const SessionFound&)> done) {
  // Run once the requests read with this one have been read too.
  bool first = false;
  {
    PendingChecks& part = pendingChecksOfThisThread();
    std::lock_guard lock(part.mtx);
    const std::thread::id self = std::this_thread::get_id();
    auto it = std::find_if(part.byThread.begin(), part.byThread.end(),
                           [self](const auto& entry) { return entry.first == self; });
    if (it == part.byThread.end()) {
      part.byThread.emplace_back(self, std::vector<PendingCheck>());
      it = std::prev(part.byThread.end());
    }
    first = it->second.empty();
    it->second.push_back({std::move(digest), &now, std::move(done)});
  }
  if (!first) return;
  if (afterTurn_) return afterTurn_([this] { runPendingChecks(); });
  runPendingChecks();
}

// Runs the checks of one store on one read connection and answers them.
// Checks that arrived together run in one read transaction, so the file's
// lock is taken once for all of them; each runs after its request was read,
// as it would alone. When that cannot be done without waiting, each check
// waits in the store's queue instead.
void VoteStore::runChecks(std::span<PendingCheck> checks) {
  std::vector<SessionFound> found;
  found.reserve(checks.size());
  auto ran = tryRead([&](sql::Connection& conn) {
    found.clear();
    const bool together = checks.size() > 1 && conn.run("BEGIN").has_value();
    // The clock read once for the checks of one clock, which run at one
    // moment: every reading of it is a step on a lock that all threads share.
    const std::function<int64_t()>* clock = nullptr;
    int64_t now = 0;
    for (const auto& check : checks) {
      if (check.now != clock) now = (*(clock = check.now))();
      found.push_back(sessionQuery(conn, check.digest, now));
    }
    if (together && !conn.run("COMMIT")) (void)conn.run("ROLLBACK");
    return true;
  });
  if (ran) {
    for (size_t i = 0; i < checks.size(); ++i) checks[i].done(found[i]);
    return;
  }
  for (auto& check : checks) {
    readQueued(
        [digest = std::move(check.digest), now = check.now](sql::Connection& conn) {
          return sessionQuery(conn, digest, (*now)());
        },
        [done = std::move(check.done)](const SessionFound& result) mutable { done(result); });
  }
}

void VoteStore::runPendingChecks() {
  std::vector<PendingCheck> checks;
  {
    PendingChecks& part = pendingChecksOfThisThread();
    std::lock_guard lock(part.mtx);
    const std::thread::id self = std::this_thread::get_id();
    for (auto& entry : part.byThread) {
      if (entry.first == self) checks.swap(entry.second);
    }
  }
  if (!checks.empty()) runChecks(checks);
}

// Whether the link is made signed in: with a session under the digest, valid
// at `now`, naming `displayName` and passing the check. When the session is
// required, a link without one is refused instead.
Refused<bool> linkSignedIn(sql::Connection& conn, const std::optional<std::string>& sessionDigest,
                           std::string_view displayName, bool sessionRequired,
                           const MemberCheck& check, int64_t now) {
  auto refusedUnlessOptional = [sessionRequired](Refusal refusal) -> Refused<bool> {
    if (sessionRequired) return std::unexpected(std::move(refusal));
    return false;
  };
  if (!sessionDigest) return refusedUnlessOptional({Reason::SignInToLink});
  auto session = sessionRowQuery(conn, *sessionDigest, now);
  if (!session) return refusedUnlessOptional({Reason::SessionFailed});
  if (!*session || (*session)->DisplayName != displayName)
    return refusedUnlessOptional({Reason::SignInToLink});
  if (auto refused = refusalOf(check, **session))
    return refusedUnlessOptional({Reason::MemberRefused, std::move(*refused)});
  return true;
}

void linkKey(VoteStore& db, std::string hex, std::string displayName,
             std::optional<std::string> sessionDigest, bool sessionRequired, MemberCheck check,
             int64_t now, std::move_only_function<void(Refused<void>)> done) {
  db.writeQueued(
      [hex = std::move(hex), displayName = std::move(displayName),
       sessionDigest = std::move(sessionDigest), sessionRequired, check = std::move(check),
       now](sql::Connection& conn) -> Refused<void> {
        ASSIGN_OR_RETURN(bool signedIn, linkSignedIn(conn, sessionDigest, displayName,
                                                     sessionRequired, check, now));
        if (auto stored = storeLinkOn(conn, hex, displayName, signedIn, now); !stored)
          return refuse(Reason::LinkStoreFailed, stored.error().message());
        return {};
      },
      std::move(done));
}

void castSignedVote(VoteStore& db, std::string hex, std::string challenge, bool contentMatches,
                    bool signedInOnly, Vote vote, const std::function<int64_t()>& now,
                    std::move_only_function<void(Refused<std::string>)> done) {
  vote.Way = VoteWay::Nostr;
  // The reads and the claim, the claim the one write; then the vote.
  db.writeQueued(
      [hex, challenge, contentMatches, signedInOnly,
       &now](sql::Connection& conn) -> Refused<std::string> {
        auto link = linkQuery(conn, hex);
        if (!link) return refuse(Reason::LinkQueryFailed);
        if (!*link) return refuse(Reason::VoteKeyNotLinked);
        if (signedInOnly && !(*link)->SignedIn) return refuse(Reason::LinkNotSignedIn);
        auto valid = challengeQuery(conn, hex, challenge, now());
        if (!valid || !*valid) return refuse(Reason::ChallengeInvalid);
        if (!contentMatches) return refuse(Reason::ChallengeMismatch);
        auto claimed = claimOn(conn, hex, challenge);
        if (!claimed) return refuse(Reason::ChallengeClaimFailed, claimed.error().message());
        // Another vote claimed it first.
        if (!*claimed) return refuse(Reason::ChallengeInvalid);
        return std::move((*link)->DisplayName);
      },
      [&db, vote = std::move(vote), done = std::move(done)](Refused<std::string> claimed) mutable {
        if (!claimed) return done(std::move(claimed));
        vote.VoterDisplayName = std::move(*claimed);
        db.writeQueued(
            [&db, vote = std::move(vote)](sql::Connection& conn) -> Refused<std::string> {
              if (auto saved = VoteRows::save(db, conn, vote); !saved)
                return refuse(Reason::VoteSaveFailed, saved.error().message());
              return vote.VoterDisplayName;
            },
            std::move(done));
      });
}

void castSessionVote(VoteStore& db, std::string digest, Vote vote,
                     const std::function<int64_t()>& now, MemberCheck check,
                     std::move_only_function<void(Refused<std::string>)> done) {
  vote.Way = VoteWay::Matrix;
  db.writeQueued(
      [&db, digest = std::move(digest), vote = std::move(vote), &now,
       check = std::move(check)](sql::Connection& conn) mutable -> Refused<std::string> {
        ASSIGN_OR_RETURN(SessionRow session, actingSession(conn, digest, now(), check));
        vote.VoterDisplayName = std::move(session.DisplayName);
        if (auto saved = VoteRows::save(db, conn, vote); !saved)
          return refuse(Reason::MatrixVoteSaveFailed, saved.error().message());
        return vote.VoterDisplayName;
      },
      std::move(done));
}

void findSessionVote(VoteStore& db, std::string digest, const std::function<int64_t()>& now,
                     MemberCheck check,
                     std::move_only_function<void(Refused<std::optional<Vote>>)> done) {
  auto query = [digest = std::move(digest), &now,
                check = std::move(check)](sql::Connection& conn) -> Refused<std::optional<Vote>> {
    ASSIGN_OR_RETURN(SessionRow session, actingSession(conn, digest, now(), check));
    auto vote = VoteRows::find(conn, session.DisplayName);
    if (!vote) return refuse(Reason::MatrixVoteReadFailed, vote.error().message());
    return std::move(*vote);
  };
  if (auto found = db.tryRead(query)) return done(std::move(*found));
  db.readQueued(std::move(query), std::move(done));
}

void withdrawSessionVote(VoteStore& db, std::string digest, const std::function<int64_t()>& now,
                         MemberCheck check,
                         std::move_only_function<void(Refused<Withdrawal>)> done) {
  db.writeQueued(
      [&db, digest = std::move(digest), &now,
       check = std::move(check)](sql::Connection& conn) -> Refused<Withdrawal> {
        ASSIGN_OR_RETURN(SessionRow session, actingSession(conn, digest, now(), check));
        auto withdrawn = VoteRows::withdraw(db, conn, session.DisplayName);
        if (!withdrawn) return refuse(Reason::WithdrawFailed, withdrawn.error().message());
        return Withdrawal{std::move(session.DisplayName), *withdrawn};
      },
      std::move(done));
}

}  // namespace ballotbox
