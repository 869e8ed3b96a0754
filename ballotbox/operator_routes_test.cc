// Tests of ballotbox's operator routes through the whole system in this
// process: the whole outcome whatever a room's results setting, the votes as
// CSV read back to the stored texts, and the backup of the vote databases.
#include "ballotbox/operator_routes.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ballotbox/nostr/testing/nostr_system.h"

namespace ballotbox {
namespace {

using nostr::testing::jsonText;
using nostr::testing::Reply;
namespace fs = std::filesystem;

// The records of an RFC 4180 text: fields split at commas outside quotes,
// quoted fields with their quotes undoubled, records ended by CRLF. Fails the
// test on a bare LF or CR outside quotes, or a quote inside an unquoted field.
std::vector<std::vector<std::string>> readCsv(const std::string& text) {
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> record;
  std::string field;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '"') {
      for (++i; i < text.size(); ++i) {
        if (text[i] == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            field += '"';
            ++i;
          } else {
            break;
          }
        } else {
          field += text[i];
        }
      }
      ++i;  // the closing quote
    }
    for (; i < text.size() && text[i] != ',' && text[i] != '\r'; ++i) {
      EXPECT_NE(text[i], '\n') << "bare LF at " << i;
      EXPECT_NE(text[i], '"') << "quote in an unquoted field at " << i;
      field += text[i];
    }
    record.push_back(std::move(field));
    field.clear();
    if (i < text.size() && text[i] == ',') {
      ++i;
      continue;
    }
    EXPECT_EQ(text.substr(i, 2), "\r\n") << "record not ended by CRLF at " << i;
    i += 2;
    records.push_back(std::move(record));
    record.clear();
  }
  return records;
}

class OperatorRoutesTest : public nostr::testing::NostrSystemTest {
 protected:
  void startRoom(const std::string& settings) {
    system_.ballotOptions().OperatorPort = 0;
    system_.addRoom("movies.yaml", "!movies:x", "_movies_x", "vote_path: movies\n" + settings);
    start({"movies"});
    ASSERT_TRUE(testutil::eventually([&] { return room("movies").SubBuffer.load() != nullptr; }));
    ASSERT_NE(system_.ballot().operatorPort(), 0);
  }
  uint16_t operatorPort() { return system_.ballot().operatorPort(); }
  // Whether the operator port's /metrics holds the sample line `line`.
  bool scraped(const std::string& line) {
    return operatorGet("/metrics").body.find("\n" + line + "\n") != std::string::npos;
  }
  Reply operatorGet(const std::string& target) { return web::testing::get(operatorPort(), target); }
  Reply nameVote(const std::string& name, const std::string& text,
                 const std::string& submitter = "", int64_t time = 0) {
    return post("/movies/getVotes", "{\"voter_display_name\":" + jsonText(name) +
                                        ",\"selected_submission\":" + jsonText(text) +
                                        ",\"submitter\":" + jsonText(submitter) +
                                        ",\"submission_time\":" + std::to_string(time) + "}");
  }
};

// In a room whose results are hidden, the public answer shows no counts and
// the operator's shows them all: the list's texts, the votes for a text that
// is not on the list, and who voted when.
TEST_F(OperatorRoutesTest, WholeOutcomeWhateverTheResultsSetting) {
  startRoom("results: hidden\n");
  ASSERT_EQ(nameVote("Ana", "Moon").status, 200);
  system_.clock().advance(61);
  ASSERT_EQ(nameVote("Bo Smith", "Dune").status, 200);

  EXPECT_EQ(web::testing::get(system_.ballotPort(), "/movies/results").body,
            "{\"title\":null,\"closes_at\":null,\"closed\":false,\"results\":\"hidden\","
            "\"visible\":false,\"members\":2,\"voters\":2,\"tally\":null,\"leading\":null,"
            "\"other_votes\":null}\n");
  Reply whole = operatorGet("/movies/results");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("Content-Type"), "application/json");
  EXPECT_EQ(
      whole.body,
      "{\"title\":null,\"closes_at\":null,\"closed\":false,\"results\":\"hidden\","
      "\"visible\":true,\"members\":2,\"voters\":2,\"tally\":["
      "{\"submission\":\"Moon\",\"submitter\":\"Bo\",\"submission_time\":200,\"votes\":1},"
      "{\"submission\":\"Arrival\",\"submitter\":\"Ana\",\"submission_time\":100,"
      "\"votes\":0}],\"leading\":[\"Moon\"],\"other_votes\":1,"
      "\"other_tally\":[{\"submission\":\"Dune\",\"votes\":1}],"
      "\"voted\":[{\"voter_display_name\":\"Ana\",\"vote_timestamp\":\"2023-11-14T22:13:20Z\","
      "\"cast_with\":\"display_name\"},"
      "{\"voter_display_name\":\"Bo Smith\",\"vote_timestamp\":\"2023-11-14T22:14:21Z\","
      "\"cast_with\":\"display_name\"}]}\n");
  EXPECT_EQ(web::testing::post(operatorPort(), "/movies/results", "").status, 405);
  EXPECT_EQ(operatorGet("/nosuch/results").status, 404);
}

