// End-to-end tests of the real roomfeed program: a temporary data directory
// with real room bot databases, the documents read over HTTP on port 9080.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "feed/documents.h"
#include "http/testing.h"
#include "tests/bot_db.h"
#include "tests/process.h"
#include "tests/programs.h"

namespace {

using namespace std::chrono_literals;
using e2e::Process;
using testutil::TempDir;

// The port is fixed, so two tests of this kind cannot run side by side; each needs the previous
// program gone before it starts its own.
constexpr uint16_t kPort = 9080;

// The method comes as text so that a table of cases can hold it beside the target. The wait loops
// below take a status of 0 to mean that nothing answered.
web::testing::Reply get(const std::string& target, const std::string& method = "GET") {
  return web::testing::request(kPort, boost::beast::http::string_to_verb(method), target);
}

// Waits until `target` answers with a body other than `notYet`.
std::string waitForDocument(const std::string& target, const std::string& notYet) {
  // After 10 s without such an answer the result is an empty string, which fails the caller's
  // comparison instead of hanging the test.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  std::string body;
  while (std::chrono::steady_clock::now() < deadline) {
    auto reply = get(target);
    // Any other body with status 200 ends the wait, and that includes the "roomfeed running" text
    // given for unknown paths. Callers must still check what they got.
    if (reply.status == 200 && reply.body != notYet) return reply.body;
    std::this_thread::sleep_for(50ms);
  }
  return body;
}

// Each test gets its own fixture and so its own data directory. The test body's Process is a
// local, destroyed before `data_`, so the directory outlives the program that uses it.
class RoomfeedTest : public testing::Test {
 protected:
  // Starts the program and waits in two stages, first for its start line and then for an answer on
  // the port. Neither wait is fatal: the program is returned even when one runs out, and the
  // test's own checks then fail. Configuration and databases must be written before the call if
  // the first read is to see them.
  std::unique_ptr<Process> start(const std::vector<std::string>& env = {}) {
    // The program runs in a subdirectory of the data directory, which is why its log names the
    // files as ../configs and ../suggestions_....
    auto p = std::make_unique<Process>(e2e::buildDir() / "roomfeed" / "roomfeed",
                                       data_.path() / "roomfeed", std::vector<std::string>{}, env);
    // The line as written, with or without the journal's priority before it.
    EXPECT_TRUE(testutil::eventually([&] {
      for (const auto& line : p->rawLogLines()) {
        if (line.ends_with(" roomfeed starting on :9080")) return true;
      }
      return false;
    })) << "no start line";
    // Wait until the port answers.
    for (int i = 0; i < 200; ++i) {
      // The start line is not enough, because it is logged before the port is bound;
      // TakenPortEndsWithStatusOne relies on that order. Up to 200 tries with 25 ms between them
      // allow at least 5 s.
      if (web::testing::get(kPort, "/").status != 0) break;
      std::this_thread::sleep_for(25ms);
    }
    return p;
  }
  TempDir data_{"roomfeed_e2e"};
};

// The start-up lines of a log, in order. The rooms' first reads run beside
// start-up, so their lines may come between these.
std::vector<std::string> startupLines(const std::vector<std::string>& logs) {
  std::vector<std::string> out;
  for (const std::string& line : logs) {
    if (line.starts_with("Serving room ") || line.starts_with("Skipping room ") ||
        line.starts_with("roomfeed starting")) {
      out.push_back(line);
    }
  }
  return out;
}

// Follows one room from its database rows to the exact bytes served, then checks the short paths
// that exist while there is a single room, the fallback text and the log.
TEST_F(RoomfeedTest, OneRoomServesExactDocumentsAndAliases) {
  data_.write("configs/movies.yaml", "room_id: \"!movies:x\"\nvote_path: movies\n");
  // Only Ana's and Cy's rows may appear. Bo's is already posted, one row has no user and Di's
  // timestamp is text; the last two are counted as scan errors further down.
  e2e::botWrite(data_.path() / "suggestions__movies_x.db",
                std::string(e2e::kSuggestionsSchema) +
                    "INSERT INTO suggestions (user, timestamp, message, is_posted) VALUES "
                    "('Ana', 100, 'Tom & Jerry <3>', 0), ('Bo', 300, 'Posted', 1), ('Cy', 200, "
                    "'Two\nLines', 0),"
                    "(NULL, 250, 'No author', 0), ('Di', 'soon', 'Text time', 0);");
  e2e::botWrite(
      data_.path() / "users__movies_x.db",
      std::string(e2e::kUsersSchema) +
          "INSERT INTO users VALUES ('@zed:x', 'Zed', 10, 50, NULL), ('@ana:x', 'Ana', 20, 9, 7),"
          "('@nul:x', NULL, 1, 1, 1);"
          "INSERT INTO fetch_log (most_recent_post, timestamp) VALUES (111, 1), (222, 2);");
  auto roomfeed = start();

  const std::string subs =
      "{\"Submissions\":[{\"submitter\":\"Cy\",\"submission_time\":200,\"submission\":"
      "\"Two\\nLines\"},"
      "{\"submitter\":\"Ana\",\"submission_time\":100,\"submission\":\"Tom \\u0026 Jerry "
      "\\u003c3\\u003e\"}],"
      "\"Mtx\":{}}\n";
  // Members are ordered by id, so @ana:x precedes @zed:x although it was inserted second. Zed's
  // NULL last activity becomes 0, while @nul:x, whose display name is NULL, is left out
  // altogether. The most recent post is 222, from the later fetch_log row.
  const std::string users =
      "{\"users\":{\"@ana:x\":{\"user_name\":\"@ana:x\",\"display_name\":\"Ana\",\"last_active\":7,"
      "\"number_of_posts\":9,\"last_seen\":20},\"@zed:x\":{\"user_name\":\"@zed:x\",\"display_"
      "name\":\"Zed\","
      "\"last_active\":0,\"number_of_posts\":50,\"last_seen\":10}},\"most_recent_post\":222}\n";
  // The second argument is the document served before the first read has finished; without waiting
  // past it the comparison could run too early.
  EXPECT_EQ(waitForDocument("/movies/subs", "{\"Submissions\":null,\"Mtx\":{}}\n"), subs);
  EXPECT_EQ(waitForDocument("/movies/users", "{\"users\":{},\"most_recent_post\":0}\n"), users);

  // The method makes no difference to the answer. Unknown paths give the list of rooms with status
  // 200, not 404, and a trailing slash is enough to make a path unknown.
  for (const auto& [method, target, body] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", "/subs", subs},
           {"POST", "/movies/users", users},
           {"DELETE", "/users", users},
           {"GET", "/", "roomfeed running. Rooms: movies\n"},
           {"GET", "/nothing-here", "roomfeed running. Rooms: movies\n"},
           {"GET", "/movies/subs/", "roomfeed running. Rooms: movies\n"},
       }) {
    auto reply = get(target, method);
    EXPECT_EQ(reply.status, 200) << method << " " << target;
    EXPECT_EQ(reply.body, body) << method << " " << target;
  }
  auto doc = get("/movies/subs");
  EXPECT_EQ(doc.header("Content-Type"), "application/json");
  EXPECT_EQ(get("/").header("Content-Type"), "text/plain");

