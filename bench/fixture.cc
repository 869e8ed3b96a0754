// Benchmark data written with one bulk statement per table.
#include "bench/fixture.h"

#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "common/sqlite.h"
#include "roomconfig/roomconfig.h"

namespace bench {

namespace fs = std::filesystem;

// Builds SQLite files and YAML room configurations by arithmetic on row numbers, so equal
// arguments give equal rows. makeDataDir drives the work: for each room it writes a configuration,
// then calls makeUsersDb and makeSuggestionsDb, which delete the old file through freshFile,
// create the schema and insert rows with one recursive query. A failed Status ends the run at
// once, leaving what was already written. The name rule is repeated in the SQL of makeUsersDb, so
// both must change together.
std::string memberDisplayName(int i) {
  // Multiples of 50 are multiples of 10 too, so this test must come first: 100 gives "Tom & Jerry
  // 100", 110 gives "Zoë 110".
  if (i % 50 == 0) return fmt::format("Tom & Jerry {}", i);
  if (i % 10 == 0) return fmt::format("Zoë {}", i);
  return fmt::format("Member {}", i);
}

namespace {

Status freshFile(const fs::path& path) {
  std::error_code ec;
  // A missing file leaves ec clear and so counts as success.
  fs::remove(path, ec);
  if (ec) return fail(fmt::format("cannot remove {}: {}", path.string(), ec.message()));
  return {};
}

Status execAll(sql::Connection& db, std::initializer_list<const char*> statements) {
  for (const char* text : statements) {
    // The first failure ends the loop, and the error carries the text of the failing statement.
    if (auto done = db.exec(text); !done) return fail(done.error(), text);
  }
  return {};
}

}  // namespace

// Post counts are (i * 7919) % 5003, so members 1, 2 and 3 get 2916, 829 and 3745; counts stay
// distinct for up to 5003 members.
Status makeUsersDb(const fs::path& path, int members) {
  if (auto removed = freshFile(path); !removed) return removed;
  sql::Connection db(path.string());
  if (auto made = execAll(
          db,
          {"CREATE TABLE users (user_id TEXT PRIMARY KEY, display_name TEXT, last_seen INTEGER, "
           "num_posts INTEGER, last_active INTEGER)",
           "CREATE TABLE fetch_log (id INTEGER PRIMARY KEY, most_recent_post INTEGER, "
           "timestamp INTEGER)",
           "INSERT INTO fetch_log (most_recent_post, timestamp) VALUES "
           "(1767000000, 1767000100), (1767003000, 1767003100), (NULL, 1766000000)"});
      !made) {
    return made;
  }
  // The names follow memberDisplayName(); every 97th member has never been
  // active (NULL last_active).
  return db.run(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
      "INSERT INTO users SELECT printf('@member%d:matrix.org', i), "
      "CASE WHEN i % 50 = 0 THEN printf('Tom & Jerry %d', i) WHEN i % 10 = 0 THEN printf('Zoë %d', "
      "i) "
      "ELSE printf('Member %d', i) END, "
      "1767000000 - (i * 37) % 86400, (i * 7919) % 5003, "
      "CASE WHEN i % 97 = 0 THEN NULL ELSE 1766900000 - (i * 53) % 604800 END FROM n",
      static_cast<int64_t>(members));
}

// Rows are marked (i + 1) % 2: with open = 3, rows 1, 3 and 5 get is_posted 0, rows 2, 4 and 6 get
// 1.
Status makeSuggestionsDb(const fs::path& path, int open) {
  if (auto removed = freshFile(path); !removed) return removed;
  sql::Connection db(path.string());
  if (auto made = execAll(
          db, {"CREATE TABLE suggestions (id INTEGER PRIMARY KEY, user TEXT, timestamp INTEGER, "
               "message TEXT, is_posted INTEGER DEFAULT 0)"});
      !made) {
    return made;
  }
  // Odd rows are open, even rows already posted.
  return db.run(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
      "INSERT INTO suggestions (user, timestamp, message, is_posted) SELECT "
      "printf('Member %d', (i * 13) % 997 + 1), 1767000000 - i * 3600, "
      "CASE WHEN i % 7 = 0 THEN printf('Tom & Jerry: The Movie, part %d', i) "
      "ELSE printf('A suggested title for the next screening, number %d', i) END, "
      "(i + 1) % 2 FROM n",
      static_cast<int64_t>(open) * 2);
}

Status makeDataDir(const fs::path& dir, int rooms, int members, int suggestions) {
  std::error_code ec;
  // Otherwise configurations from an earlier run with more rooms would remain beside the new ones.
  fs::remove_all(dir / "configs", ec);
  for (const char* sub : {"configs", "roomfeed", "ballotbox"}) {
    fs::create_directories(dir / sub, ec);
    if (ec) return fail(fmt::format("cannot create {}: {}", (dir / sub).string(), ec.message()));
  }
  for (int k = 1; k <= rooms; ++k) {
    std::string roomID = fmt::format("!bench{}:matrix.org", k);
    std::ofstream(dir / "configs" / fmt::format("room{:02}.yaml", k))
        << fmt::format("room_id: \"{}\"\nvote_path: room{}\n", roomID, k);
    if (auto made = makeUsersDb(dir / roomconfig::safeDBName(roomID, "users"), members); !made)
      return made;
    if (auto made =
            makeSuggestionsDb(dir / roomconfig::safeDBName(roomID, "suggestions"), suggestions);
        !made) {
      return made;
    }
    // The vote database is only deleted here, not created.
    if (auto removed = freshFile(dir / roomconfig::safeDBName(roomID, "votes")); !removed)
      return removed;
  }
  return {};
}

}  // namespace bench
