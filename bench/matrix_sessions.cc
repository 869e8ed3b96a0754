// Opens Matrix sessions for the session benchmarks: bench_matrix_sessions
// DATA_DIR ROOM_ID COUNT stores COUNT sessions in the room's vote database,
// valid for 24 hours from now, for the tokens "bench-session-<i>" (i from 1)
// under the display names "Member <i>", as sign-in would store them. The wrk
// scripts bench/matrix_verify.lua and bench/matrix_vote.lua present them.
#include <charconv>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "ballotbox/matrix/session.h"
#include "ballotbox/testing/wait_for.h"
#include "ballotbox/vote_store.h"
#include "roomconfig/roomconfig.h"

int main(int argc, char** argv) {
  int count = 0;
  std::string_view countText = argc == 4 ? argv[3] : "";
  auto [end, ec] = std::from_chars(countText.data(), countText.data() + countText.size(), count);
  if (argc != 4 || ec != std::errc() || end != countText.data() + countText.size() || count <= 0) {
    std::fprintf(stderr, "usage: %s DATA_DIR ROOM_ID COUNT\n", argv[0]);
    return 2;
  }
  const std::string path =
      (std::filesystem::path(argv[1]) / roomconfig::safeDBName(argv[2], "votes")).string();
  auto db = ballotbox::initDB(path);
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().message().c_str());
    return 1;
  }
  const auto now = static_cast<int64_t>(std::time(nullptr));
  for (int i = 1; i <= count; ++i) {
    auto stored = ballotbox::waitFor(matrix::storeSession, **db, fmt::format("bench-session-{}", i),
                                     fmt::format("@member{}:matrix.org", i),
                                     fmt::format("Member {}", i), now);
    if (!stored) {
      std::fprintf(stderr, "%s\n", stored.error().message().c_str());
      return 1;
    }
  }
  return 0;
}