  auto logs = roomfeed->logLines();
  EXPECT_EQ(startupLines(logs).at(0),
            "Serving room '!movies:x' under /movies (db ../suggestions__movies_x.db)");
  EXPECT_NE(std::find(logs.begin(), logs.end(), "Loaded 2 submissions from database"), logs.end());
  EXPECT_NE(
      std::find(logs.begin(), logs.end(), "Loaded 2 users from database (most recent post: 222)"),
      logs.end());
  // Two rows of suggestions (no user, text time) and one of users (no display name) make three.
  EXPECT_EQ(
      std::count_if(logs.begin(), logs.end(),
                    [](const std::string& l) { return l.starts_with("Error scanning row: "); }),
      3);
}

// A large room's document, which the program writes in pieces as it sends
// it: the whole document, member for member.
TEST_F(RoomfeedTest, LargeRoomServesTheWholeDocument) {
  data_.write("config.yaml", "room_id: \"!big:x\"\n");
  // The rows follow from i, so single members can be checked by arithmetic: every third name needs
  // escaping, the others hold a two-byte UTF-8 letter, and every 97th last activity is NULL. The
  // post counts do not follow the row order: i = 1 gives 7919 % 5003 = 2916 and i = 2 gives 829.
  e2e::botWrite(
      data_.path() / "users__big_x.db",
      std::string(e2e::kUsersSchema) +
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
          "40000) INSERT INTO users SELECT printf('@m%d:x', i), "
          "CASE WHEN i % 3 = 0 THEN printf('Tom & <Jerry> %d', i) ELSE printf('Zo\xc3\xab "
          "%d', i) END, i, (i * 7919) % 5003, CASE WHEN i % 97 = 0 THEN NULL ELSE i END "
          "FROM n;"
          "INSERT INTO fetch_log (most_recent_post, timestamp) VALUES (5, 1);");
  auto roomfeed = start();
  // The document is requested once, without a retry, so the load has to be logged first.
  ASSERT_TRUE(roomfeed->waitForLog("Loaded 40000 users from database (most recent post: 5)"));
  const std::string body = get("/users").body;
  auto doc = feed::decodeUsers(body);
  ASSERT_TRUE(doc.has_value()) << body.substr(0, 200);
  ASSERT_NE(doc->Users, nullptr);
  EXPECT_EQ(doc->Users->size(), 40000u);
  EXPECT_EQ(doc->MostRecentPost, 5);
  // Written again by the map's own encoder, the members give the same bytes.
  EXPECT_EQ(feed::encodeUsers(doc->Users.get(), doc->MostRecentPost), body);
  // An id that is not in the document gives a default User, so the lookup never dereferences
  // end().
  auto member = [&](const std::string& id) {
    auto found = std::find_if(doc->Users->begin(), doc->Users->end(),
                              [&](const auto& entry) { return entry.first == id; });
    return found != doc->Users->end() ? found->second : feed::User{};
  };
  // 3 is divisible by 3, so it has the name with & and <; 97 falls on a NULL activity, served as
  // 0; 40000 is the last row.
  EXPECT_EQ(member("@m3:x").DisplayName, "Tom & <Jerry> 3");
  EXPECT_EQ(member("@m97:x").LastActive, 0);
  EXPECT_EQ(member("@m40000:x").LastSeen, 40000);
}

