// "roomfeed --check" and "ballotbox --check" through the real programs, over
// real files in a temporary data directory: what each prints per room, the
// problems it finds, its exit status, and that it leaves the files as they
// were. Cases about permissions run the program as the user nobody (with
// setpriv) when the test runs as root, since root may open every file.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/bot_db.h"
#include "tests/process.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using e2e::Process;
using testutil::TempDir;

// One row of the table that CheckTest runs. setUp fills an empty data directory, the program then
// checks it, and the exit status and the printed lines must match the row exactly and in order.
struct CheckCase {
  const char* name;
  // Names the binary, its directory below the build directory, and the working directory made
  // inside the data directory. The program runs one level below the data, which is why the
  // expected paths begin with "../".
  const char* program;  // "roomfeed" or "ballotbox"
  // Runs before the working directory is made and before the first listing is taken, so what it
  // writes or chmods counts as the state that the check must leave alone.
  std::function<void(const TempDir&)> setUp;
  // Set where the outcome depends on permission bits, which root would bypass. Such a case is
  // skipped when the test does not run as root, since it could not switch user.
  bool asServiceUser;  // run as nobody when the test runs as root
  // 1 in the rows that expect a problem line, even when a room would still start, and 0 in the
  // others.
  int status;
  // The whole output but its first line (the data directory and the user) and
  // root's note.
  std::vector<std::string> lines;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CheckCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

// Makes both bot databases with their tables and no rows. safeID is the room ID in the form used
// in file names: "!movies:x" is "_movies_x", hence the two underscores in
// "suggestions__movies_x.db". Call it once per ID in a directory, because CREATE TABLE fails on a
// table that exists. botWrite's ASSERT returns from botWrite alone, so after a failure the set-up
// goes on, with the failure recorded.
void writeBotDatabases(const TempDir& data, const std::string& safeID) {
  e2e::botWrite(data.path() / ("suggestions_" + safeID + ".db"), e2e::kSuggestionsSchema);
  e2e::botWrite(data.path() / ("users_" + safeID + ".db"), e2e::kUsersSchema);
}

// Creating a table makes SQLite write a real file header; opening a connection alone would leave
// an empty file. The single column is enough, as the cases expect no complaint about the table's
// shape.
void writeVoteDatabase(const TempDir& data, const std::string& safeID) {
  e2e::botWrite(data.path() / ("votes_" + safeID + ".db"), "CREATE TABLE votes (id INTEGER)");
}

// Every file below the data directory with its size and mode, to show that a
// check changes nothing.
std::set<std::string> listing(const fs::path& dir) {
  // A set, because directory iteration has no fixed order and two listings are compared with ==.
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // The run's own output goes to these two logs in the working directory, so they differ between
    // the two listings even when the check changes nothing.
    if (entry.path().filename() == "stdout.log" || entry.path().filename() == "stderr.log")
      continue;
    // lstat describes a symbolic link itself and not its target, so replacing a file by a link
    // would show in the mode.
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    out.insert(entry.path().string() + " " + std::to_string(st.st_size) + " " +
               std::to_string(st.st_mode));
  }
  return out;
}

// A newline at the end of the text adds no empty line, blank lines in between are kept as empty
// strings, and empty text gives an empty vector.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Compared with a whole line, so it must match the program's wording to the letter; otherwise the
// note stays in the output and the cases run as root fail.
const std::string kRootNote =
    "(root may read and write every file: run the check as the service user to see its "
    "permissions)";

