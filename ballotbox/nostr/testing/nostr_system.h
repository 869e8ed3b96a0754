// A test fixture for the Nostr endpoints: the whole system in this process
// (tests/system.h) with request builders for linking, challenges and votes.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ballotbox/nostr/testing/test_signer.h"
#include "ballotbox/testing/wait_for.h"
#include "common/json_read.h"
#include "common/json_write.h"
#include "common/sqlite.h"
#include "common/testing/status_matchers.h"
#include "http/testing.h"
#include "tests/system.h"

namespace nostr::testing {

namespace bhttp = boost::beast::http;
using Reply = web::testing::Reply;

// A JSON string literal of the text.
inline std::string jsonText(std::string_view text) {
  std::string out;
  json::appendString(out, text);
  return out;
}

class NostrSystemTest : public ::testing::Test {
 protected:
  // One room, slug movies (room id !movies:x), members Ana and Bo Smith.
  void startOneRoom() {
    system_.addRoom("movies.yaml", "!movies:x", "_movies_x", "vote_path: movies\n");
    start({"movies"});
  }
  // Two rooms, slugs movies and books, the same members in both.
  void startTwoRooms() {
    system_.addRoom("books.yaml", "!books:x", "_books_x", "vote_path: books\n");
    system_.addRoom("movies.yaml", "!movies:x", "_movies_x", "vote_path: movies\n");
    start({"movies", "books"});
  }
  void start(const std::vector<std::string>& slugs) {
    system_.startFeed();
    system_.startBallot();
    for (const auto& slug : slugs) ASSERT_TRUE(system_.waitForMember(slug, "Bo Smith")) << slug;
  }

  const ballotbox::Room& room(const std::string& slug) { return *system_.room(slug); }

  Reply post(const std::string& target, const std::string& body) {
    return web::testing::post(system_.ballotPort(), target, body);
  }

  static std::string linkBody(const std::string& name, const std::string& npub,
                              const std::string& event) {
    return "{\"display_name\":" + jsonText(name) + ",\"npub\":" + jsonText(npub) +
           ",\"signed_event\":" + event + "}";
  }
  // Links the key to the name in the room under `slug`, signing the right
  // message.
  Reply link(const TestKey& key, const std::string& name, const std::string& slug = "movies") {
    std::string message = "Link npub " + key.Hex + " to Matrix user " + name + " for room " + slug;
    return post("/" + slug + "/linkNpub", linkBody(name, key.Npub, sign(key, message)));
  }

  // A challenge for the key from the room under `slug`; empty on failure.
  std::string challengeFor(const TestKey& key, const std::string& slug = "movies") {
    Reply reply = post("/" + slug + "/challenge", "{\"npub\":" + jsonText(key.Npub) + "}");
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto parsed = json::parse(reply.body, json::Trailing::Reject);
    std::string text;
    if (parsed) (void)json::decodeObject(*parsed, {json::textField("challenge", text)});
    return text;
  }

  static std::string voteBody(const std::string& npub, const std::string& challenge,
                              const std::string& event, const std::string& selection = "Moon") {
    return "{\"npub\":" + jsonText(npub) + ",\"challenge\":" + jsonText(challenge) +
           ",\"selected_submission\":" + jsonText(selection) +
           ",\"submitter\":\"Bo\",\"submission_time\":200,\"signed_event\":" + event + "}";
  }
  // Votes with the challenge, signed by the same key.
  Reply vote(const TestKey& key, const std::string& challenge,
             const std::string& selection = "Moon", const std::string& slug = "movies") {
    return post("/" + slug + "/verifyVote",
                voteBody(key.Npub, challenge, sign(key, challenge), selection));
  }

  // Runs a statement on the room's vote database through its own handle.
  void exec(const std::string& slug, const std::string& statement) {
    auto done =
        ballotbox::waitFor(*room(slug).DB, [&](sql::Connection& c) { return c.exec(statement); });
    ASSERT_THAT(done, testutil::IsOk()) << statement;
  }
  // The rows of a query with `columns` columns, joined by "|".
  std::vector<std::string> rows(const std::string& slug, const std::string& query,
                                int columns = 1) {
    return ballotbox::waitFor(*room(slug).DB, [&](sql::Connection& c) {
      std::vector<std::string> out;
      auto stmt = c.prepare(query);
      EXPECT_TRUE(stmt) << query;
      if (!stmt) return out;
      while (stmt->step().value_or(false)) {
        std::string row;
        for (int i = 0; i < columns; ++i) {
          if (i > 0) row += "|";
          row += stmt->text(i).value_or("NULL");
        }
        out.push_back(row);
      }
      return out;
    });
  }

  e2e::LogCapture log_;  // outlives the servers, which log until they stop
  e2e::System system_{"nostr"};
  const TestKey keyA_ = makeKey(1);
  const TestKey keyB_ = makeKey(2);
};

}  // namespace nostr::testing
