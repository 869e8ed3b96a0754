// Tests of the vote database against real SQLite files.
#include "ballotbox/vote_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ballotbox/identity_rows.h"
#include "ballotbox/testing/wait_for.h"
#include "common/log.h"
#include "common/testing/temp_dir.h"
#include "tests/process.h"

namespace {

namespace fs = std::filesystem;
using ballotbox::Vote;

class VoteStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    logging::setSinkForTesting([this](std::string_view l) { logs_.emplace_back(l); });
  }
  void TearDown() override {
    logging::setSinkForTesting(nullptr);
    fs::permissions(dir_, fs::perms::owner_all);  // so the directory can be removed
  }
  std::unique_ptr<ballotbox::VoteStore> open() {
    auto db = ballotbox::initDB((dir_ / "votes_x.db").string());
    EXPECT_TRUE(db) << db.error().message();
    return std::move(*db);
  }
  // Rows of `votes` as "id|name|selection|submitter|time|stamp", by id.
  std::vector<std::string> votes(ballotbox::VoteStore& db) {
    std::vector<std::string> rows;
    ballotbox::waitFor(db, [&](sql::Connection& c) {
      auto stmt = c.prepare(
          "SELECT id, voter_display_name, selected_submission, submitter, submission_time, "
          "vote_timestamp "
          "FROM votes ORDER BY id");
      EXPECT_TRUE(stmt);
      while (stmt->step().value_or(false)) {
        std::string row;
        for (int i = 0; i < 6; ++i) row += (i ? "|" : "") + stmt->text(i).value_or("NULL");
        rows.push_back(row);
      }
    });
    return rows;
  }
  int64_t count(ballotbox::VoteStore& db, const char* table) {
    return ballotbox::waitFor(db, [&](sql::Connection& c) {
      auto stmt = c.prepare(std::string("SELECT COUNT(*) FROM ") + table);
      EXPECT_TRUE(stmt->step().value_or(false));
      return stmt->integer(0).value_or(-1);
    });
  }

  testutil::TempDir temp_{"vote_store_test"};
  const fs::path dir_ = temp_.path();
  std::vector<std::string> logs_;
};

TEST_F(VoteStoreTest, CreatesFourTablesAndKeepsAnExistingFile) {
  auto db = open();
  ASSERT_TRUE(ballotbox::waitFor(ballotbox::saveVote, *db,
                                 ballotbox::Vote{"Ana", "Arrival", "Bo", 5, 100}));
  db.reset();
  auto again = open();  // a restart: tables and rows stay
  EXPECT_EQ(votes(*again), (std::vector<std::string>{"1|Ana|Arrival|Bo|5|100"}));
  for (const char* table : {"nostr_links", "nostr_challenges", "matrix_sessions"}) {
    EXPECT_EQ(count(*again, table), 0) << table;
  }
}

// A missing file is made whole with its tables before it gets its name; an
// existing empty file gets them from the statements run on it. Both hold the
// same schema, pass SQLite's check, take votes, and nothing else is left in the
// directory.
TEST_F(VoteStoreTest, FreshFileHoldsTheSchemaTheStatementsMake) {
  const fs::path fresh = dir_ / "votes_fresh.db";
  const fs::path empty = dir_ / "votes_empty.db";
  { std::ofstream touch(empty); }
  auto schema = [](ballotbox::VoteStore& db) {
    std::vector<std::string> rows;
    ballotbox::waitFor(db, [&](sql::Connection& c) {
      auto stmt = c.prepare("SELECT type, name, tbl_name, rootpage, sql FROM sqlite_master");
      ASSERT_TRUE(stmt);
      while (stmt->step().value_or(false)) {
        std::string row;
        for (int i = 0; i < 5; ++i) row += "|" + stmt->text(i).value_or("NULL");
        rows.push_back(row);
      }
      auto check = c.prepare("PRAGMA integrity_check");
      ASSERT_TRUE(check && check->step().value_or(false));
      EXPECT_EQ(check->text(0).value_or(""), "ok");
    });
    return rows;
  };
  std::vector<std::string> schemas[2];
  int i = 0;
  for (const fs::path& path : {fresh, empty}) {
    auto db = ballotbox::initDB(path.string());
    ASSERT_TRUE(db) << db.error().message();
    schemas[i++] = schema(**db);
    ASSERT_TRUE(ballotbox::waitFor(ballotbox::saveVote, **db,
                                   ballotbox::Vote{"Ana", "Arrival", "Bo", 5, 100}));
    EXPECT_EQ(votes(**db), (std::vector<std::string>{"1|Ana|Arrival|Bo|5|100"}));
  }
  EXPECT_EQ(schemas[0].size(), 9u);  // four tables, sqlite_sequence, four unique indexes
  EXPECT_EQ(schemas[0], schemas[1]);
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"votes_empty.db", "votes_fresh.db"}));
}

