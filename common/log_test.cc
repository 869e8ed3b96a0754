// Tests of the event log's escaping of control characters.
#include "common/log.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

TEST(LogTest, ControlCharactersAreEscaped) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The nul case passes its length, 8, because a string built from the literal alone would stop at
  // the nul. Accented letters, emoji and backslashes must come through unchanged.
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
  logging::warning("Vote rejected: User '{}' not found in database",
                   "x\n2026/01/01 00:00:00 Vote accepted");
  // The sink refers to a local, so it is removed before ASSERT_EQ, which returns from the test at
  // once when it fails.
  logging::setSinkForTesting(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find('\n'), std::string::npos);
  EXPECT_EQ(lines[0],
            "Vote rejected: User 'x\\n2026/01/01 00:00:00 Vote accepted' not found in database");
}

TEST(LogTest, LineHasDateTimePrefix) {
  // Run in a child so standard error can be captured without a sink.
  testing::internal::CaptureStderr();
  logging::line(logging::Level::Info, "hello");
  std::string out = testing::internal::GetCapturedStderr();
  // The time is not known in advance, so only the length and the separators are checked. This must
  // be an ASSERT, since the indexing below needs all 26 characters.
  ASSERT_EQ(out.size(), std::string("2026/12/20 14:03:59 hello\n").size()) << out;
  EXPECT_EQ(out[4], '/');
  EXPECT_EQ(out[7], '/');
  EXPECT_EQ(out[10], ' ');
  EXPECT_EQ(out[13], ':');
  EXPECT_EQ(out[16], ':');
  EXPECT_EQ(out.substr(19), " hello\n");
}

TEST(LogTest, RoomLinesStandAloneOutsideTheJournal) {
  // Standard error here is not the journal: the lines of a room are as they
  // always were (under the journal each starts with "[<slug>] ", which the
  // programs' end-to-end tests check).
  if (logging::isJournalStream(std::getenv("JOURNAL_STREAM"), STDERR_FILENO))
    GTEST_SKIP() << "standard error is the journal";
  std::vector<std::string> lines;
  logging::setSinkForTesting([&](std::string_view l) { lines.emplace_back(l); });
  // With a slug, with an empty one, and with a control character: the slug must not show, and
  // escaping applies on this path too.
  logging::room("movies").error("Error querying users: {}", "no such table: users");
  logging::room("").info("Loaded {} users", 2);
  logging::room("movies").warning("{}", "x\ny");
  logging::setSinkForTesting(nullptr);
  EXPECT_EQ(lines, (std::vector<std::string>{"Error querying users: no such table: users",
                                             "Loaded 2 users", "x\\ny"}));
}

// JOURNAL_STREAM names the journal's stream by "<device>:<inode>" of the
// file; only an exact match of standard error's counts.
TEST(LogTest, JournalStreamMatchesOnlyTheFileItNames) {
  // A file of the test's own gives a real device and inode to build the value from, and keeps the
  // result independent of where standard error goes.
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const int fd = fileno(file);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  const std::string dev = std::to_string(st.st_dev), ino = std::to_string(st.st_ino);
  struct Case {
    const char* name;
    std::optional<std::string> value;
    bool journal;
  };
  // The wrong numbers are off by one in one half only, so comparing just the device or just the
  // inode would fail a case.
  const std::vector<Case> cases = {
      {"the file's own", dev + ":" + ino, true},
      {"unset", std::nullopt, false},
      {"empty", "", false},
      {"another inode", dev + ":" + std::to_string(st.st_ino + 1), false},
      {"another device", std::to_string(st.st_dev + 1) + ":" + ino, false},
      {"no colon", dev + ino, false},
      {"no device", ":" + ino, false},
      {"no inode", dev + ":", false},
      {"trailing text", dev + ":" + ino + "x", false},
      {"a sign", "+" + dev + ":" + ino, false},
  };
  for (const auto& c : cases) {
    // An absent value becomes a null pointer, as getenv returns for an unset variable; the empty
    // string is a separate case.
    EXPECT_EQ(logging::isJournalStream(c.value ? c.value->c_str() : nullptr, fd), c.journal)
        << c.name;
  }
  std::fclose(file);
}

TEST(LogDeathTest, FatalExitsWithStatusOne) {
  // EXPECT_EXIT runs the statement in a child process, so the exit does not end the test program,
  // and matches the child's standard error, so the message must be written before the exit.
  EXPECT_EXIT(logging::fatal("Failed to load configs: boom"), testing::ExitedWithCode(1),
              "Failed to load configs: boom");
}

}  // namespace
