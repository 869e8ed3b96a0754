// Tests of the event log's escaping of control characters.
#include "common/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(LogTest, ControlCharactersAreEscaped) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The NUL case passes its length explicitly, since construction from a bare literal would stop
  // at the NUL. UTF-8 bytes above 0x7f and a lone backslash must come through unchanged.
  const std::vector<Case> cases = {
      {"plain text", "plain text"},
      {"two\nlines", "two\\nlines"},
      {"cr\rlf\n", "cr\\rlf\\n"},
      {"tab\there", "tab\\there"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      {"caf\xc3\xa9 \xf0\x9f\x8e\xac", "caf\xc3\xa9 \xf0\x9f\x8e\xac"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) EXPECT_EQ(logging::escapeControls(c.in), c.out) << c.in;
}

TEST(LogTest, ForgedLineStaysOneEvent) {
  std::vector<std::string> lines;
  logging::setSinkForTesting([&](std::string_view l) { lines.emplace_back(l); });
  logging::logf("Vote rejected: User '{}' not found in database",
                "x\n2026/01/01 00:00:00 Vote accepted");
  // The sink refers to the local vector, so it is removed before the ASSERT below, which returns
  // early on failure.
  logging::setSinkForTesting(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find('\n'), std::string::npos);
  EXPECT_EQ(lines[0],
            "Vote rejected: User 'x\\n2026/01/01 00:00:00 Vote accepted' not found in database");
}

TEST(LogTest, LineHasDateTimePrefix) {
  // Run in a child so standard error can be captured without a sink.
  testing::internal::CaptureStderr();
  logging::line("hello");
  std::string out = testing::internal::GetCapturedStderr();
  // 19 characters of date and time plus the 7 of " hello\n" make 26. Stopping here on a mismatch
  // keeps the fixed indexes below in range.
  ASSERT_EQ(out.size(), std::string("2026/12/20 14:03:59 hello\n").size()) << out;
  EXPECT_EQ(out[4], '/');
  EXPECT_EQ(out[7], '/');
  EXPECT_EQ(out[10], ' ');
  EXPECT_EQ(out[13], ':');
  EXPECT_EQ(out[16], ':');
  EXPECT_EQ(out.substr(19), " hello\n");
}

TEST(LogDeathTest, FatalExitsWithStatusOne) {
  // The statement runs in a child process, so the exit does not end the test program. The pattern
  // may match anywhere in the child's standard error, so the time prefix does not matter.
  EXPECT_EXIT(logging::fatal("Failed to load configs: boom"), testing::ExitedWithCode(1),
              "Failed to load configs: boom");
}

}  // namespace