// A file of the earlier schema, made by its CREATE TABLE statements, gains
// votes.cast_with and nostr_links.signed_in when opened: its rows read as
// cast in an unknown way and linked without a session, new votes record how
// they were cast, it opens again unchanged, and sqlite3 reads it, the old
// columns where they were.
TEST_F(VoteStoreTest, FileOfTheEarlierSchemaGainsTheNewColumnsWithTheirDefaults) {
  const fs::path path = dir_ / "votes_x.db";
  {
    sql::Connection old(path.string());
    for (
        const char* statement :
        {"CREATE TABLE votes ( id INTEGER PRIMARY KEY AUTOINCREMENT, voter_display_name TEXT NOT "
         "NULL, selected_submission TEXT NOT NULL, submitter TEXT, submission_time INTEGER, "
         "vote_timestamp INTEGER NOT NULL, UNIQUE(voter_display_name) )",
         "CREATE TABLE nostr_links ( id INTEGER PRIMARY KEY AUTOINCREMENT, npub_hex TEXT NOT NULL, "
         "display_name TEXT NOT NULL, linked_at INTEGER NOT NULL, UNIQUE(npub_hex), "
         "UNIQUE(display_name) )",
         "CREATE TABLE nostr_challenges ( id INTEGER PRIMARY KEY AUTOINCREMENT, npub_hex TEXT NOT "
         "NULL, challenge TEXT NOT NULL, created_at INTEGER NOT NULL, expires_at INTEGER NOT NULL, "
         "used INTEGER DEFAULT 0 )",
         "CREATE TABLE matrix_sessions ( id INTEGER PRIMARY KEY AUTOINCREMENT, token TEXT NOT NULL "
         "UNIQUE, user_id TEXT NOT NULL, display_name TEXT NOT NULL, created_at INTEGER NOT NULL, "
         "expires_at INTEGER NOT NULL )",
         "INSERT INTO votes (voter_display_name, selected_submission, submitter, submission_time, "
         "vote_timestamp) VALUES ('Ana', 'Arrival', 'Bo', 5, 100)",
         "INSERT INTO nostr_links (npub_hex, display_name, linked_at) VALUES ('ab', 'Ana', 90)"}) {
      ASSERT_TRUE(old.exec(statement)) << statement;
    }
  }
  for (int opening = 0; opening < 2; ++opening) {
    auto db = open();
    ASSERT_TRUE(db);
    auto stored = ballotbox::waitFor(ballotbox::findVote, *db, "Ana");
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->Way, ballotbox::VoteWay::Unknown);
    EXPECT_EQ((*stored)->SelectedSubmission, "Arrival");
    if (opening == 0) {
      Vote bo{"Bo Smith", "Moon", "", 0, 101};
      bo.Way = ballotbox::VoteWay::Nostr;
      ASSERT_TRUE(ballotbox::waitFor(ballotbox::saveVote, *db, bo));
    }
    auto all = ballotbox::allVotes(*db);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[1].Way, ballotbox::VoteWay::Nostr);
  }

  // What another program sees: the columns in their old places, the new ones
  // last, the defaults in the old rows.
  auto sqlite3 = [&](const std::string& query) {
    e2e::Process p("/usr/bin/sqlite3", dir_ / "sqlite3", {path.string(), query});
    EXPECT_EQ(p.waitExit(std::chrono::seconds(10)), 0) << query;
    return p.output();
  };
  if (!fs::exists("/usr/bin/sqlite3")) GTEST_SKIP() << "no sqlite3 program";
  EXPECT_EQ(sqlite3("SELECT * FROM votes ORDER BY id"),
            "1|Ana|Arrival|Bo|5|100|\n2|Bo Smith|Moon||0|101|nostr\n");
  EXPECT_EQ(sqlite3("SELECT * FROM nostr_links"), "1|ab|Ana|90|0\n");
  EXPECT_EQ(sqlite3("PRAGMA integrity_check"), "ok\n");
  // An older copy's own statements, naming its columns, still write the file.
  EXPECT_EQ(sqlite3("INSERT OR REPLACE INTO votes (voter_display_name, selected_submission, "
                    "submitter, submission_time, vote_timestamp) VALUES ('Ana', 'Moon', '', 0, "
                    "102); SELECT voter_display_name, cast_with FROM votes WHERE id = 3"),
            "Ana|\n");
}

// A file that is there but no database is neither replaced nor changed: the
// first statement meets it.
TEST_F(VoteStoreTest, FileThatIsNoDatabaseIsLeftAsItIs) {
  const fs::path path = dir_ / "votes_x.db";
  const std::string text(200, 'x');
  { std::ofstream(path) << text; }
  auto db = ballotbox::initDB(path.string());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "failed to create votes table: file is not a database");
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
}