// Texts with commas, quotes, line breaks and a leading "=" come back from the
// CSV exactly as stored; the header row and CRLF line ends are as RFC 4180
// has them.
TEST_F(OperatorRoutesTest, VotesCsvReadsBackToTheStoredTexts) {
  startRoom("");
  const std::string awkward = "Say \"hi\", world\r\nand\nmore";
  ASSERT_EQ(nameVote("Ana", awkward, "Zoë", 1'700'000'100).status, 200);
  system_.clock().advance(5);
  ASSERT_EQ(nameVote("Bo Smith", "=HYPERLINK(\"http://x\")").status, 200);

  Reply csv = operatorGet("/movies/votes.csv");
  ASSERT_EQ(csv.status, 200);
  EXPECT_EQ(csv.header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(csv.header("Content-Disposition"), "attachment; filename=\"movies-votes.csv\"");
  EXPECT_TRUE(
      csv.body.starts_with("voter_display_name,selected_submission,submitter,submission_time,vote_"
                           "timestamp,cast_with\r\n"
                           "Ana,\"Say \"\"hi\"\", world\r\nand\nmore\",Zoë,2023-11-14T22:15:00Z,"
                           "2023-11-14T22:13:20Z,display_name\r\n"))
      << csv.body;
  const std::vector<std::vector<std::string>> expected = {
      {"voter_display_name", "selected_submission", "submitter", "submission_time",
       "vote_timestamp", "cast_with"},
      {"Ana", awkward, "Zoë", "2023-11-14T22:15:00Z", "2023-11-14T22:13:20Z", "display_name"},
      {"Bo Smith", "=HYPERLINK(\"http://x\")", "", "", "2023-11-14T22:13:25Z", "display_name"},
  };
  EXPECT_EQ(readCsv(csv.body), expected);

  // A room without votes: the header row alone.
  exec("movies", "DELETE FROM votes");
  EXPECT_EQ(operatorGet("/movies/votes.csv").body,
            "voter_display_name,selected_submission,submitter,submission_time,vote_timestamp,"
            "cast_with\r\n");
}

// A backup makes a new directory per request with a copy of every room's vote
// database that holds its votes; another in the same second gets a name of
// its own; only POST is taken.
TEST_F(OperatorRoutesTest, BackupCopiesEveryVoteDatabaseIntoANewDirectory) {
  system_.addRoom("books.yaml", "!books:x", "_books_x", "vote_path: books\n");
  startRoom("");
  ASSERT_EQ(nameVote("Ana", "Moon").status, 200);
  ASSERT_EQ(post("/books/getVotes",
                 "{\"voter_display_name\":\"Bo Smith\","
                 "\"selected_submission\":\"Arrival\"}")
                .status,
            200);

  std::vector<std::string> directories;
  for (int i = 0; i < 2; ++i) {
    Reply reply = web::testing::post(operatorPort(), "/backup", "");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    auto doc = boost::json::parse(reply.body).as_object();
    directories.emplace_back(doc.at("directory").as_string());
    EXPECT_EQ(doc.at("files"),
              boost::json::parse("[\"votes__books_x.db\",\"votes__movies_x.db\"]"));
  }
  const fs::path backups = fs::canonical(system_.dataDir()) / "backups";
  EXPECT_EQ(directories[0], (backups / "20231114T221320Z").string());
  EXPECT_EQ(directories[1], (backups / "20231114T221320Z-2").string());
  EXPECT_EQ(fs::status(directories[0]).permissions(), fs::perms::owner_all);

  for (const auto& [file, row] : std::vector<std::pair<std::string, std::string>>{
           {"votes__movies_x.db", "Ana|Moon"}, {"votes__books_x.db", "Bo Smith|Arrival"}}) {
    sql::Connection copy((fs::path(directories[0]) / file).string());
    auto check = copy.prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check);
    ASSERT_EQ(check->step(), Result<bool>(true));
    EXPECT_EQ(check->text(0), Result<std::string>("ok"));
    auto votes = copy.prepare(
        "SELECT group_concat(voter_display_name || '|' || selected_submission) FROM votes");
    ASSERT_TRUE(votes);
    ASSERT_EQ(votes->step(), Result<bool>(true));
    EXPECT_EQ(votes->text(0), Result<std::string>(row)) << file;
  }
  EXPECT_EQ(operatorGet("/backup").status, 405);
}

// The names under a directory, each "name/" for a directory and "name@" for a
// link, sorted; the directories' files as "dir/file".
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_symlink()) {
      names.push_back(name + "@");
    } else if (entry.is_directory()) {
      names.push_back(name + "/");
      for (const auto& inner : fs::directory_iterator(entry.path()))
        names.push_back(name + "/" + inner.path().filename().string());
    } else {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

void touch(const fs::path& file) { std::ofstream(file) << "x"; }

// Each backup that succeeds leaves the newest three (by name, the one just
// made always among them: a clock that stepped back does not lose it) and
// removes the older ones, and nothing else: not a name that only looks like a
// backup's, a link of a backup's name or what it points at, a file of that
// name, nor a backup directory that holds something the backup did not make.
TEST_F(OperatorRoutesTest, BackupsKeepTheNewestAndRemoveNothingElse) {
  system_.ballotOptions().Backups.Keep = 3;
  const fs::path backups = system_.dataDir() / "backups";
  const fs::path outside = system_.dataDir() / "elsewhere";
  fs::create_directories(outside);
  touch(outside / "votes__movies_x.db");
  fs::create_directories(backups);
  for (const char* set : {"20200101T000000Z", "20200101T000000Z-2", "20200101T000000Z-10"}) {
    fs::create_directory(backups / set);
    touch(backups / set / "votes__movies_x.db");
  }
  touch(backups / "20200101T000000Z" / "votes__movies_x.db-journal");
  // Not the backup's, each kept.
  fs::create_directory(backups / "20190101T000000Z");  // holds the operator's notes
  touch(backups / "20190101T000000Z" / "votes__movies_x.db");
  touch(backups / "20190101T000000Z" / "notes.txt");
  fs::create_directory(backups / "20190101T000001Z");  // holds a link
  fs::create_symlink(outside / "votes__movies_x.db",
                     backups / "20190101T000001Z" / "votes__books_x.db");
  fs::create_directory_symlink(outside, backups / "20180101T000000Z");
  touch(backups / "20170101T000000Z");
  for (const char* lookalike : {"20160101T000000Z-old", "20160101T000000Z-1", "20160101T000000Z-02",
                                "2016010T1000000Z", "20160101t000000Z", "x20160101T000000Z"}) {
    fs::create_directory(backups / lookalike);
    touch(backups / lookalike / "votes__movies_x.db");
  }
  touch(backups / "notes.txt");
  const std::vector<std::string> untouched = {
      "20160101T000000Z-02/",
      "20160101T000000Z-02/votes__movies_x.db",
      "20160101T000000Z-1/",
      "20160101T000000Z-1/votes__movies_x.db",
      "20160101T000000Z-old/",
      "20160101T000000Z-old/votes__movies_x.db",
      "2016010T1000000Z/",
      "2016010T1000000Z/votes__movies_x.db",
      "20170101T000000Z",
      "20180101T000000Z@",
      "20190101T000000Z/",
      "20190101T000000Z/notes.txt",
      "20190101T000000Z/votes__movies_x.db",
      "20190101T000001Z/",
      "20190101T000001Z/votes__books_x.db",
  };
  const std::vector<std::string> untouchedAfter = {
      "20160101t000000Z/", "20160101t000000Z/votes__movies_x.db", "notes.txt", "x20160101T000000Z/",
      "x20160101T000000Z/votes__movies_x.db"};
  auto expect = [&](std::vector<std::string> sets) {
    std::vector<std::string> want = untouched;
    for (const std::string& set : sets) {
      want.push_back(set + "/");
      want.push_back(set + "/votes__movies_x.db");
    }
    want.insert(want.end(), untouchedAfter.begin(), untouchedAfter.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(listing(backups), want);
  };
  startRoom("");
  ASSERT_EQ(nameVote("Ana", "Moon").status, 200);

  auto backup = [&] {
    Reply reply = web::testing::post(operatorPort(), "/backup", "");
    EXPECT_EQ(reply.status, 200) << reply.body;
  };
  backup();
  expect({"20200101T000000Z-2", "20200101T000000Z-10", "20231114T221320Z"});
  backup();
  expect({"20200101T000000Z-10", "20231114T221320Z", "20231114T221320Z-2"});
  for (int i = 0; i < 3; ++i) backup();
  expect({"20231114T221320Z-3", "20231114T221320Z-4", "20231114T221320Z-5"});
  // The clock steps back a year: the new backup stays, the oldest other goes.
  system_.clock().set(1700000000 - 365 * 86400);
  backup();
  expect({"20221114T221320Z", "20231114T221320Z-4", "20231114T221320Z-5"});
  EXPECT_EQ(listing(outside), std::vector<std::string>{"votes__movies_x.db"});
}

// One backup at a time: a second while one is being made is refused 409, and
// taken again once the first is done.
TEST_F(OperatorRoutesTest, OneBackupAtATime) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  system_.ballotOptions().Backups.FreeSpace = [&](const fs::path&) -> Result<uint64_t> {
    if (calls.fetch_add(1) == 0) {
      entered.set_value();
      released.wait();
    }
    return uint64_t{1} << 40;
  };
  startRoom("");
  std::future<Reply> first = std::async(
      std::launch::async, [&] { return web::testing::post(operatorPort(), "/backup", ""); });
  entered.get_future().wait();
  for (int i = 0; i < 3; ++i) {
    Reply second = web::testing::post(operatorPort(), "/backup", "");
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(second.body, "A backup is being made: try again when it is done\n");
  }
  // The other routes are answered meanwhile.
  EXPECT_EQ(operatorGet("/movies/votes.csv").status, 200);
  release.set_value();
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(web::testing::post(operatorPort(), "/backup", "").status, 200);
  EXPECT_EQ(listing(system_.dataDir() / "backups").size(), 4u);  // two directories, a copy each
}

// A backup is made only when the file system of the backups directory would
// keep twice the databases' size free after it; else 507 with the figures
// and nothing written. A free space that cannot be read fails the backup.
TEST_F(OperatorRoutesTest, RefusesABackupThatWouldLeaveTooLittleFree) {
  std::atomic<uint64_t> free{0};
  std::atomic<bool> unreadable{false};
  std::vector<fs::path> asked;
  std::mutex askedLock;
  system_.ballotOptions().Backups.FreeSpace = [&](const fs::path& dir) -> Result<uint64_t> {
    std::lock_guard lock(askedLock);
    asked.push_back(dir);
    if (unreadable) return fail("cannot read the free space of " + dir.string() + ": broken");
    return free.load();
  };
  system_.addRoom("books.yaml", "!books:x", "_books_x", "vote_path: books\n");
  startRoom("");
  ASSERT_EQ(nameVote("Ana", "Moon").status, 200);
  const fs::path backups = system_.dataDir() / "backups";
  const uint64_t size = fs::file_size(system_.dataDir() / "votes__movies_x.db") +
                        fs::file_size(system_.dataDir() / "votes__books_x.db");

  free = 3 * size - 1;
  Reply refused = web::testing::post(operatorPort(), "/backup", "");
  EXPECT_EQ(refused.status, 507);
  EXPECT_EQ(refused.body, fmt::format("Not enough free space for a backup: {} bytes free in {}; "
                                      "the copies take {} bytes and must leave twice that free\n",
                                      3 * size - 1, backups.string(), size));
  EXPECT_TRUE(fs::is_empty(backups));
  free = 0;
  EXPECT_EQ(web::testing::post(operatorPort(), "/backup", "").status, 507);
  EXPECT_TRUE(fs::is_empty(backups));

  free = 3 * size;
  EXPECT_EQ(web::testing::post(operatorPort(), "/backup", "").status, 200);
  EXPECT_EQ(listing(backups).size(), 3u);

  unreadable = true;
  Reply failed = web::testing::post(operatorPort(), "/backup", "");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body,
            "Backup failed: cannot read the free space of " + backups.string() + ": broken\n");
  EXPECT_EQ(listing(backups).size(), 3u);
  std::lock_guard lock(askedLock);
  for (const fs::path& dir : asked) EXPECT_EQ(dir, backups);
}

}  // namespace
}  // namespace ballotbox

