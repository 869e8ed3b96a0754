// Tests of the bot database reads against real SQLite files written the way
// the room bot writes them.
#include "roomfeed/bot_db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/sqlite.h"
#include "tests/bot_db.h"
#include "tests/process.h"

namespace {

using namespace std::chrono_literals;

// Fixture for the reads: each test builds its database files in a fresh directory through bot(),
// calls a read directly on its own thread, then checks both what was published and the log lines
// captured in logs_. The two are checked together because a read that keeps the old data and one
// that publishes an empty result can leave the same buffer behind, and only the log tells them
// apart.
class BotDbTest : public testing::Test {
 protected:
  void SetUp() override {
    // The sink holds this fixture's address, so TearDown has to take it off before logs_ is
    // destroyed.
    logging::setSinkForTesting([this](std::string_view l) { logs_.emplace_back(l); });
  }
  void TearDown() override { logging::setSinkForTesting(nullptr); }
  std::string path(const std::string& name) { return (dir_.path() / name).string(); }
  void bot(const std::string& file, const std::string& script) {
    e2e::botWrite(dir_.path() / file, script);
  }

  testutil::TempDir dir_{"bot_db_test"};
  std::vector<std::string> logs_;
  // A Room refers to its configuration, so this has to outlive the rooms the tests make as locals.
  roomconfig::Config config_{};
};

// The column types matter: SQLite converts on insert, so '150' in an INTEGER column is stored as
// the number 150 while 'soon' stays text, and 42 in a TEXT column is stored as '42'.
constexpr const char* kSuggestions =
    "CREATE TABLE suggestions (user TEXT, timestamp INTEGER, message TEXT, is_posted INTEGER);";
constexpr const char* kUsers =
    "CREATE TABLE users (user_id TEXT, display_name TEXT, last_seen INTEGER, num_posts INTEGER, "
    "last_active INTEGER);"
    "CREATE TABLE fetch_log (most_recent_post INTEGER, timestamp INTEGER);";

// Of seven rows, Bo's is posted and drops out, and the NULL author and the time 'soon' cannot be
// read. The remaining times 200, 150, 100 and 50 give the expected order.
TEST_F(BotDbTest, SuggestionsNewestFirstSkippingPostedAndBadRows) {
  bot("s.db", std::string(kSuggestions) +
                  "INSERT INTO suggestions VALUES ('Ana', 100, 'Old', 0);"
                  "INSERT INTO suggestions VALUES ('Bo', 300, 'Posted', 1);"
                  "INSERT INTO suggestions VALUES ('Cy', 200, 'Newer', 0);"
                  "INSERT INTO suggestions VALUES (NULL, 250, 'No author', 0);"
                  "INSERT INTO suggestions VALUES ('Di', 'soon', 'Text time', 0);"
                  "INSERT INTO suggestions VALUES ('Ed', '150', 'Decimal text', 0);"
                  "INSERT INTO suggestions VALUES (42, 50, 'Number author', 0);");
  roomfeed::SubmissionBuffer buffer;
  roomfeed::loadSubmissions(path("s.db"), "", buffer);
  auto list = buffer.load();
  ASSERT_NE(list, nullptr);
  std::vector<std::string> titles;
  for (const auto& s : *list) titles.push_back(s.Submission);
  EXPECT_EQ(titles, (std::vector<std::string>{"Newer", "Decimal text", "Old", "Number author"}));
  EXPECT_EQ((*list)[3].Submitter, "42");
  EXPECT_EQ((*list)[1].SubmissionTime, 150);
  // Two rows could not be read; each is logged once, then the count.
  ASSERT_EQ(logs_.size(), 3u);
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // rest of the message open.
  EXPECT_EQ(logs_[0].rfind("Error scanning row: ", 0), 0u) << logs_[0];
  EXPECT_EQ(logs_[1].rfind("Error scanning row: ", 0), 0u) << logs_[1];
  EXPECT_EQ(logs_[2], "Loaded 4 submissions from database");
}

TEST_F(BotDbTest, NoOpenRowsPublishNull) {
  bot("s.db", std::string(kSuggestions) + "INSERT INTO suggestions VALUES ('Ana', 1, 'Done', 1);");
  roomfeed::SubmissionBuffer buffer;
  // An empty but non-null list goes in first, so the null found afterwards must have been stored
  // by the read.
  buffer.store(std::make_shared<const std::vector<feed::Submission>>());
  roomfeed::loadSubmissions(path("s.db"), "", buffer);
  EXPECT_EQ(buffer.load(), nullptr);
  EXPECT_EQ(logs_.back(), "Loaded 0 submissions from database");
}

TEST_F(BotDbTest, MissingFileKeepsListAndLeavesEmptyFile) {
  roomfeed::SubmissionBuffer buffer;
  auto kept =
      std::make_shared<const std::vector<feed::Submission>>(1, feed::Submission{"a", 1, "b"});
  buffer.store(kept);
  roomfeed::loadSubmissions(path("missing.db"), "", buffer);
  // Compares pointers: the very list stored before must still be there, not an equal copy.
  EXPECT_EQ(buffer.load(), kept);
  ASSERT_EQ(logs_.size(), 1u);
  // The missing file has become an empty database by the time the statement is prepared, so the
  // failure is a missing table and not a file that cannot be opened.
  EXPECT_EQ(logs_[0], "Error querying submissions: no such table: suggestions");
  EXPECT_TRUE(std::filesystem::exists(path("missing.db")));
}

// The empty file a read leaves for a missing database takes the directory's
// group, and group write when the directory has it, so that a room bot in
// that group can make its database there; a file already there keeps its
// owner and mode.
TEST_F(BotDbTest, PlaceholderTakesTheDirectorysGroupAndGroupWrite) {
  // Another group than this process's, when this user may give files one.
  gid_t otherGroup = ::getegid();
  // Root may give a file any group, so a group other than the process's own is picked; other users
  // fall back to their own group.
  if (::geteuid() == 0) otherGroup = otherGroup == 65534 ? 65533 : 65534;
  struct Case {
    const char* name;
    mode_t dirMode;
    mode_t wantMode;
  };
  // The wanted mode follows the directory's group write bit: 0770 has it and gives 0660, 0750
  // lacks it and gives 0640. The setgid bit of 02770 must not show up in the file's mode.
  for (const Case& c : {Case{"group-writable", 0770, 0660}, Case{"group-readable", 0750, 0640},
                        Case{"setgid group-writable", 02770, 0660}}) {
    SCOPED_TRACE(c.name);
    // The mode is printed in decimal (0770 becomes "504"), which still gives each case its own
    // directory.
    const std::filesystem::path dir = dir_.path() / std::to_string(c.dirMode);
    std::filesystem::create_directory(dir);
    ASSERT_EQ(::chown(dir.c_str(), static_cast<uid_t>(-1), otherGroup), 0);
    // Set by chmod because the mode a directory is created with is cut down by the umask.
    ASSERT_EQ(::chmod(dir.c_str(), c.dirMode), 0);
    roomfeed::SubmissionBuffer buffer;
    roomfeed::loadSubmissions((dir / "suggestions.db").string(), "", buffer);
    roomfeed::Room room(config_, "r");
    roomfeed::loadUsers((dir / "users.db").string(), room);
    for (const char* file : {"suggestions.db", "users.db"}) {
      struct stat st {};
      ASSERT_EQ(::stat((dir / file).c_str(), &st), 0) << file;
      EXPECT_EQ(st.st_gid, otherGroup) << file;
      EXPECT_EQ(st.st_mode & 07777, c.wantMode) << file;
      EXPECT_EQ(st.st_size, 0) << file;
    }
  }
  // A file that is there is not touched, even an empty one.
  const std::string kept = path("kept.db");
  { std::ofstream(kept).flush(); }
  // 0600 differs from both modes a placeholder can get, so a changed mode would show.
  ASSERT_EQ(::chmod(kept.c_str(), 0600), 0);
  roomfeed::SubmissionBuffer buffer;
  roomfeed::loadSubmissions(kept, "", buffer);
  struct stat st {};
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600);
  EXPECT_EQ(st.st_gid, ::getegid());
}