TEST_F(RoomfeedTest, MissingDatabasesServeInitialValuesAndLeaveEmptyFiles) {
  data_.write("config.yaml", "room_id: lonely\n");
  auto roomfeed = start();
  // Once these errors are logged the reads have been tried and have failed, so the documents below
  // are what a room without tables keeps serving. The two empty forms differ: null for
  // submissions, {} for users.
  ASSERT_TRUE(roomfeed->waitForLog("Error querying users: no such table: users"));
  EXPECT_TRUE(roomfeed->waitForLog("Error querying submissions: no such table: suggestions"));
  EXPECT_TRUE(roomfeed->waitForLog("Error querying most recent post: no such table: fetch_log"));
  EXPECT_EQ(get("/lonely/subs").body, "{\"Submissions\":null,\"Mtx\":{}}\n");
  EXPECT_EQ(get("/lonely/users").body, "{\"users\":{},\"most_recent_post\":0}\n");
  EXPECT_TRUE(std::filesystem::exists(data_.path() / "suggestions_lonely.db"));
  EXPECT_TRUE(std::filesystem::exists(data_.path() / "users_lonely.db"));
}

// Under the journal each line starts with its priority; a JOURNAL_STREAM that
// names another file than standard error leaves the lines as they are.
TEST_F(RoomfeedTest, JournalLinesCarryTheirPriorityOnlyWhenStandardErrorIsTheJournal) {
  data_.write("config.yaml", "room_id: lonely\n");
  {
    // The block destroys this Process before the next one starts, since both use port 9080.
    auto roomfeed = start({e2e::journalStreamFor(data_.path() / "roomfeed")});
    ASSERT_TRUE(testutil::eventually([&] {
      std::vector<std::string> entries;
      for (const auto& line : roomfeed->rawLogLines()) entries.push_back(e2e::journalEntry(line));
      auto has = [&](const std::string& e) {
        return std::find(entries.begin(), entries.end(), e) != entries.end();
      };
      // 3 and 6 are the syslog levels for errors and information. The four lines are looked up in
      // any order and polled for, as the room's reads log beside start-up.
      return has("<3>[lonely] Error querying users: no such table: users") &&
             has("<3>[lonely] Error querying submissions: no such table: suggestions") &&
             has("<6>Serving room 'lonely' under /lonely (db ../suggestions_lonely.db)") &&
             has("<6>roomfeed starting on :9080");
    })) << testing::PrintToString(roomfeed->rawLogLines());
  }
  // JOURNAL_STREAM holds a device and an inode number; 0:0 does not match the program's standard
  // error.
  auto elsewhere = start({"JOURNAL_STREAM=0:0"});
  ASSERT_TRUE(elsewhere->waitForLog("Error querying users: no such table: users"));
  for (const auto& line : elsewhere->rawLogLines()) EXPECT_NE(line[0], '<') << line;
}