namespace ballotbox {
namespace {

// The feed mirror's period is 100 ms here: a copy goes stale after 500 ms.
TEST_F(OperatorRoutesTest, HealthNamesEachFailingRoomAndWhy) {
  system_.addRoom("books.yaml", "!books:x", "_books_x", "vote_path: books\n");
  startRoom("");
  Reply well = operatorGet("/health");
  EXPECT_EQ(well.status, 200);
  EXPECT_EQ(well.header("Content-Type"), "application/json");
  EXPECT_EQ(well.body,
            "{\"state\":\"ok\",\"rooms\":[{\"slug\":\"books\",\"state\":\"ok\",\"why\":[]},"
            "{\"slug\":\"movies\",\"state\":\"ok\",\"why\":[]}]}\n");
  EXPECT_EQ(web::testing::post(operatorPort(), "/health", "").status, 405);
  for (const char* room : {"books", "movies"})
    EXPECT_TRUE(scraped(fmt::format("ballotbox_room_up{{room=\"{}\"}} 1", room))) << room;

  // Another process holds the books database's write lock past the busy
  // time-out: that room cannot take votes.
  sql::Connection other((system_.dataDir() / "votes__books_x.db").string());
  ASSERT_TRUE(other.exec("BEGIN IMMEDIATE"));
  Reply locked = operatorGet("/health");
  EXPECT_EQ(locked.status, 503);
  EXPECT_EQ(locked.body,
            "{\"state\":\"failing\",\"rooms\":[{\"slug\":\"books\",\"state\":\"failing\","
            "\"why\":[\"vote database: cannot be written: database is locked\"]},"
            "{\"slug\":\"movies\",\"state\":\"ok\",\"why\":[]}]}\n");
  ASSERT_TRUE(other.exec("ROLLBACK"));
  EXPECT_EQ(operatorGet("/health").status, 200);

  // roomfeed goes away: both rooms' copies age past five periods.
  system_.stopFeed();
  Reply stale;
  ASSERT_TRUE(testutil::eventually([&] {
    stale = operatorGet("/health");
    size_t found = 0;
    for (size_t at = 0;
         (at = stale.body.find("document: the last good copy", at)) != std::string::npos; ++at)
      ++found;
    return stale.status == 503 && found == 4;
  })) << stale.body;
  auto doc = boost::json::parse(stale.body).as_object();
  for (const auto& room : doc.at("rooms").as_array()) {
    const auto& why = room.at("why").as_array();
    ASSERT_EQ(why.size(), 2u) << stale.body;
    EXPECT_EQ(room.at("state"), "failing");
    for (const auto& [i, document] : {std::pair{0, "subs"}, std::pair{1, "users"}}) {
      const std::string text(why[static_cast<size_t>(i)].as_string());
      EXPECT_TRUE(text.starts_with(std::string(document) + " document: the last good copy is "))
          << text;
      EXPECT_NE(text.find(" old, 0.5 s or more (last fetch: Error fetching "), std::string::npos)
          << text;
    }
  }
  // The metrics say so too, with the failed fetches.
  const std::string metrics = operatorGet("/metrics").body;
  for (const char* room : {"books", "movies"}) {
    EXPECT_NE(metrics.find(fmt::format("\nballotbox_room_up{{room=\"{}\"}} 0\n", room)),
              std::string::npos)
        << room;
  }
  EXPECT_EQ(metrics.find("ballotbox_feed_fetches_total{document=\"users\",result=\"failed\"} 0\n"),
            std::string::npos);
}

// The last backup's time and result: at start the newest backup directory's
// (by name; other names, and files, are not backups), then each backup tried.
TEST_F(OperatorRoutesTest, BackupMetricsFollowTheLastBackup) {
  const fs::path backups = system_.dataDir() / "backups";
  for (const char* dir : {"20231101T000000Z", "20231102T030405Z-2", "20231102T030405Z", "later"})
    fs::create_directories(backups / dir);
  touch(backups / "20991231T000000Z");
  std::atomic<bool> unreadable{false};
  system_.ballotOptions().Backups.FreeSpace = [&](const fs::path& dir) -> Result<uint64_t> {
    if (unreadable) return fail("cannot read the free space of " + dir.string() + ": broken");
    return uint64_t{1} << 40;
  };
  startRoom("");
  // 2023-11-02T03:04:05Z
  EXPECT_TRUE(scraped("ballotbox_backup_last_success_timestamp_seconds 1698894245"));
  EXPECT_TRUE(scraped("ballotbox_backup_last_successful 1"));

  unreadable = true;
  EXPECT_EQ(web::testing::post(operatorPort(), "/backup", "").status, 500);
  EXPECT_TRUE(scraped("ballotbox_backup_last_success_timestamp_seconds 1698894245"));
  EXPECT_TRUE(scraped("ballotbox_backup_last_successful 0"));

  unreadable = false;
  EXPECT_EQ(web::testing::post(operatorPort(), "/backup", "").status, 200);
  // The system's clock: 2023-11-14T22:13:20Z.
  EXPECT_TRUE(scraped("ballotbox_backup_last_success_timestamp_seconds 1700000000"));
  EXPECT_TRUE(scraped("ballotbox_backup_last_successful 1"));
}

// roomfeed's health follows each room's last read of each database.
TEST_F(OperatorRoutesTest, FeedHealthFollowsTheLastReadOfEachDatabase) {
  system_.addRoom("movies.yaml", "!movies:x", "_movies_x", "vote_path: movies\n");
  system_.startFeed(0);
  const uint16_t port = system_.feed().operatorPort();
  ASSERT_NE(port, 0);
  Reply well;
  ASSERT_TRUE(testutil::eventually([&] {
    well = web::testing::get(port, "/health");
    return well.status == 200;
  })) << well.body;
  EXPECT_EQ(well.body,
            "{\"state\":\"ok\",\"rooms\":[{\"slug\":\"movies\",\"state\":\"ok\",\"why\":[]}]}\n");
  EXPECT_NE(
      web::testing::get(port, "/metrics").body.find("\nroomfeed_room_up{room=\"movies\"} 1\n"),
      std::string::npos);

  e2e::botWrite(system_.dataDir() / "users__movies_x.db", "DROP TABLE users;");
  Reply failing;
  ASSERT_TRUE(testutil::eventually([&] {
    failing = web::testing::get(port, "/health");
    return failing.status == 503;
  }));
  EXPECT_EQ(failing.body,
            "{\"state\":\"failing\",\"rooms\":[{\"slug\":\"movies\",\"state\":\"failing\","
            "\"why\":[\"users database: failed to query users: no such table: users\"]}]}\n");
  const std::string metrics = web::testing::get(port, "/metrics").body;
  EXPECT_NE(metrics.find("\nroomfeed_room_up{room=\"movies\"} 0\n"), std::string::npos) << metrics;
  EXPECT_EQ(metrics.find("\nroomfeed_read_failures_total{table=\"users\"} 0\n"), std::string::npos)
      << metrics;
  // The main port does not serve it.
  EXPECT_EQ(web::testing::get(system_.feedPort(), "/health").body.find("\"state\""),
            std::string::npos);
}

}  // namespace
}  // namespace ballotbox