TEST_F(VoteStoreTest, SecondVoteReplacesWithHigherIdAndCaseCounts) {
  auto db = open();
  ASSERT_TRUE(ballotbox::waitFor(ballotbox::saveVote, *db,
                                 ballotbox::Vote{"Ana", "Arrival", "Bo", 5, 100}));
  ASSERT_TRUE(
      ballotbox::waitFor(ballotbox::saveVote, *db, ballotbox::Vote{"ana", "Moon", "", 0, 101}));
  ASSERT_TRUE(ballotbox::waitFor(ballotbox::saveVote, *db,
                                 ballotbox::Vote{"Ana", "Metropolis", "Cy", 7, 102}));
  EXPECT_EQ(votes(*db),
            (std::vector<std::string>{"2|ana|Moon||0|101", "3|Ana|Metropolis|Cy|7|102"}));
}

TEST_F(VoteStoreTest, UnwritableDirectoryFailsAtTheVotesTable) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into any directory";
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  auto db = ballotbox::initDB((dir_ / "votes_x.db").string());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "failed to create votes table: unable to open database file");
}

TEST_F(VoteStoreTest, MissingDirectoryFailsAtTheVotesTable) {
  auto db = ballotbox::initDB((dir_ / "missing" / "votes_x.db").string());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "failed to create votes table: unable to open database file");
}

TEST_F(VoteStoreTest, CleanupIsStrict) {
  auto db = open();
  ballotbox::waitFor(*db, [](sql::Connection& c) {
    for (int64_t expires : {99, 100, 101}) {
      EXPECT_TRUE(
          c.run("INSERT INTO nostr_challenges (npub_hex, challenge, created_at, expires_at) VALUES "
                "(?, ?, ?, ?)",
                "k", "c", expires - 300, expires));
      EXPECT_TRUE(c.run(
          "INSERT INTO matrix_sessions (token, user_id, display_name, created_at, expires_at) "
          "VALUES (?, ?, ?, ?, ?)",
          "t" + std::to_string(expires), "@a:x", "Ana", expires - 86400, expires));
    }
    return 0;
  });
  EXPECT_TRUE(db->cleanExpiredChallenges(100));
  EXPECT_TRUE(db->cleanExpiredSessions(100));
  EXPECT_EQ(count(*db, "nostr_challenges"), 2);  // the row expiring at 100 survives this run
  EXPECT_EQ(count(*db, "matrix_sessions"), 2);
  EXPECT_TRUE(db->cleanExpiredChallenges(101));
  EXPECT_EQ(count(*db, "nostr_challenges"), 1);
  EXPECT_TRUE(logs_.empty());
}

TEST_F(VoteStoreTest, CleanupDeletesAFloodInBatchesAndKeepsTheRest) {
  auto db = open();
  ballotbox::waitFor(*db, [](sql::Connection& c) {
    EXPECT_TRUE(
        c.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500) "
               "INSERT INTO nostr_challenges (npub_hex, challenge, created_at, expires_at) "
               "SELECT 'k', 'c', 0, CASE WHEN i % 500 = 0 THEN 200 ELSE 50 END FROM n"));
    EXPECT_TRUE(
        c.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
               "INSERT INTO matrix_sessions (token, user_id, display_name, created_at, expires_at) "
               "SELECT 't' || i, '@a:x', 'Ana', 0, 50 FROM n"));
    return 0;
  });
  EXPECT_TRUE(db->cleanExpiredChallenges(100));
  EXPECT_TRUE(db->cleanExpiredSessions(100));
  EXPECT_EQ(count(*db, "nostr_challenges"), 5);  // the unexpired ones
  EXPECT_EQ(count(*db, "matrix_sessions"), 0);   // exactly one batch's worth
  EXPECT_TRUE(logs_.empty());
}

TEST_F(VoteStoreTest, CleanupFailureIsReported) {
  auto db = open();
  ballotbox::waitFor(*db, [](sql::Connection& c) { return c.exec("DROP TABLE matrix_sessions"); });
  auto cleaned = db->cleanExpiredSessions(1);
  ASSERT_FALSE(cleaned);
  EXPECT_EQ(cleaned.error().message(), "no such table: matrix_sessions");
}

