// Fault test support: a room with many members for the real programs, the
// votes as the vote database holds them, raw loopback sockets for clients
// that misbehave, and the scale of a run.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite.h"
#include "http/testing.h"
#include "tests/bot_db.h"
#include "tests/process.h"

namespace fault {

// Set by the entry before the tests run (tests/fault/fault_main.cc).
inline bool ownNetworkNamespace = false;
inline bool ownMountNamespace = false;

// How much a run does: 1 in the test suite; bench/fault/run sets
// FAULT_SCALE for the longer runs.
inline int scale() {
  const char* s = std::getenv("FAULT_SCALE");
  int n = s != nullptr ? std::atoi(s) : 1;
  return n > 0 ? n : 1;
}

// The seconds from `start` to now (steady clock).
inline double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A figure of the run, printed for bench/fault/run to collect.
inline void report(const std::string& what, double value) {
  std::printf("FAULT %s %g\n", what.c_str(), value);
  std::fflush(stdout);
}

inline constexpr const char* kSafeID = "_movies_x";

// Member i of the room: user id "@v<i>:x", display name "Voter <i>".
inline std::string memberName(int i) { return "Voter " + std::to_string(i); }
inline std::string memberID(int i) { return "@v" + std::to_string(i) + ":x"; }

// The repository, for ballotbox's page files; set by tests/fault/CMakeLists.txt
// as an absolute path.
inline std::filesystem::path sourceDir() { return FAULT_SOURCE_DIR; }

// Writes the room "!movies:x" (slug movies) with `extraYaml`, one suggestion
// and `members` members, as the room bot leaves them.
inline void writeRoom(const testutil::TempDir& data, int members,
                      const std::string& extraYaml = "") {
  data.write("configs/movies.yaml", "room_id: \"!movies:x\"\nvote_path: movies\n" + extraYaml);
  e2e::botWrite(data.path() / (std::string("suggestions_") + kSafeID + ".db"),
                std::string(e2e::kSuggestionsSchema) +
                    "INSERT INTO suggestions (user, timestamp, message, is_posted) VALUES "
                    "('Ana', 100, 'Arrival', 0);");
  std::string script = std::string(e2e::kUsersSchema) +
                       "INSERT INTO fetch_log (most_recent_post, timestamp) VALUES (100, 1);";
  for (int i = 0; i < members; ++i) {
    script += "INSERT INTO users VALUES ('" + memberID(i) + "', '" + memberName(i) + "', 1, 1, 1);";
  }
  e2e::botWrite(data.path() / (std::string("users_") + kSafeID + ".db"), script);
  // ballotbox's pages, linked by an absolute path so that every later start
  // finds them.
  std::filesystem::create_directories(data.path() / "ballotbox");
  std::filesystem::create_directory_symlink(sourceDir() / "ballotbox" / "htm",
                                            data.path() / "ballotbox" / "htm");
}

// A field of /proc/<pid>/status in bytes ("VmRSS", "VmHWM"); -1 when absent.
inline double statusBytes(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::atof(line.c_str() + field.size() + 1) * 1024;
  }
  return -1;
}

// The log line of ballotbox's member fetch once the room movies has all
// `members`.
inline std::string fetchedLine(int members) {
  return "Fetched " + std::to_string(members) + " users (most recent post: 100)";
}

inline std::filesystem::path voteDB(const testutil::TempDir& data) {
  return data.path() / (std::string("votes_") + kSafeID + ".db");
}

// A display-name vote body.
inline std::string voteBody(const std::string& name, const std::string& selection) {
  return "{\"voter_display_name\":\"" + name + "\",\"selected_submission\":\"" + selection +
         "\",\"submitter\":\"Ana\",\"submission_time\":100}";
}

// The stored votes: display name to selection.
inline std::map<std::string, std::string> storedVotes(const std::filesystem::path& db) {
  std::map<std::string, std::string> votes;
  sql::Connection c(db.string());
  auto stmt = c.prepare("SELECT voter_display_name, selected_submission FROM votes");
  if (!stmt) return votes;
  while (stmt->step().value_or(false))
    votes[stmt->text(0).value_or("")] = stmt->text(1).value_or("");
  return votes;
}

// What PRAGMA integrity_check answers, its lines joined by "; ".
inline std::string integrityCheck(const std::filesystem::path& db) {
  sql::Connection c(db.string());
  auto stmt = c.prepare("PRAGMA integrity_check");
  if (!stmt) return "prepare: " + stmt.error().message();
  std::string out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return "step: " + row.error().message();
    if (!*row) break;
    out += (out.empty() ? "" : "; ") + stmt->text(0).value_or("");
  }
  return out;
}

// Raises this process's limit on open files, soft and, where allowed, hard, to
// at least `files`; the programs it starts inherit the limit. The limit
// reached.
inline rlim_t raiseOpenFiles(rlim_t files) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < files) {
    rlimit wanted{files, files};
    if (::setrlimit(RLIMIT_NOFILE, &wanted) == 0) return files;
  }
  limit.rlim_cur = std::max(limit.rlim_cur, std::min(files, limit.rlim_max));
  ::setrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

// A raw TCP connection to 127.0.0.1:port, or -1 (web::testing::connectRaw).
using web::testing::connectRaw;

inline bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Whether the peer has closed the connection (end of stream or reset),
// without waiting; bytes it sent before are read and dropped.
inline bool closedByPeer(int fd) {
  for (;;) {
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }
}

// Closes every descriptor in fds.
inline void closeAll(std::vector<int>& fds) {
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  fds.clear();
}

}  // namespace fault