// The names become parts of test names, so they must be unique and made of letters and digits.
// Paths in the expected lines are relative to the working directory, which keeps the random part
// of the temporary directory out of them.
const CheckCase kCases[] = {
    {"RoomfeedOneRoomReady",
     "roomfeed",
     [](const TempDir& d) {
       // vote_path sets the slug, here /movies. The database names still come from the room ID.
       d.write("configs/movies.yaml", "room_id: \"!movies:x\"\nvote_path: movies\n");
       writeBotDatabases(d, "_movies_x");
     },
     false,
     0,
     {"Room '!movies:x' under /movies",
      "  suggestions database ../suggestions__movies_x.db: present, readable, writable",
      "  users database ../users__movies_x.db: present, readable, writable",
      "Rooms that would start: 1. Problems: 0."}},
    {"RoomfeedBotDatabaseMissingOrNotSQLite",
     "roomfeed",
     [](const TempDir& d) {
       // With no vote_path the slug is made from the room ID: "!movies:x" gives /movies-x, while
       // the file names use _movies_x.
       d.write("configs/movies.yaml", "room_id: \"!movies:x\"\n");
       // The file can be opened but has no SQLite header, and no users database is written, so the
       // two databases show two different problems. The room is still counted as one that would
       // start.
       d.write("suggestions__movies_x.db", "room bot notes, not a database\n");
     },
     false,
     1,
     {"Room '!movies:x' under /movies-x",
      "  suggestions database ../suggestions__movies_x.db: present, readable, writable, not a "
      "SQLite database",
      "  problem: the suggestions database ../suggestions__movies_x.db is not a SQLite database",
      "  users database ../users__movies_x.db: missing",
      "  problem: the users database ../users__movies_x.db is missing: the room bot has not made "
      "it",
      "Rooms that would start: 1. Problems: 2."}},
    {"RoomfeedBotDatabaseUnreadable",
     "roomfeed",
     [](const TempDir& d) {
       d.write("configs/movies.yaml", "room_id: \"!movies:x\"\nvote_path: movies\n");
       writeBotDatabases(d, "_movies_x");
       // The files belong to root, so nobody is judged by the "others" bits. This mode grants
       // those none, and the users database becomes unreadable, which is a problem.
       fs::permissions(d.path() / "users__movies_x.db", fs::perms::owner_read);
       // Others may read but not write. roomfeed reports that state without counting it as a
       // problem, so the total stays at 1.
       fs::permissions(d.path() / "suggestions__movies_x.db",
                       fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
     },
     true,
     1,
     {"Room '!movies:x' under /movies",
      "  suggestions database ../suggestions__movies_x.db: present, readable, not writable",
      "  users database ../users__movies_x.db: present, not readable, not writable",
      "  problem: the users database ../users__movies_x.db cannot be read",
      "Rooms that would start: 1. Problems: 1."}},
    {"RoomfeedNoConfiguration",
     "roomfeed",
     [](const TempDir&) {},
     false,
     1,
     {"problem: Failed to load configs: failed to read config file: ../config.yaml: No such file "
      "or directory",
      "Rooms that would start: 0. Problems: 1."}},
    {"RoomfeedBrokenFileDuplicateAndNonPlainSlugs",
     "roomfeed",
     [](const TempDir& d) {
       // "!a:b" and "!a_b" both give the slug a-b. a.yaml comes first by file name and keeps it;
       // b.yaml is the one skipped.
       d.write("configs/a.yaml", "room_id: \"!a:b\"\n");
       d.write("configs/b.yaml", "room_id: \"!a_b\"\n");                      // a-b again
       d.write("configs/c.yaml", "room_id: \"!c:x\"\nvote_path: \"c/d\"\n");  // not plain
       // A file that does not parse is reported ahead of the rooms, while the slug problems of
       // b.yaml and c.yaml come after the room that was accepted.
       d.write("configs/d.yaml", "room_id: [unclosed\n");
       // Adds neither a room nor a problem: the total is 3, for b.yaml, c.yaml and d.yaml.
       d.write("configs/e-example.yaml", "room_id: skipped without a word\n");
       writeBotDatabases(d, "_a_b");
     },
     false,
     1,
     {"problem: Error loading config ../configs/d.yaml: failed to parse config: yaml-cpp: error "
      "at line 2, column 1: end of sequence flow not found",
      "Room '!a:b' under /a-b",
      "  suggestions database ../suggestions__a_b.db: present, readable, writable",
      "  users database ../users__a_b.db: present, readable, writable",
      "problem: Skipping room !a_b: slug /a-b already in use by another config "
      "(../configs/b.yaml; taken by ../configs/a.yaml)",
      "problem: Skipping room !c:x: slug 'c/d' is not a plain path segment",
      "Rooms that would start: 1. Problems: 3."}},
    {"BallotboxFreshDataDirectory",
     "ballotbox",
     [](const TempDir& d) {
       d.write("configs/movies.yaml", "room_id: \"!movies:x\"\nvote_path: movies\n");
       d.write("configs/books.yaml",
               "room_id: \"!books:y\"\nhomeserver: \"https://matrix.example.org\"\n");
     },
     false,
     0,
     {"Room '!books:y' under /books-y",
      "  vote database ../votes__books_y.db: missing, made at start",
      "  homeserver https://matrix.example.org", "Room '!movies:x' under /movies",
      "  vote database ../votes__movies_x.db: missing, made at start",
      "  homeserver https://matrix.org", "Rooms that would start: 2. Problems: 0."}},
    {"BallotboxExistingVoteDatabase",
     "ballotbox",
     [](const TempDir& d) {
       // A single config.yaml in the data directory serves in place of a configs directory.
       d.write("config.yaml", "room_id: \"!movies:x\"\nvote_path: movies\n");
       writeVoteDatabase(d, "_movies_x");
     },
     false,
     0,
     {"Room '!movies:x' under /movies",
      "  vote database ../votes__movies_x.db: present, readable, writable",
      "  homeserver https://matrix.org", "Rooms that would start: 1. Problems: 0."}},
    {"BallotboxVoteDatabaseNotSQLiteOrADirectory",
     "ballotbox",
     [](const TempDir& d) {
       d.write("configs/a.yaml", "room_id: \"!a:x\"\n");
       d.write("configs/b.yaml", "room_id: \"!b:x\"\n");
       d.write("votes__a_x.db", "some other file\n");
       // A directory where the database should be exists but is no regular file, so it gets a
       // different state from the text file beside it, and both rooms are refused.
       fs::create_directory(d.path() / "votes__b_x.db");
     },
     false,
     1,
     {"Room '!a:x' under /a-x",
      "  vote database ../votes__a_x.db: present, readable, writable, not a SQLite database",
      "  homeserver https://matrix.org",
      "  problem: the vote database ../votes__a_x.db is not a SQLite database",
      "Room '!b:x' under /b-x", "  vote database ../votes__b_x.db: present, not a regular file",
      "  homeserver https://matrix.org",
      "  problem: the vote database ../votes__b_x.db cannot be opened for reading and writing",
      "Rooms that would start: 0. Problems: 2."}},
    {"BallotboxDataDirectoryNotWritable",
     "ballotbox",
     [](const TempDir& d) {
       d.write("configs/movies.yaml", "room_id: \"!movies:x\"\nvote_path: movies\n");
       d.write("configs/books.yaml", "room_id: \"!books:y\"\n");
       writeVoteDatabase(d, "_books_y");
       // The file itself is open to everyone, so the problem expected for this room can come from
       // the directory alone: SQLite has to create its journal beside the database.
       fs::permissions(d.path() / "votes__books_y.db", fs::perms::all);
       // The data directory: readable by all, writable by its owner only.
       fs::permissions(d.path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
     },
     true,
     1,
     {"Room '!books:y' under /books-y",
      "  vote database ../votes__books_y.db: present, readable, writable",
      "  homeserver https://matrix.org",
      "  problem: votes cannot be written to ../votes__books_y.db: the data directory, where "
      "SQLite keeps its journal, is not writable by this user",
      "Room '!movies:x' under /movies",
      "  vote database ../votes__movies_x.db: missing, made at start",
      "  homeserver https://matrix.org",
      "  problem: the vote database ../votes__movies_x.db cannot be created: the data directory "
      "is not writable by this user",
      "Rooms that would start: 0. Problems: 2."}},
    {"BallotboxVoteDatabaseReadOnly",
     "ballotbox",
     [](const TempDir& d) {
       d.write("configs/movies.yaml", "room_id: \"!movies:x\"\nvote_path: movies\n");
       writeVoteDatabase(d, "_movies_x");
       fs::permissions(d.path() / "votes__movies_x.db",
                       fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
       // The reverse of the previous case: the directory is writable by all and the file is
       // read-only for nobody, so the file's own mode is what stops the room.
       fs::permissions(d.path(), fs::perms::all);
     },
     true,
     1,
     {"Room '!movies:x' under /movies",
      "  vote database ../votes__movies_x.db: present, readable, not writable",
      "  homeserver https://matrix.org",
      "  problem: the vote database ../votes__movies_x.db cannot be opened for reading and "
      "writing",
      "Rooms that would start: 0. Problems: 1."}},
    {"BallotboxDuplicateSlugFromSlugMap",
     "ballotbox",
     [](const TempDir& d) {
       d.write("configs/a.yaml", "room_id: \"!a:x\"\n");
       d.write("configs/b.yaml", "room_id: \"!b:x\"\n");
       // Without this map the slugs would be a-x and b-x and would not clash. It gives both rooms
       // "films", and the room from a.yaml keeps it.
       d.write("room_slugs.json", "{\"!a:x\": \"films\", \"!b:x\": \"films\"}");
     },
     false,
     1,
     {"Room '!a:x' under /films", "  vote database ../votes__a_x.db: missing, made at start",
      "  homeserver https://matrix.org",
      "problem: Skipping room !b:x: slug /films already in use by another config "
      "(../configs/b.yaml; taken by ../configs/a.yaml)",
      "Rooms that would start: 1. Problems: 1."}},
    // Each proof word is read and refused when unknown, by both checks
    // (BadSettingsAgreementTest).
    // roomfeed's check reads the vote settings as ballotbox's does, though
    // roomfeed itself serves no vote.
    {"RoomfeedChecksProofAsBallotboxDoes",
     "roomfeed",
     [](const TempDir& d) {
       d.write("configs/a.yaml", "room_id: \"!a:x\"\nproof: kept\n");
       d.write("configs/c.yaml", "room_id: \"!c:x\"\nproof: maybe\n");
       writeBotDatabases(d, "_a_x");
       // The refused room gets its databases too, so the one problem counted can come from its
       // proof setting alone.
       writeBotDatabases(d, "_c_x");
     },
     false,
     1,
     {"problem: Error loading config ../configs/c.yaml: failed to parse config: proof: \"maybe\" "
      "is not one of any, signed, kept",
      "Room '!a:x' under /a-x",
      "  suggestions database ../suggestions__a_x.db: present, readable, writable",
      "  users database ../users__a_x.db: present, readable, writable",
      "Rooms that would start: 1. Problems: 1."}},
};

class CheckTest : public testing::TestWithParam<CheckCase> {};

TEST_P(CheckTest, PrintsRoomsAndProblems) {
  const CheckCase& c = GetParam();
  // Checked before anything is created, so a skipped case leaves no work behind.
  if (c.asServiceUser && ::geteuid() != 0) GTEST_SKIP() << "needs root, to run as nobody";
  TempDir data("check_e2e");
  c.setUp(data);
  const fs::path work = data.path() / c.program;
  fs::create_directories(work);
  const bool switchUser = c.asServiceUser;
  if (switchUser) {
    // nobody must reach the working directory (its two logs are opened before
    // the switch); the data directory's write permission is the case's.
    fs::permissions(work, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    // Adds bits and removes none, so a write permission that setUp granted or withheld for others
    // stays as it was.
    fs::permissions(data.path(), fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::add);
  }
  // Taken after the permission changes, because the mode is part of an entry and the working
  // directory is among those listed.
  const auto before = listing(data.path());
  // Made absolute because the program starts in another working directory, where a relative path
  // would lead elsewhere.
  const fs::path binary = fs::absolute(e2e::buildDir() / c.program / c.program);
  std::unique_ptr<Process> p;
  if (switchUser) {
    // The group is changed and the supplementary groups are dropped as well; otherwise root's
    // groups could still grant access through the files' group bits. setpriv replaces itself with
    // the program, so the exit status seen below is the check's own.
    p = std::make_unique<Process>(
        "/usr/bin/setpriv", work,
        std::vector<std::string>{"--reuid=65534", "--regid=65534", "--clear-groups",
                                 binary.string(), "--check"});
  } else {
    p = std::make_unique<Process>(binary, work, std::vector<std::string>{"--check"});
  }
  // Waiting for the exit first means that the output read afterwards is complete.
  EXPECT_EQ(p->waitExit(30s), c.status) << p->output();
  std::vector<std::string> lines = linesOf(p->output());
  ASSERT_FALSE(lines.empty());
  // Compares a prefix. After a switch the user must be nobody; otherwise the name is left open, as
  // it depends on who runs the tests. The path is made canonical because the temporary directory
  // may be reached through a symbolic link.
  EXPECT_TRUE(lines[0].starts_with("Data directory " + fs::canonical(data.path()).string() +
                                   ", checked as user " + (switchUser ? "nobody" : "")))
      << lines[0];
  lines.erase(lines.begin());
  // The note is there only when the check runs as root, so it is removed if present and the same
  // expected lines serve every user.
  if (!lines.empty() && lines[0] == kRootNote) lines.erase(lines.begin());
  EXPECT_EQ(lines, c.lines);
  EXPECT_EQ(p->logLines(), std::vector<std::string>{}) << "the check logs nothing";
  // Also catches files left behind by opening a database, such as a journal, since a new path is a
  // new entry.
  EXPECT_EQ(listing(data.path()), before) << "the check changed the data directory";
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<CheckCase>& p) {
                           return std::string(p.param.name);
                         });

// A room file with one setting of the wrong form, beside a good one: both
// checks refuse it with the same problem line and exit 1, whether the
// setting is one that only ballotbox uses or not.
TEST(BadSettingsAgreementTest, BothChecksRefuseTheSameFiles) {
  struct Bad {
    const char* setting;  // the line added to the room file
    const char* problem;  // the check's problem line after "failed to parse config: "
  };
  const Bad kBad[] = {
      {"voting_closes_at: 2027-01-15 20:00",
       "voting_closes_at: \"2027-01-15 20:00\" is not an RFC 3339 time with seconds and an "
       "offset"},
      {"voting_closes_at: 2027-01-15T20:00:00",
       "voting_closes_at: \"2027-01-15T20:00:00\" is not an RFC 3339 time with seconds and an "
       "offset"},
      {"results: sometimes", "results: \"sometimes\" is not one of open, after_close, hidden"},
      {"results: Open", "results: \"Open\" is not one of open, after_close, hidden"},
      {"proof: maybe", "proof: \"maybe\" is not one of any, signed, kept"},
      {"title: [a, b]", "yaml-cpp: error at line 2, column 8: bad conversion"},
      {"vote_activity_hours: many", "yaml-cpp: error at line 2, column 22: bad conversion"},
      {"homeserver: {url: x}", "yaml-cpp: error at line 2, column 13: bad conversion"},
      {"vote_host: [x]", "yaml-cpp: error at line 2, column 12: bad conversion"},
  };
  for (const Bad& bad : kBad) {
    SCOPED_TRACE(bad.setting);
    // A new directory for each setting, so that a run meets one bad file; the two programs share
    // it, each in its own working directory.
    TempDir data("check_agree");
    data.write("configs/a.yaml", "room_id: \"!a:x\"\n");
    data.write("configs/b.yaml", std::string("room_id: \"!b:x\"\n") + bad.setting + "\n");
    // Only the good room needs databases: b.yaml is refused before any are looked for. Without
    // these, roomfeed would report them missing and its total would no longer be 1.
    writeBotDatabases(data, "_a_x");
    const std::string want = std::string("problem: Error loading config ../configs/b.yaml: ") +
                             "failed to parse config: " + bad.problem;
    for (const char* program : {"roomfeed", "ballotbox"}) {
      SCOPED_TRACE(program);
      const fs::path work = data.path() / program;
      fs::create_directories(work);
      Process p(fs::absolute(e2e::buildDir() / program / program), work,
                std::vector<std::string>{"--check"});
      EXPECT_EQ(p.waitExit(30s), 1) << p.output();
      const std::vector<std::string> lines = linesOf(p.output());
      // Counts whole lines equal to the expected one, so the problem must appear once, neither
      // repeated nor worded differently by one of the programs.
      EXPECT_EQ(std::count(lines.begin(), lines.end(), want), 1) << p.output();
      EXPECT_EQ(std::count(lines.begin(), lines.end(), "Room '!b:x' under /b-x"), 0) << p.output();
      // The same total from both programs: the room of a.yaml would start, and the bad setting is
      // the single problem.
      EXPECT_EQ(lines.back(), "Rooms that would start: 1. Problems: 1.") << p.output();
    }
  }
}

}  // namespace
