// Tests of the SQLite layer against real database files.
#include "common/sqlite.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class SqliteTest : public testing::Test {
 protected:
  testutil::TempDir temp_{"sqlite_test"};
  const fs::path dir_ = temp_.path();
};

TEST_F(SqliteTest, HandleDoesNotTouchFileUntilFirstStatement) {
  auto path = dir_ / "x.db";
  sql::Connection db(path.string());
  EXPECT_FALSE(fs::exists(path));
  ASSERT_TRUE(db.exec("CREATE TABLE t (a TEXT)"));
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(SqliteTest, MissingDirectoryFailsAtFirstStatement) {
  sql::Connection db((dir_ / "no" / "such" / "x.db").string());
  auto status = db.exec("CREATE TABLE t (a TEXT)");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "unable to open database file");
}

TEST_F(SqliteTest, SettingsAreApplied) {
  sql::Connection db((dir_ / "x.db").string());
  auto stmt = db.prepare("PRAGMA synchronous");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->integer(0).value(), 1);  // NORMAL
}

TEST_F(SqliteTest, ParametersAreBoundNotSpliced) {
  sql::Connection db((dir_ / "x.db").string());
  ASSERT_TRUE(db.exec("CREATE TABLE t (a TEXT, b INTEGER)"));
  auto ins = db.prepare("INSERT INTO t (a, b) VALUES (?, ?)");
  ASSERT_TRUE(ins);
  std::string evil = "x'); DROP TABLE t; --";
  ASSERT_TRUE(ins->bindAll(evil, int64_t{INT64_MIN}));
  ASSERT_TRUE(ins->run());
  EXPECT_EQ(db.changes(), 1);
  auto sel = db.prepare("SELECT a, b FROM t");
  ASSERT_TRUE(sel);
  ASSERT_TRUE(sel->step().value());
  EXPECT_EQ(sel->text(0).value(), evil);
  EXPECT_EQ(sel->integer(1).value(), INT64_MIN);
  EXPECT_FALSE(sel->step().value());
}

TEST_F(SqliteTest, ColumnConversions) {
  sql::Connection db((dir_ / "x.db").string());
  ASSERT_TRUE(db.exec("CREATE TABLE t (v)"));
  ASSERT_TRUE(
      db.exec("INSERT INTO t VALUES (NULL), (42), ('17'), ('-3'), ('abc'), (1.5), ('12abc'), (' "
              "5'), ('')"));
  auto sel = db.prepare("SELECT v FROM t ORDER BY rowid");
  ASSERT_TRUE(sel);
  struct Want {
    bool textOk;
    std::string text;
    bool intOk;
    int64_t value;
  };
  const Want wants[] = {
      {false, "", false, 0},                                                      // NULL
      {true, "42", true, 42},                                                     // integer
      {true, "17", true, 17},                                                     // decimal text
      {true, "-3", true, -3},    {true, "abc", false, 0}, {false, "", false, 0},  // real
      {true, "12abc", false, 0}, {true, " 5", false, 0},  {true, "", false, 0},
  };
  for (const auto& want : wants) {
    ASSERT_TRUE(sel->step().value());
    auto t = sel->text(0);
    auto i = sel->integer(0);
    EXPECT_EQ(t.has_value(), want.textOk) << want.text;
    EXPECT_EQ(t.value_or(""), want.text);
    EXPECT_EQ(i.has_value(), want.intOk) << want.text;
    EXPECT_EQ(i.value_or(0), want.value);
    // The quick reads give the same values and the same errors, also read a
    // second time (a text read leaves an integer's text in its value).
    for (int pass = 0; pass < 2; ++pass) {
      auto qt = sel->quickTextView(0);
      auto qi = sel->quickInteger(0);
      EXPECT_EQ(qt.has_value(), want.textOk) << want.text;
      EXPECT_EQ(qt.value_or(""), want.text);
      EXPECT_EQ(qi.has_value(), want.intOk) << want.text;
      EXPECT_EQ(qi.value_or(0), want.value);
      if (!qt) {
        EXPECT_EQ(qt.error().message(), t.error().message());
      }
      if (!qi) {
        EXPECT_EQ(qi.error().message(), i.error().message());
      }
    }
  }
  EXPECT_FALSE(sel->step().value());
}

TEST_F(SqliteTest, NullScanErrorNamesColumn) {
  sql::Connection db((dir_ / "x.db").string());
  ASSERT_TRUE(db.exec("CREATE TABLE users (user_id TEXT, display_name TEXT)"));
  ASSERT_TRUE(db.exec("INSERT INTO users VALUES ('@a:x', NULL)"));
  auto sel = db.prepare("SELECT user_id, display_name FROM users");
  ASSERT_TRUE(sel);
  ASSERT_TRUE(sel->step().value());
  auto t = sel->text(1);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(),
            "scan error on column index 1, name \"display_name\": converting NULL to text is "
            "unsupported");
}

TEST_F(SqliteTest, StatementErrorsCarrySqliteMessage) {
  sql::Connection db((dir_ / "x.db").string());
  auto stmt = db.prepare("SELECT a FROM missing");
  ASSERT_FALSE(stmt);
  EXPECT_EQ(stmt.error().message(), "no such table: missing");
}

