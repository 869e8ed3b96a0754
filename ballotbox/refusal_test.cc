// The refusal table: every row's text and log line are valid formats that
// pass text from outside through unchanged, and each log line names its room. Most rows answer only
// when the disk or OpenSSL fails, which the end-to-end tests meet for a few of them.
#include "ballotbox/refusal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log.h"
#include "http/message.h"

namespace {

using ballotbox::Reason;

TEST(RefusalTable, EveryRowAnswersWithTheDetailAndSubjectVerbatim) {
  std::vector<std::string> logs;
  logging::setSinkForTesting([&](std::string_view l) { logs.emplace_back(l); });
  // Braces in a display name or an SQLite message are text, not a format.
  const std::string detail = "no such {table}: {0}";
  const std::string subject = "{subject} Ana";
  for (int i = 0; i <= static_cast<int>(ballotbox::kLastReason); ++i) {
    const auto why = static_cast<Reason>(i);
    const ballotbox::RefusalRow& row = ballotbox::rowOf(why);
    SCOPED_TRACE(std::string(row.Text));
    logs.clear();
    web::Response answer = ballotbox::answerFor("movies", {why, detail, subject});
    EXPECT_EQ(answer.result_int(), row.Status);
    EXPECT_GE(row.Status, 400u);
    const std::string& body = answer.body();
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(body.back(), '\n');
    const bool namesDetail = row.Text.find("{detail}") != std::string_view::npos;
    EXPECT_EQ(body.find(detail) != std::string::npos, namesDetail) << body;
    ASSERT_EQ(logs.size(), row.Log.empty() ? 0u : 1u);
    if (row.Log.empty()) continue;
    EXPECT_EQ(logs[0].find(detail) != std::string::npos,
              row.Log.find("{detail}") != std::string_view::npos)
        << logs[0];
    EXPECT_EQ(logs[0].find(subject) != std::string::npos,
              row.Log.find("{subject}") != std::string_view::npos)
        << logs[0];
  }
  logging::setSinkForTesting(nullptr);
}

}  // namespace
