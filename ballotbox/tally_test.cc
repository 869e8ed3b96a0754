// Tests of the vote count: the store keeps it in line with the votes table
// through its own writes and, after a refresh, through another connection's.
#include "ballotbox/tally.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ballotbox/testing/wait_for.h"
#include "ballotbox/vote_store.h"
#include "common/sqlite.h"
#include "common/testing/status_matchers.h"
#include "common/testing/temp_dir.h"

namespace ballotbox {
namespace {

// Voters and the votes for each text, as the tally has them.
std::map<std::string, int64_t> counted(const Tally& tally, const std::vector<std::string>& texts,
                                       size_t& voters) {
  // Both numbers are taken in one read, so they belong to the same count. Texts with 0 votes are
  // left out, because the map made from the table's rows has no entry for them either.
  return tally.read([&](const Tally::View& view) {
    voters = view.voters();
    std::map<std::string, int64_t> out;
    for (const auto& text : texts) {
      if (int64_t n = view.votesFor(text)) out[text] = n;
    }
    return out;
  });
}

// The same, counted from the table's rows by another connection.
std::map<std::string, int64_t> countedFromRows(const std::string& path, size_t& voters) {
  sql::Connection conn(path);
  auto stmt = conn.prepare("SELECT selected_submission FROM votes");
  EXPECT_TRUE(stmt);
  std::map<std::string, int64_t> out;
  voters = 0;
  while (stmt->step().value_or(false)) {
    // A NULL text is counted under the empty string.
    ++out[stmt->text(0).value_or("")];
    ++voters;
  }
  return out;
}

class TallyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = initDB(path_);
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
  }
  // Asks the tally only for the table's texts and one that has no votes. A vote for some other
  // text would still show: each voter has exactly one vote, so it would make the tally's voters
  // outnumber the rows.
  void expectInLine() {
    size_t tallied = 0, rows = 0;
    auto fromRows = countedFromRows(path_, rows);
    std::vector<std::string> texts;
    for (const auto& [text, n] : fromRows) texts.push_back(text);
    texts.push_back("never voted for");
    EXPECT_EQ(counted(db_->tally(), texts, tallied), fromRows);
    EXPECT_EQ(tallied, rows);
  }
  // Returns once the store has reported the write's result, so a check that follows sees the vote.
  // The fixed "x", 1 and 2 are the submitter, submission time and vote time that the lookup test
  // reads back.
  void vote(const std::string& name, const std::string& text) {
    ASSERT_THAT(ballotbox::waitFor(saveVote, *db_, ballotbox::Vote{name, text, "x", 1, 2}),
                testutil::IsOk());
  }

  // The order matters: the path is built from the directory, and members are destroyed in reverse,
  // so the store closes before the directory object goes.
  testutil::TempDir dir_;
  std::string path_ = (dir_.path() / "votes_x.db").string();
  std::unique_ptr<VoteStore> db_;
};

TEST_F(TallyStoreTest, VotesReplacementsAndWithdrawalsAreCountedAsTheTableHasThem) {
  vote("Ana", "Moon");
  vote("Bo", "Moon");
  vote("ana", "Arrival");  // another voter: case counts
  // Now Moon has 2 votes and Arrival 1, from three voters.
  expectInLine();
  vote("Ana", "Arrival");  // a replacement moves the vote
  vote("Bo", "Moon");      // the same vote again counts once
  // Moon is down to Bo's 1 vote and Arrival up to 2, still from three voters.
  expectInLine();
  EXPECT_EQ(ballotbox::waitFor(withdrawVote, *db_, "Bo"), true);
  EXPECT_EQ(ballotbox::waitFor(withdrawVote, *db_, "Bo"), false);  // nothing left to withdraw
  EXPECT_EQ(ballotbox::waitFor(withdrawVote, *db_, "Nobody"), false);
  // Moon has no votes left and no row, while the tally may still know the text at 0; the two agree
  // because zeros are left out.
  expectInLine();
  // A voter who withdrew can vote again, here for a text not seen before.
  vote("Bo", "A write-in");
  expectInLine();
}