TEST_F(RoomfeedTest, SeveralRoomsDuplicateAndNonPlainSlugs) {
  // Slugs are made from the room id when there is no vote_path: "!a:b" and "!a_b" both give a-b,
  // and "Book Club" gives book-club. The file read first keeps the slug, here a.yaml.
  data_.write("configs/a.yaml", "room_id: \"!a:b\"\n");
  data_.write("configs/b.yaml", "room_id: \"!a_b\"\n");                      // slug a-b again
  data_.write("configs/c.yaml", "room_id: \"!c:x\"\nvote_path: \"c/d\"\n");  // not a plain segment
  data_.write("configs/d.yaml", "room_id: \"Book Club\"\n");
  // This file leaves no trace in the log, neither as served nor as skipped.
  data_.write("configs/d-example.yaml", "room_id: skipped\n");
  auto roomfeed = start();
  EXPECT_EQ(get("/").body, "roomfeed running. Rooms: a-b, book-club\n");
  EXPECT_EQ(get("/subs").body,
            "roomfeed running. Rooms: a-b, book-club\n");  // no aliases with two rooms
  // Only the start of the body is compared, which tells the room's document from the fallback
  // text; the room has no suggestions table.
  EXPECT_EQ(get("/book-club/subs").body.rfind("{\"Submissions\":", 0), 0u);
  auto logs = roomfeed->logLines();
  EXPECT_EQ(startupLines(logs),
            (std::vector<std::string>{
                "Serving room '!a:b' under /a-b (db ../suggestions__a_b.db)",
                "Skipping room !a_b: slug /a-b already in use by another config "
                "(../configs/b.yaml; taken by ../configs/a.yaml)",
                "Skipping room !c:x: slug 'c/d' is not a plain path segment",
                "Serving room 'Book Club' under /book-club (db ../suggestions_Book_Club.db)",
                "roomfeed starting on :9080",
            }));
}

