// Makes a benchmark data directory: bench_fixture DIR ROOMS MEMBERS SUGGESTIONS
// (see bench::makeDataDir).
#include <charconv>
#include <cstdio>
#include <string_view>

#include "bench/fixture.h"

namespace {

// Turns the command line into one makeDataDir call, with parseCount accepting a number only if it
// fills the whole argument, fits an int and is not negative, so "12x" and "" are refused.
bool parseCount(std::string_view text, int& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  int rooms = 0, members = 0, suggestions = 0;
  // The argc test comes first so that argv[2] to argv[4] are read only when present.
  if (argc != 5 || !parseCount(argv[2], rooms) || !parseCount(argv[3], members) ||
      !parseCount(argv[4], suggestions)) {
    std::fprintf(stderr, "usage: %s DIR ROOMS MEMBERS SUGGESTIONS\n", argv[0]);
    return 2;
  }
  if (auto made = bench::makeDataDir(argv[1], rooms, members, suggestions); !made) {
    std::fprintf(stderr, "%s\n", made.error().message().c_str());
    return 1;
  }
  return 0;
}