// A cached statement is compiled once and comes back reset with its
// parameters cleared, borrowed texts too; one left in the middle of its rows holds no lock on the
// file once it goes; asked again while out, the text gets a statement of its
// own.
TEST_F(SqliteTest, CachedStatementsAreResetAndReused) {
  sql::Connection db((dir_ / "x.db").string());
  ASSERT_TRUE(db.exec("CREATE TABLE t (a TEXT)"));
  for (const char* v : {"x", "y", "z"}) ASSERT_TRUE(db.run("INSERT INTO t (a) VALUES (?)", v));
  const char* count = "SELECT COUNT(*) FROM t WHERE a = ?";
  enum Bind { Copied, Borrowed, None };  // None: NULL, which matches nothing
  struct Case {
    Bind bind;
    int64_t want;
  };
  std::string text;
  for (const Case& c :
       {Case{Copied, 1}, Case{None, 0}, Case{Borrowed, 1}, Case{None, 0}, Case{Copied, 1}}) {
    auto stmt = db.cached(count);
    ASSERT_TRUE(stmt);
    if (c.bind == Copied) {
      ASSERT_TRUE(stmt->bindAll("y"));
    }
    if (c.bind == Borrowed) {
      text = "y";
      ASSERT_TRUE(stmt->bindAll(sql::Borrowed{text}));
    }
    ASSERT_TRUE(stmt->step().value());
    EXPECT_EQ(stmt->integer(0).value(), c.want);
    text = "x";  // were the borrowed text still bound, the next unbound use would match it
  }
  {
    auto outer = db.cached("SELECT a FROM t ORDER BY a");
    ASSERT_TRUE(outer);
    ASSERT_TRUE(outer->step().value());
    auto inner = db.cached("SELECT a FROM t ORDER BY a");  // the first is still out
    ASSERT_TRUE(inner);
    ASSERT_TRUE(inner->step().value());
    EXPECT_EQ(inner->text(0).value(), "x");
    ASSERT_TRUE(outer->step().value());
    EXPECT_EQ(outer->text(0).value(), "y");
  }  // both left mid-rows
  sql::Connection other((dir_ / "x.db").string());
  ASSERT_TRUE(other.exec("PRAGMA busy_timeout = 0"));
  EXPECT_TRUE(other.run("INSERT INTO t (a) VALUES (?)", "w"));  // no read lock left behind
  auto again = db.cached("SELECT a FROM t ORDER BY a");
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->step().value());
  EXPECT_EQ(again->text(0).value(), "w");
}

// Connections of one process share the file's locks through SQLite's mutexes:
// readers on several threads beside a writer on another all finish without a
// lock error, each sees the rows grow and never shrink, and every row is there
// at the end.
TEST_F(SqliteTest, ReadersAndAWriterOnThreadsOfTheirOwnShareOneFile) {
  sql::configureProcess();  // as each program does at start: the mutexes are the set-up's
  const std::string path = (dir_ / "x.db").string();
  {
    sql::Connection setup(path);
    ASSERT_TRUE(setup.exec("CREATE TABLE t (a INTEGER)"));
  }
  constexpr int kRows = 200;
  constexpr int kReaders = 4;
  constexpr int kReads = 1000;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    sql::Connection db(path);
    for (int i = 0; i < kRows; ++i) {
      if (!db.run("INSERT INTO t (a) VALUES (?)", i)) ++failures;
    }
  });
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      sql::Connection db(path);
      int64_t seen = 0;
      for (int i = 0; i < kReads; ++i) {
        auto stmt = db.cached("SELECT COUNT(*) FROM t");
        auto row = stmt ? stmt->step() : Result<bool>(std::unexpected(stmt.error()));
        auto count = row && *row ? stmt->integer(0) : Result<int64_t>(fail("no row"));
        if (!count || *count < seen) {
          ++failures;
          continue;
        }
        seen = *count;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  sql::Connection db(path);
  auto stmt = db.prepare("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->integer(0).value(), kRows);
}

// The process-wide set-up takes when it comes before SQLite's first use, and a
// second call changes nothing; after a connection has opened, it is refused,
// and connections go on working with SQLite's own settings. Each case runs in
// a fresh process of its own.
TEST(SqliteProcessTest, SetUpTakesOnlyBeforeFirstUse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto works = [] {
    sql::Connection db(":memory:");
    return db.exec("CREATE TABLE t (a TEXT)").has_value() &&
           db.run("INSERT INTO t (a) VALUES (?)", "x").has_value();
  };
  EXPECT_EXIT(
      {
        const bool first = sql::configureProcess();
        const bool again = sql::configureProcess();
        std::_Exit(first && again && works() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        const bool before = works();
        const bool took = sql::configureProcess();
        std::_Exit(before && !took && works() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace

// A backup holds the rows committed before it, passes the integrity check, and
// never writes over a file that is there already; a failed one leaves no file.
TEST(SqliteBackupTest, CopiesCommittedRowsIntoANewFileOnly) {
  testutil::TempDir temp("sqlite_backup_test");
  sql::Connection db((temp.path() / "live.db").string());
  ASSERT_TRUE(db.exec("CREATE TABLE t (a TEXT)"));
  ASSERT_TRUE(db.run("INSERT INTO t VALUES (?)", std::string("one")));
  ASSERT_TRUE(db.run("INSERT INTO t VALUES (?)", std::string("two")));
  const std::string copyPath = (temp.path() / "copy.db").string();
  ASSERT_TRUE(db.backupTo(copyPath));

  sql::Connection copy(copyPath);
  auto check = copy.prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check);
  ASSERT_EQ(check->step(), Result<bool>(true));
  EXPECT_EQ(check->text(0), Result<std::string>("ok"));
  auto rows = copy.prepare("SELECT group_concat(a, ',') FROM t");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->step(), Result<bool>(true));
  EXPECT_EQ(rows->text(0), Result<std::string>("one,two"));

  auto again = db.backupTo(copyPath);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "File exists");
  auto nowhere = db.backupTo((temp.path() / "no" / "such.db").string());
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().message(), "No such file or directory");
}
