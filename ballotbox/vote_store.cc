// The vote database: schema, votes and expiry clean-up.
#include "ballotbox/vote_store.h"

#include "common/log.h"

namespace ballotbox {
namespace {

struct TableDefinition {
  const char* name;
  const char* create;
};

constexpr TableDefinition kTables[] = {
    {"votes",
     "CREATE TABLE IF NOT EXISTS votes ( id INTEGER PRIMARY KEY AUTOINCREMENT, voter_display_name "
     "TEXT NOT NULL, "
     "selected_submission TEXT NOT NULL, submitter TEXT, submission_time INTEGER, vote_timestamp "
     "INTEGER NOT NULL, "
     "UNIQUE(voter_display_name) )"},
    {"nostr_links",
     "CREATE TABLE IF NOT EXISTS nostr_links ( id INTEGER PRIMARY KEY AUTOINCREMENT, npub_hex TEXT "
     "NOT NULL, "
     "display_name TEXT NOT NULL, linked_at INTEGER NOT NULL, UNIQUE(npub_hex), "
     "UNIQUE(display_name) )"},
    {"nostr_challenges",
     "CREATE TABLE IF NOT EXISTS nostr_challenges ( id INTEGER PRIMARY KEY AUTOINCREMENT, npub_hex "
     "TEXT NOT NULL, "
     "challenge TEXT NOT NULL, created_at INTEGER NOT NULL, expires_at INTEGER NOT NULL, used "
     "INTEGER DEFAULT 0 )"},
    {"matrix_sessions",
     "CREATE TABLE IF NOT EXISTS matrix_sessions ( id INTEGER PRIMARY KEY AUTOINCREMENT, token "
     "TEXT NOT NULL UNIQUE, "
     "user_id TEXT NOT NULL, display_name TEXT NOT NULL, created_at INTEGER NOT NULL, expires_at "
     "INTEGER NOT NULL )"},
};

}  // namespace

Result<std::unique_ptr<VoteStore>> initDB(const std::string& path) {
  auto store = std::make_unique<VoteStore>(path);
  for (const auto& table : kTables) {
    auto created =
        store->withConnection([&](sql::Connection& db) { return db.exec(table.create); });
    if (!created)
      return fail(created.error(), std::string("failed to create ") + table.name + " table");
  }
  return store;
}

Status saveVote(VoteStore& db, const Vote& vote) {
  auto saved = db.withConnection([&](sql::Connection& conn) {
    return conn.run(
        "INSERT OR REPLACE INTO votes ( voter_display_name, selected_submission, submitter, "
        "submission_time, vote_timestamp ) VALUES (?, ?, ?, ?, ?)",
        vote.VoterDisplayName, vote.SelectedSubmission, vote.Submitter, vote.SubmissionTime,
        vote.VoteTimestamp);
  });
  if (!saved) return fail(saved.error(), "failed to save vote");
  return {};
}

void cleanExpiredChallenges(VoteStore& db, int64_t now) {
  auto done = db.withConnection([&](sql::Connection& conn) {
    return conn.run("DELETE FROM nostr_challenges WHERE expires_at < ?", now);
  });
  if (!done) logging::logf("Error cleaning expired challenges: {}", done.error().message());
}

void cleanExpiredSessions(VoteStore& db, int64_t now) {
  auto done = db.withConnection([&](sql::Connection& conn) {
    return conn.run("DELETE FROM matrix_sessions WHERE expires_at < ?", now);
  });
  if (!done) logging::logf("Error cleaning expired matrix sessions: {}", done.error().message());
}

}  // namespace ballotbox