TEST_F(TallyStoreTest, AnotherConnectionsChangeShowsAfterARefreshAndARestartCountsTheTable) {
  vote("Ana", "Moon");
  const uint64_t before = db_->tally().version();
  // The store's own vote must not pass for an outside change: the refresh leaves the version
  // alone.
  ASSERT_THAT(db_->refreshTally(), testutil::IsOk());  // nothing changed elsewhere
  EXPECT_EQ(db_->tally().version(), before);
  {
    sql::Connection other(path_);
    ASSERT_THAT(other.exec("INSERT INTO votes (voter_display_name, selected_submission, "
                           "vote_timestamp) VALUES ('Cy', 'Moon', 1), ('Di', 'Dune', 1)"),
                testutil::IsOk());
    // The table now has Moon 1 (Cy) and Dune 2 (Di, Ana).
    ASSERT_THAT(other.exec("UPDATE votes SET selected_submission = 'Dune' WHERE "
                           "voter_display_name = 'Ana'"),
                testutil::IsOk());
  }
  size_t voters = 0;
  // The tally still has only Ana's old vote. Moon is 1 in the table too, so it is the absent Dune
  // that shows the count has not been refreshed.
  EXPECT_EQ(counted(db_->tally(), {"Moon", "Dune"}, voters),
            (std::map<std::string, int64_t>{{"Moon", 1}}));
  ASSERT_THAT(db_->refreshTally(), testutil::IsOk());
  expectInLine();
  EXPECT_GT(db_->tally().version(), before);
  {
    sql::Connection other(path_);
    // This leaves two rows, Ana's and Di's, both for Dune.
    ASSERT_THAT(other.exec("DELETE FROM votes WHERE voter_display_name = 'Cy'"), testutil::IsOk());
  }
  ASSERT_THAT(db_->refreshTally(), testutil::IsOk());
  expectInLine();

  // The first store is let go before the file is opened again, so the new count can only come from
  // the table; no refresh is called on the new store.
  db_.reset();
  auto again = initDB(path_);
  ASSERT_TRUE(again);
  db_ = std::move(*again);
  expectInLine();
  EXPECT_EQ(counted(db_->tally(), {"Dune"}, voters), (std::map<std::string, int64_t>{{"Dune", 2}}));
}

TEST_F(TallyStoreTest, OwnVoteFindsItsRowWithNullsReadAsEmpty) {
  vote("Ana", "Moon");
  auto found = ballotbox::waitFor(findVote, *db_, "Ana");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->SelectedSubmission, "Moon");
  EXPECT_EQ((*found)->Submitter, "x");
  EXPECT_EQ((*found)->SubmissionTime, 1);
  EXPECT_EQ((*found)->VoteTimestamp, 2);
  // Names are matched by case here as well: no row is a result with an empty optional, not an
  // error.
  EXPECT_EQ(ballotbox::waitFor(findVote, *db_, "ana").value(), std::nullopt);
  {
    sql::Connection other(path_);
    // The submitter and submission time are left out of this row, which is what the empty string
    // and the 0 below stand for.
    ASSERT_THAT(other.exec("INSERT INTO votes (voter_display_name, selected_submission, "
                           "vote_timestamp) VALUES ('Cy', 'Dune', 7)"),
                testutil::IsOk());
  }
  // Found without a refresh, since the lookup reads the row itself and not the tally.
  auto nulls = ballotbox::waitFor(findVote, *db_, "Cy");
  ASSERT_TRUE(nulls && *nulls);
  EXPECT_EQ((*nulls)->Submitter, "");
  EXPECT_EQ((*nulls)->SubmissionTime, 0);
  auto all = allVotes(*db_);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].VoterDisplayName, "Ana");
  EXPECT_EQ((*all)[1].VoterDisplayName, "Cy");
}

TEST(Tally, ResetCountsARepeatedVoterOnceForItsLastText) {
  Tally tally;
  // Ana and Bo bring Moon to 2; Ana's second entry then takes it back to 1 and gives Dune 1, with
  // two voters.
  tally.reset({{"Ana", "Moon"}, {"Bo", "Moon"}, {"Ana", "Dune"}});
  size_t voters = 0;
  EXPECT_EQ(counted(tally, {"Moon", "Dune"}, voters),
            (std::map<std::string, int64_t>{{"Moon", 1}, {"Dune", 1}}));
  EXPECT_EQ(voters, 2u);
  tally.remove("Ana");
  // The second removal finds no voter and must not take another vote off: Dune stays at 0, and
  // Bo's vote for Moon is untouched.
  tally.remove("Ana");
  EXPECT_EQ(counted(tally, {"Moon", "Dune"}, voters),
            (std::map<std::string, int64_t>{{"Moon", 1}}));
  EXPECT_EQ(voters, 1u);
}

}  // namespace
}  // namespace ballotbox