// '@c:x' has no name and '@d:x' a text time, so both are skipped; the two '@a:x' rows become one
// member, leaving two. The fetch_log row with time 3 is the latest, and its NULL counts as 0
// instead of falling back to 222.
TEST_F(BotDbTest, UsersMapAndMostRecentPost) {
  bot("u.db", std::string(kUsers) +
                  "INSERT INTO users VALUES ('@b:x', 'Bo', 10, 5, NULL);"
                  "INSERT INTO users VALUES ('@a:x', 'Ana', 20, 9, 7);"
                  "INSERT INTO users VALUES ('@c:x', NULL, 30, 1, 1);"
                  "INSERT INTO users VALUES ('@d:x', 'Di', 'never', 1, 1);"
                  "INSERT INTO users VALUES ('@a:x', 'Ana again', 20, 2, 7);"
                  "INSERT INTO fetch_log VALUES (111, 1);"
                  "INSERT INTO fetch_log VALUES (NULL, 3);"
                  "INSERT INTO fetch_log VALUES (222, 2);");
  roomfeed::Room room(config_, "r");
  roomfeed::loadUsers(path("u.db"), room);
  auto snap = room.loadUsers();
  EXPECT_EQ(snap.MostRecentPost, 0);  // the latest fetch_log row holds NULL
  ASSERT_EQ(snap.Users->size(), 2u);
  EXPECT_EQ((*snap.Users)[0].DisplayName, "Ana again");  // read later: fewer posts
  EXPECT_EQ((*snap.Users)[1].LastActive, 0);             // NULL last_active
  // The count is of members after duplicates are merged, not of the three rows that could be read.
  EXPECT_EQ(logs_.back(), "Loaded 2 users from database (most recent post: 0)");
  EXPECT_EQ(
      std::count_if(logs_.begin(), logs_.end(),
                    [](const std::string& l) { return l.rfind("Error scanning row: ", 0) == 0; }),
      2);
}