TEST_F(VoteStoreTest, ConcurrentVotersQueueWithoutLockErrors) {
  auto db = open();
  std::vector<std::thread> voters;
  std::atomic<int> failures{0};
  for (int i = 0; i < 64; ++i) {
    voters.emplace_back([&, i] {
      for (int j = 0; j < 20; ++j) {
        if (!ballotbox::waitFor(ballotbox::saveVote, *db,
                                ballotbox::Vote{"Voter" + std::to_string(i % 8),
                                                "T" + std::to_string(j), "", 0, j})) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : voters) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(count(*db, "votes"), 8);
}

// Writes run on the pool's own threads, which carry a name of their own, so
// that tools (and the vote benchmark) find the commits' thread; the caller's
// thread keeps its name.
TEST_F(VoteStoreTest, WritesRunOnTheNamedWriterThread) {
  auto db = open();
  auto threadName = [] {
    std::ifstream comm("/proc/thread-self/comm");
    std::string name;
    std::getline(comm, name);
    return name;
  };
  const std::string caller = threadName();
  EXPECT_EQ(ballotbox::waitFor(*db, [&](sql::Connection&) { return threadName(); }), "vote writer");
  EXPECT_EQ(threadName(), caller);
  EXPECT_NE(caller, "vote writer");
}

// Reads on the read connections and writes through the queue, many of each at
// once on two rooms' databases: no statement fails on the other side's file
// lock, every write is there for a read that starts after it returned, and a
// write job's statements see their own changes.
TEST_F(VoteStoreTest, ReadsAndQueuedWritesRunTogetherWithoutLockErrors) {
  std::unique_ptr<ballotbox::VoteStore> stores[2];
  for (int r = 0; r < 2; ++r) {
    auto db = ballotbox::initDB((dir_ / ("votes_" + std::to_string(r) + ".db")).string());
    ASSERT_TRUE(db) << db.error().message();
    stores[r] = std::move(*db);
  }
  auto readName = [](ballotbox::VoteStore& db, const std::string& key) {
    return db.read([&](sql::Connection& c) -> Result<std::string> {
      auto stmt = c.cached("SELECT display_name FROM nostr_links WHERE npub_hex = ?");
      if (!stmt) return std::unexpected(stmt.error());
      if (auto bound = stmt->bindAll(key); !bound) return std::unexpected(bound.error());
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return std::string("(none)");
      return stmt->text(0);
    });
  };
  std::atomic<int> failures{0};
  std::vector<std::string> errors(32);
  std::vector<std::thread> threads;
  for (int t = 0; t < 32; ++t) {
    threads.emplace_back([&, t] {
      ballotbox::VoteStore& db = *stores[t % 2];
      const std::string key = "k" + std::to_string(t);
      for (int j = 0; j < 15; ++j) {
        const std::string name = "N" + std::to_string(t) + "-" + std::to_string(j);
        auto stored = ballotbox::waitFor(db, [&](sql::Connection& c) -> Result<int64_t> {
          auto run = c.run(
              "INSERT OR REPLACE INTO nostr_links (npub_hex, display_name, linked_at) VALUES (?, "
              "?, ?)",
              key, name, j);
          if (!run) return std::unexpected(run.error());
          return c.changes();
        });
        if (!stored || *stored != 1) {
          ++failures;
          errors[t] = stored ? "changes" : stored.error().message();
        }
        auto read = readName(db, key);
        if (!read || *read != name) {
          ++failures;
          errors[t] = read ? "read " + *read : read.error().message();
        }
        if (!ballotbox::waitFor(ballotbox::saveVote, db,
                                ballotbox::Vote{"V" + std::to_string(t % 4), name, "", 0, j}))
          ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (const auto& e : errors) EXPECT_EQ(e, "");
  for (auto& db : stores) {
    EXPECT_EQ(count(*db, "nostr_links"), 16);
    EXPECT_EQ(count(*db, "votes"), 2);
  }
}

// Every write of one database runs on the same thread, whichever thread asks,
// so its commits' syncs come from one thread; and a write held up in one
// database does not hold up the next database's writes, which have a thread of
// their own.
TEST_F(VoteStoreTest, OneDatabaseWritesOnOneThreadBesideTheNext) {
  std::unique_ptr<ballotbox::VoteStore> stores[2];
  for (int r = 0; r < 2; ++r) {
    auto db = ballotbox::initDB((dir_ / ("votes_" + std::to_string(r) + ".db")).string());
    ASSERT_TRUE(db) << db.error().message();
    stores[r] = std::move(*db);
  }
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread held(
      [&] { ballotbox::waitFor(*stores[0], [&](sql::Connection&) { released.wait(); }); });

  std::mutex idsMtx;
  std::set<std::thread::id> writerIds;
  std::vector<std::thread> voters;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    voters.emplace_back([&, i] {
      for (int j = 0; j < 10; ++j) {
        auto saved = ballotbox::waitFor(*stores[1], [&](sql::Connection& c) {
          {
            std::lock_guard lock(idsMtx);
            writerIds.insert(std::this_thread::get_id());
          }
          return c.run(
              "INSERT OR REPLACE INTO votes ( voter_display_name, selected_submission, submitter, "
              "submission_time, vote_timestamp ) VALUES (?, ?, ?, ?, ?)",
              "V" + std::to_string(i), "T" + std::to_string(j), "", 0, j);
        });
        if (!saved) ++failures;
      }
    });
  }
  for (auto& t : voters) t.join();  // while the first database's write is still held
  release.set_value();
  held.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(writerIds.size(), 1u);
  EXPECT_EQ(count(*stores[1], "votes"), 8);
}

// A read that must not wait: tryRead runs it at once when nothing holds the
// file, and gives up, without waiting, while a write of this process holds it
// or another connection (as another process would) holds an exclusive lock.
// readQueued then runs it after the write, or once the lock is gone, and it
// sees what was committed before it.
TEST_F(VoteStoreTest, QuickReadsGiveUpOnLocksAndQueuedReadsWaitForThem) {
  auto db = open();
  auto countLinks = [](sql::Connection& c) -> Result<int64_t> {
    auto stmt = c.cached("SELECT COUNT(*) FROM nostr_links");
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    return stmt->integer(0);
  };
  auto link = [](const std::string& key) {
    return [key](sql::Connection& c) {
      return c.run("INSERT INTO nostr_links (npub_hex, display_name, linked_at) VALUES (?, ?, 1)",
                   key, key);
    };
  };
  // The count, or -1 when the quick read gave up.
  auto quick = [&] {
    auto n = db->tryRead(countLinks);
    if (!n) return int64_t{-1};
    EXPECT_TRUE(*n) << n->error().message();
    return n->value_or(-2);
  };
  auto queued = [&] {
    auto done = std::make_shared<std::promise<Result<int64_t>>>();
    db->readQueued(countLinks, [done](Result<int64_t> n) { done->set_value(std::move(n)); });
    return done->get_future();
  };
  ASSERT_EQ(quick(), 0);

  // A write of this process holds the file until it is let go.
  std::promise<void> letGo;
  std::promise<void> writing;
  std::thread writer([&] {
    auto written = ballotbox::waitFor(*db, [&](sql::Connection& c) {
      writing.set_value();
      letGo.get_future().wait();
      return link("a")(c);
    });
    EXPECT_TRUE(written) << written.error().message();
  });
  writing.get_future().wait();
  EXPECT_EQ(quick(), -1);
  auto afterWrite = queued();
  EXPECT_EQ(afterWrite.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  letGo.set_value();
  EXPECT_EQ(afterWrite.get(), Result<int64_t>(1));
  writer.join();

  // Another connection holds an exclusive lock: the quick read gives up at
  // once instead of waiting out the busy time-out.
  sql::Connection other((dir_ / "votes_x.db").string());
  ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE"));
  ASSERT_TRUE(link("b")(other));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(quick(), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  auto afterCommit = queued();
  EXPECT_EQ(afterCommit.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  ASSERT_TRUE(other.exec("COMMIT"));
  EXPECT_EQ(afterCommit.get(), Result<int64_t>(2));
  // The read connection waits for other connections' locks again afterwards.
  ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE"));
  std::thread committer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(other.exec("COMMIT"));
  });
  EXPECT_EQ(db->read(countLinks), Result<int64_t>(2));
  committer.join();
  EXPECT_EQ(quick(), 2);
}

// The minor lane's jobs (challenges) run after the writes queued before and
// after them, together in one transaction, and each caller is told only once
// that transaction is committed (another connection sees its row). A job whose
// statement fails gets its own error; the batch's others are stored. A lock
// held by another process for a moment is waited for.
TEST_F(VoteStoreTest, MinorLaneRunsAfterTheWritesInOneCommittedBatch) {
  auto db = open();
  const std::string path = (dir_ / "votes_x.db").string();
  auto insertChallenge = [](sql::Connection& c, const std::string& key) {
    return c.run(
        "INSERT INTO nostr_challenges (npub_hex, challenge, created_at, expires_at) VALUES (?, "
        "'c', 1, 2)",
        key);
  };
  // Rows of a table as another connection sees them: committed ones only.
  auto committed = [&](const char* table) {
    sql::Connection other(path);
    auto stmt = other.prepare(std::string("SELECT COUNT(*) FROM ") + table);
    EXPECT_TRUE(stmt && stmt->step().value_or(false));
    return stmt->integer(0).value_or(-1);
  };

  std::mutex mtx;
  std::vector<std::string> ran;  // guarded by mtx
  auto note = [&](std::string what) {
    std::lock_guard lock(mtx);
    ran.push_back(std::move(what));
  };
  struct Told {
    Status status;
    bool inTransaction = false;
    int64_t committedThen = -1;  // the challenges another connection saw when told
  };
  std::vector<std::future<Told>> minor;
  auto queueMinor = [&](std::string key, bool breaks) {
    auto told = std::make_shared<std::promise<Told>>();
    minor.push_back(told->get_future());
    db->writeMinor(
        [&, key, breaks](sql::Connection& c) {
          note("minor " + key);
          Told t;
          t.inTransaction = c.inTransaction();
          t.status =
              breaks ? c.run("INSERT INTO no_such_table VALUES (1)") : insertChallenge(c, key);
          return t;
        },
        [&, told](Told t) {
          t.committedThen = committed("nostr_challenges");
          told->set_value(std::move(t));
        },
        [](const Error& e) { return Told{std::unexpected(e)}; });
  };

  // A write holds the writer while the lane and a vote queue up behind it.
  std::promise<void> letGo, holding;
  std::thread holder([&] {
    auto held = ballotbox::waitFor(*db, [&](sql::Connection& c) {
      holding.set_value();
      letGo.get_future().wait();
      note("write");
      return insertChallenge(c, "first");
    });
    EXPECT_TRUE(held) << held.error().message();
  });
  holding.get_future().wait();
  for (int i = 0; i < 4; ++i) queueMinor("k" + std::to_string(i), i == 2);
  std::promise<Status> voted;
  ballotbox::saveVote(*db, {"Ana", "Moon", "Bo", 1, 2},
                      [&](Status s) { voted.set_value(std::move(s)); });
  letGo.set_value();
  holder.join();
  EXPECT_TRUE(voted.get_future().get());
  std::vector<Told> told;
  for (auto& f : minor) told.push_back(f.get());
  for (size_t i = 0; i < told.size(); ++i) {
    EXPECT_TRUE(told[i].inTransaction) << i;
    // The batch is committed as a whole before any of it is told.
    EXPECT_EQ(told[i].committedThen, 4) << i;
    if (i == 2) {
      ASSERT_FALSE(told[i].status);
      EXPECT_EQ(told[i].status.error().message(), "no such table: no_such_table");
    } else {
      EXPECT_TRUE(told[i].status) << i << ": " << told[i].status.error().message();
    }
  }
  {
    std::lock_guard lock(mtx);
    // The vote queued after the challenges went before them.
    EXPECT_EQ(ran,
              (std::vector<std::string>{"write", "minor k0", "minor k1", "minor k2", "minor k3"}));
  }
  EXPECT_EQ(committed("votes"), 1);

  // Another connection reads the file for a moment: the batch's commit waits
  // for it, and is stored once it goes.
  sql::Connection reader(path);
  ASSERT_TRUE(reader.exec("BEGIN"));
  ASSERT_TRUE(reader.exec("SELECT count(*) FROM nostr_challenges"));
  minor.clear();
  queueMinor("late", false);
  EXPECT_EQ(minor[0].wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  ASSERT_TRUE(reader.exec("COMMIT"));
  Told late = minor[0].get();
  EXPECT_TRUE(late.status) << late.status.error().message();
  EXPECT_EQ(late.committedThen, 5);
  EXPECT_EQ(db->queueDepth(), 0);
}

// Votes queued one after another share one commit: each voter is told only
// once the group is committed, a vote whose statement fails leaves the
// others of its group in, and a group that SQLite rolls back as a whole
// runs again vote by vote, so each gets what it would have got alone. The
// tally counts what was committed, nothing else.
TEST_F(VoteStoreTest, QueuedVotesShareACommitAndEachKeepsItsOwnOutcome) {
  struct Case {
    const char* name;
    const char* raise;     // how the refused vote's trigger ends its statement
    int64_t committedAll;  // rows committed when the first vote is told: together, or one by one
  };
  for (const Case& c :
       {Case{"statement refused", "ABORT", 3}, Case{"group rolled back", "ROLLBACK", 1}}) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const std::string path = (dir.path() / "votes_x.db").string();
    auto made = ballotbox::initDB(path);
    ASSERT_TRUE(made) << made.error().message();
    auto& db = **made;
    ballotbox::waitFor(db, [&](sql::Connection& conn) {
      EXPECT_TRUE(conn.exec(std::string("CREATE TRIGGER refuse BEFORE INSERT ON votes WHEN "
                                        "NEW.voter_display_name = 'Bad' BEGIN SELECT RAISE(") +
                            c.raise + ", 'refused'); END"));
    });
    auto committed = [&] {
      sql::Connection other(path);
      auto stmt = other.prepare("SELECT COUNT(*) FROM votes");
      EXPECT_TRUE(stmt && stmt->step().value_or(false));
      return stmt->integer(0).value_or(-1);
    };
    // A write holds the writer while the votes queue up behind it.
    std::promise<void> letGo, holding;
    std::thread holder([&] {
      ballotbox::waitFor(db, [&](sql::Connection&) {
        holding.set_value();
        letGo.get_future().wait();
      });
    });
    holding.get_future().wait();
    struct Told {
      Status status;
      int64_t committedThen = -1;
    };
    std::vector<std::future<Told>> told;
    for (const char* voter : {"Ana", "Bo", "Bad", "Cy"}) {
      auto promise = std::make_shared<std::promise<Told>>();
      told.push_back(promise->get_future());
      ballotbox::saveVote(db, {voter, std::string("Moon ") + voter, "Bo", 1, 2},
                          [&, promise](Status s) {
                            promise->set_value({std::move(s), committed()});
                          });
    }
    letGo.set_value();
    holder.join();
    std::vector<Told> outcomes;
    for (auto& f : told) outcomes.push_back(f.get());
    ASSERT_FALSE(outcomes[2].status);
    EXPECT_EQ(outcomes[2].status.error().message(), "failed to save vote: refused");
    EXPECT_TRUE(outcomes[0].status && outcomes[1].status && outcomes[3].status);
    EXPECT_EQ(outcomes[0].committedThen, c.committedAll);
    EXPECT_EQ(outcomes[3].committedThen, 3);
    EXPECT_EQ(committed(), 3);
    db.tally().read([](const ballotbox::Tally::View& view) {
      EXPECT_EQ(view.voters(), 3u);
      EXPECT_EQ(view.votesFor("Moon Ana"), 1);
      EXPECT_EQ(view.votesFor("Moon Bad"), 0);
      EXPECT_EQ(view.votesFor("Moon Cy"), 1);
    });
    // A withdrawal queued behind a vote of the same voter goes after it, in
    // its group or the next, and is uncounted once committed.
    std::promise<Status> voted;
    std::promise<Result<bool>> withdrawn;
    ballotbox::saveVote(db, {"Dee", "Sun", "Bo", 1, 2}, [&](Status s) { voted.set_value(s); });
    ballotbox::withdrawVote(db, "Dee", [&](Result<bool> r) { withdrawn.set_value(r); });
    EXPECT_TRUE(voted.get_future().get());
    EXPECT_EQ(withdrawn.get_future().get().value_or(false), true);
    EXPECT_EQ(committed(), 3);
    EXPECT_EQ(
        db.tally().read([](const ballotbox::Tally::View& view) { return view.votesFor("Sun"); }),
        0);
  }
}

}  // namespace

namespace {

// Another process holds a read lock on one room's file for longer than a
// write may wait (an operator's `BEGIN; SELECT count(*) FROM votes;`): that
// room's writes each fail at most kLockWait after they were queued, however
// many wait before them; the rooms beside it, on the same writer threads,
// write on at once; and a write queued late enough is stored once the lock
// goes.
TEST(VoteStoreLocks, ALockOnOneRoomsFileHoldsUpThatRoomAloneAndEachWriteForItsOwnWait) {
  using Clock = std::chrono::steady_clock;
  testutil::TempDir dir;
  constexpr int kRooms = 6;  // more than the writer threads: some share the locked room's
  std::vector<std::unique_ptr<ballotbox::VoteStore>> stores;
  for (int r = 0; r < kRooms; ++r) {
    auto db = ballotbox::initDB((dir.path() / ("votes_" + std::to_string(r) + ".db")).string());
    ASSERT_TRUE(db) << db.error().message();
    stores.push_back(std::move(*db));
  }
  sql::Connection holder(stores[0]->path());
  ASSERT_TRUE(holder.exec("BEGIN"));
  ASSERT_TRUE(holder.exec("SELECT count(*) FROM votes"));
  const auto start = Clock::now();
  const auto wait = ballotbox::VoteStore::kLockWait;

  struct Outcome {
    Status status;
    Clock::duration took;
  };
  auto vote = [](ballotbox::VoteStore& db, const std::string& name) {
    const auto queued = Clock::now();
    Status status =
        ballotbox::waitFor(ballotbox::saveVote, db, ballotbox::Vote{name, "Moon", "Bo", 1, 2});
    return Outcome{status, Clock::now() - queued};
  };
  // Challenges queued in the locked room's minor lane wait as long, no longer.
  std::vector<std::future<Outcome>> challenges;
  for (int i = 0; i < 3; ++i) {
    auto told = std::make_shared<std::promise<Outcome>>();
    challenges.push_back(told->get_future());
    const auto queued = Clock::now();
    stores[0]->writeMinor(
        [i](sql::Connection& c) -> Status {
          return c.run(
              "INSERT INTO nostr_challenges (npub_hex, challenge, created_at, expires_at) VALUES "
              "(?, 'c', 1, 2)",
              std::to_string(i));
        },
        [told, queued](Status s) {
          told->set_value({std::move(s), Clock::now() - queued});
        },
        [](const Error& e) -> Status { return std::unexpected(e); });
  }
  std::vector<std::future<Outcome>> locked;
  for (int i = 0; i < 8; ++i) {
    locked.push_back(std::async(std::launch::async,
                                [&, i] { return vote(*stores[0], "Voter " + std::to_string(i)); }));
  }
  // Beside them, the other rooms vote as if nothing were held.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int r = 1; r < kRooms; ++r) {
    for (int i = 0; i < 3; ++i) {
      Outcome other = vote(*stores[r], "Voter " + std::to_string(i));
      EXPECT_TRUE(other.status) << r;
      EXPECT_LT(other.took, std::chrono::seconds(1)) << r;
    }
  }
  // Queued late, this one's wait ends after the lock goes.
  std::this_thread::sleep_for(wait - (Clock::now() - start) - std::chrono::seconds(2));
  auto late = std::async(std::launch::async, [&] { return vote(*stores[0], "Late"); });

  for (auto& f : locked) {
    Outcome o = f.get();
    ASSERT_FALSE(o.status);
    EXPECT_EQ(o.status.error().message(), "failed to save vote: database is locked");
    EXPECT_GE(o.took, wait - std::chrono::milliseconds(100));
    EXPECT_LT(o.took, wait + std::chrono::seconds(1));  // its own wait, not the queue's
  }
  for (auto& f : challenges) {
    Outcome o = f.get();
    ASSERT_FALSE(o.status);
    EXPECT_EQ(o.status.error().message(), "database is locked");
    EXPECT_GE(o.took, wait - std::chrono::milliseconds(100));
    EXPECT_LT(o.took, wait + std::chrono::seconds(1));
  }
  ASSERT_TRUE(holder.exec("COMMIT"));  // about 5 s after the start
  Outcome lateOutcome = late.get();
  EXPECT_TRUE(lateOutcome.status) << lateOutcome.status.error().message();
  EXPECT_LT(lateOutcome.took, wait);
  Outcome after = vote(*stores[0], "After");
  EXPECT_TRUE(after.status);
  EXPECT_LT(after.took, std::chrono::seconds(1));
  auto names = ballotbox::allVotes(*stores[0]);
  ASSERT_TRUE(names);
  ASSERT_EQ(names->size(), 2u);
  EXPECT_EQ((*names)[0].VoterDisplayName, "Late");
  EXPECT_EQ((*names)[1].VoterDisplayName, "After");
}

// The session checks that a thread hands the store in one turn wait for the
// turn's end, through the one function the store was given, and are then
// answered each by its own row; the next turn asks again. A store given no
// such function answers a check at once.
TEST_F(VoteStoreTest, SessionChecksOfOneTurnRunTogetherAtItsEnd) {
  auto db = open();
  ASSERT_TRUE(ballotbox::waitFor(ballotbox::storeSessionRow, *db, std::string(64, 'a'), "@ana:x",
                                 "Ana", 100, 200));
  ASSERT_TRUE(ballotbox::waitFor(ballotbox::storeSessionRow, *db, std::string(64, 'b'), "@bo:x",
                                 "Bo", 100, 150));
  const std::function<int64_t()> now = [] { return int64_t{160}; };
  using Found = ballotbox::SessionFound;
  struct Case {
    std::string digest;
    std::optional<std::string> name;
  };
  const std::vector<Case> cases = {
      {std::string(64, 'a'), "Ana"},
      {std::string(64, 'b'), std::nullopt},  // expired at 150
      {std::string(64, 'c'), std::nullopt},  // never stored
  };

  // Without a hook: answered at once (or from the queue, when the file was busy).
  std::promise<Found> alone;
  db->checkSession(cases[0].digest, now, [&](const Found& f) { alone.set_value(f); });
  auto aloneFound = alone.get_future().get();
  ASSERT_TRUE(aloneFound);
  EXPECT_EQ(*aloneFound, "Ana");

  std::vector<std::move_only_function<void()>> turnEnds;
  db->setAfterTurn([&](std::move_only_function<void()> f) { turnEnds.push_back(std::move(f)); });
  std::vector<std::promise<Found>> answers(cases.size());
  std::atomic<int> answered{0};
  for (size_t i = 0; i < cases.size(); ++i) {
    db->checkSession(cases[i].digest, now, [&, i](const Found& f) {
      ++answered;
      answers[i].set_value(f);
    });
  }
  EXPECT_EQ(turnEnds.size(), 1u);  // one run for the turn's checks
  EXPECT_EQ(answered, 0);          // none before the turn's end
  turnEnds[0]();
  for (size_t i = 0; i < cases.size(); ++i) {
    auto found = answers[i].get_future().get();
    ASSERT_TRUE(found) << i;
    EXPECT_EQ(*found, cases[i].name) << i;
  }
  std::promise<Found> next;
  db->checkSession(cases[0].digest, now, [&](const Found& f) { next.set_value(f); });
  ASSERT_EQ(turnEnds.size(), 2u);
  turnEnds[1]();
  EXPECT_EQ(next.get_future().get().value(), "Ana");
}

}  // namespace
