// End-to-end test support: the real roomfeed and ballotbox programs started on
// their fixed ports over a temporary data directory.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/testing.h"
#include "tests/bot_db.h"
#include "tests/process.h"

namespace e2e {

inline constexpr uint16_t kFeedPort = 9080;
inline constexpr uint16_t kBallotPort = 9081;
// The operator's ports, on 127.0.0.1 only.
inline constexpr uint16_t kBallotOperatorPort = 9082;
inline constexpr uint16_t kFeedOperatorPort = 9083;

// The repository, for the page files.
inline std::filesystem::path sourceDir() {
  // Absolute even when the compiler was given relative paths (a compiler
  // cache's base directory): the tests run in the directory they were built in.
  return std::filesystem::absolute(std::filesystem::path(__FILE__)).parent_path().parent_path();
}

// Writes configs/<file> for a room and the room bot's databases with two
// suggestions (Arrival by Ana at 100, Moon by Bo at 200) and two members
// (@ana:x "Ana", @bo:x "Bo Smith").
inline void writeRoom(const testutil::TempDir& data, const std::string& file,
                      const std::string& roomID, const std::string& safeID,
                      const std::string& extraYaml = "") {
  data.write("configs/" + file, "room_id: \"" + roomID + "\"\n" + extraYaml);
  botWrite(data.path() / ("suggestions_" + safeID + ".db"),
           std::string(kSuggestionsSchema) +
               "INSERT INTO suggestions (user, timestamp, message, is_posted) VALUES "
               "('Ana', 100, 'Arrival', 0), ('Bo', 200, 'Moon', 0);");
  botWrite(
      data.path() / ("users_" + safeID + ".db"),
      std::string(kUsersSchema) +
          "INSERT INTO users VALUES ('@ana:x', 'Ana', 1, 5, 1), ('@bo:x', 'Bo Smith', 1, 3, 1);"
          "INSERT INTO fetch_log (most_recent_post, timestamp) VALUES (200, 1);");
}

// Waits until the program answers on `port`; on failure the test fails with
// what the program logged and whether it is still running.
inline bool waitUntilServing(Process& p, uint16_t port, const char* name) {
  bool up = testutil::eventually(
      [&] {
        // A short limit per try, so one connection that is not answered does
        // not use up the whole wait.
        web::testing::Connection connection(port, std::chrono::seconds(2));
        return connection.connected() && connection.get("/").status != 0;
      },
      std::chrono::seconds(30));
  if (!up) {
    ADD_FAILURE() << name << " does not answer on port " << port
                  << (p.running() ? " (running)" : " (ended)")
                  << "; its log: " << testing::PrintToString(p.logLines());
  }
  return up;
}

// Starts the real roomfeed in <data>/roomfeed; null when it does not answer
// (the test has then failed). `args` follow the program's name; `env`
// ("NAME=value") is added to its environment.
inline std::unique_ptr<Process> startRoomfeed(const testutil::TempDir& data,
                                              std::vector<std::string> args = {},
                                              const std::vector<std::string>& env = {}) {
  auto p = std::make_unique<Process>(buildDir() / "roomfeed" / "roomfeed", data.path() / "roomfeed",
                                     std::move(args), env);
  return waitUntilServing(*p, kFeedPort, "roomfeed") ? std::move(p) : nullptr;
}

// Starts the real ballotbox in <data>/ballotbox, whose htm is the repository's
// pages; null when it does not answer. With `openFiles`, its limit on open
// files, soft and hard, is that (set by util-linux's prlimit, which then runs
// it in its own place). `args` follow the program's name; `env` is added to
// its environment.
inline std::unique_ptr<Process> startBallotbox(const testutil::TempDir& data,
                                               std::optional<unsigned> openFiles = std::nullopt,
                                               std::vector<std::string> args = {},
                                               const std::vector<std::string>& env = {}) {
  namespace fs = std::filesystem;
  fs::create_directories(data.path() / "ballotbox");
  if (!fs::exists(data.path() / "ballotbox" / "htm")) {
    fs::create_directory_symlink(fs::absolute(sourceDir() / "ballotbox" / "htm"),
                                 data.path() / "ballotbox" / "htm");
  }
  const fs::path binary = buildDir() / "ballotbox" / "ballotbox";
  std::vector<std::string> limited;
  if (openFiles) limited = {"--nofile=" + std::to_string(*openFiles), "--", binary.string()};
  limited.insert(limited.end(), args.begin(), args.end());
  auto p = openFiles ? std::make_unique<Process>("/usr/bin/prlimit", data.path() / "ballotbox",
                                                 limited, env)
                     : std::make_unique<Process>(binary, data.path() / "ballotbox", limited, env);
  return waitUntilServing(*p, kBallotPort, "ballotbox") ? std::move(p) : nullptr;
}

}  // namespace e2e