TEST_F(BotDbTest, MissingFetchLogStillServesMembers) {
  bot("u.db",
      "CREATE TABLE users (user_id TEXT, display_name TEXT, last_seen INTEGER, num_posts INTEGER, "
      "last_active INTEGER);"
      "INSERT INTO users VALUES ('@a:x', 'Ana', 1, 1, 1);");
  roomfeed::Room room(config_, "r");
  // A non-zero figure beforehand shows that the failed query resets it to 0 and does not leave it
  // alone.
  room.storeMostRecentPost(55);
  roomfeed::loadUsers(path("u.db"), room);
  auto snap = room.loadUsers();
  EXPECT_EQ(snap.MostRecentPost, 0);
  EXPECT_EQ(snap.Users->size(), 1u);
  ASSERT_EQ(logs_.size(), 2u);
  EXPECT_EQ(logs_[0], "Error querying most recent post: no such table: fetch_log");
}

TEST_F(BotDbTest, MissingUsersFileKeepsMapResetsFigure) {
  roomfeed::Room room(config_, "r");
  auto table = std::make_shared<roomfeed::UserTable>();
  table->add({"@a:x", "Ana", 0, 0, 0});
  table->sortByUserName();
  std::shared_ptr<const roomfeed::UserTable> kept = table;
  room.storeUsers(kept);
  room.storeMostRecentPost(9);
  roomfeed::loadUsers(path("nothing.db"), room);
  auto snap = room.loadUsers();
  // The map and the figure fail differently: the old map stays, by pointer, while the figure drops
  // to 0.
  EXPECT_EQ(snap.Users, kept);
  EXPECT_EQ(snap.MostRecentPost, 0);
  // The order of the lines also pins the order of the queries, the figure before the members.
  EXPECT_EQ(logs_,
            (std::vector<std::string>{"Error querying most recent post: no such table: fetch_log",
                                      "Error querying users: no such table: users"}));
}

// The 6 s hold must stay longer than the busy time-out of the reads, or the first read would wait
// the lock out and succeed.
TEST_F(BotDbTest, WriteLockPastTheBusyTimeoutFailsThenNextReadSucceeds) {
  bot("s.db", std::string(kSuggestions) + "INSERT INTO suggestions VALUES ('Ana', 1, 'One', 0);");
  // The room bot takes an exclusive lock and holds it for 6 s.
  sql::Connection botDb(path("s.db"));
  ASSERT_TRUE(botDb.exec("BEGIN EXCLUSIVE"));
  std::thread release([&] {
    std::this_thread::sleep_for(6s);
    ASSERT_TRUE(botDb.exec("INSERT INTO suggestions VALUES ('Bo', 2, 'Two', 0)"));
    ASSERT_TRUE(botDb.exec("COMMIT"));
  });
  roomfeed::SubmissionBuffer buffer;
  roomfeed::loadSubmissions(path("s.db"), "", buffer);
  EXPECT_EQ(buffer.load(), nullptr);
  ASSERT_EQ(logs_.size(), 1u);
  // Preparing needs the schema, which the lock keeps from being read, so the read fails before any
  // row and no "Loaded" line follows.
  EXPECT_EQ(logs_[0], "Error querying submissions: database is locked");
  // Joining first makes sure Bo's row is committed and the lock gone, so the second read finds
  // both rows.
  release.join();
  roomfeed::loadSubmissions(path("s.db"), "", buffer);
  ASSERT_NE(buffer.load(), nullptr);
  EXPECT_EQ(buffer.load()->size(), 2u);
}

}  // namespace