TEST_F(RoomfeedTest, NoConfigurationIsFatal) {
  // start() would wait for a start line that never comes here, so the Process is made directly.
  Process roomfeed(e2e::buildDir() / "roomfeed" / "roomfeed", data_.path() / "roomfeed");
  EXPECT_EQ(roomfeed.waitExit(10s), 1);
  auto logs = roomfeed.logLines();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].rfind("Failed to load configs: failed to read config file: ", 0), 0u)
      << logs[0];
}

TEST_F(RoomfeedTest, TakenPortEndsWithStatusOne) {
  // A missing configuration also ends with status 1, so the program needs a valid one to get as
  // far as the port, and the log must show which failure it was.
  data_.write("config.yaml", "room_id: \"!r:x\"\n");
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // SO_REUSEADDR lets this bind succeed while connections of earlier tests are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening matters: on Linux, two sockets that both set SO_REUSEADDR can bind the same port as
  // long as neither listens. The listener on all addresses also blocks the program's narrower
  // 127.0.0.1.
  ASSERT_EQ(::listen(fd, 1), 0);
  Process roomfeed(e2e::buildDir() / "roomfeed" / "roomfeed", data_.path() / "roomfeed");
  EXPECT_EQ(roomfeed.waitExit(10s), 1);
  ::close(fd);
  // The reading tasks log beside start-up, so look for the two lines in order.
  auto logs = roomfeed.logLines();
  auto started = std::find(logs.begin(), logs.end(), "roomfeed starting on :9080");
  ASSERT_NE(started, logs.end());
  // The search begins at the start line, so a bind error logged before it would not count.
  auto failed = std::find_if(started, logs.end(), [](const std::string& l) {
    return l == "listen tcp 127.0.0.1:9080: bind: address already in use";
  });
  EXPECT_NE(failed, logs.end()) << testing::PrintToString(logs);
}

// A room file that fails is listed by /health; its room, once mended, comes
// with a reload, and a room whose file went is no longer served.
TEST_F(RoomfeedTest, ReloadServesTheMendedFileAndDropsTheRemovedOne) {
  e2e::writeRoom(data_, "a.yaml", "!movies:x", "_movies_x", "vote_path: movies\n");
  // The unclosed bracket makes the file invalid YAML. The room's databases are written all the
  // same, so the mended file has suggestions to serve later.
  e2e::writeRoom(data_, "b.yaml", "!books:x", "_books_x", "vote_path: [books\n");
  auto roomfeed = start();
  constexpr uint16_t kOperatorPort = 9083;
  auto health = web::testing::get(kOperatorPort, "/health");
  // One bad file does not stop the program, which serves the other room, but health stays at 503
  // until every file loads.
  EXPECT_EQ(health.status, 503);
  EXPECT_NE(health.body.find("\"failed\":[{\"file\":\"../configs/b.yaml\",\"error\":\"failed to "
                             "parse config: yaml-cpp: "),
            std::string::npos)
      << health.body;

  data_.write("configs/b.yaml", "room_id: \"!books:x\"\nvote_path: books\n");
  std::filesystem::remove(data_.path() / "configs" / "a.yaml");
  auto reload = web::testing::request(kOperatorPort, boost::beast::http::verb::post, "/reload");
  EXPECT_EQ(reload.status, 200);
  EXPECT_EQ(reload.body,
            "{\"state\":\"ok\",\"added\":[\"books\"],\"removed\":[\"movies\"],"
            "\"changed\":[],\"failed\":[]}\n");
  // The new room's first read may finish after the reload has answered, hence the wait past its
  // initial document.
  EXPECT_NE(waitForDocument("/books/subs", "{\"Submissions\":null,\"Mtx\":{}}\n").find("Arrival"),
            std::string::npos);
  // The removed room's paths answer as any unknown path.
  EXPECT_EQ(get("/movies/subs").body, "roomfeed running. Rooms: books\n");
  EXPECT_EQ(web::testing::get(kOperatorPort, "/health").status, 200);
}

}  // namespace
