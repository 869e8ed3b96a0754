// Tests of key linking through the in-process system: the refusals in their
// order, the stored link, relinking and a failed store.
#include "ballotbox/nostr/link.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ballotbox/nostr/testing/nostr_system.h"

namespace nostr::testing {
namespace {

// The second case shows that empty parts are neither refused nor trimmed: an empty key leaves two
// spaces after "npub", and an empty slug leaves the text ending in a space.
TEST(BuildLinkMessage, FillsTheThreePartsUnchanged) {
  EXPECT_EQ(buildLinkMessage("ab12", "Bo Smith", "movies"),
            "Link npub ab12 to Matrix user Bo Smith for room movies");
  EXPECT_EQ(buildLinkMessage("", " x ", ""), "Link npub  to Matrix user  x  for room ");
}

class LinkTest : public NostrSystemTest {
 protected:
  void SetUp() override { startOneRoom(); }
  // Each row comes back as its columns joined by "|", here "<hex>|<name>". Ordering by id lists
  // the links in the order they were stored.
  std::vector<std::string> links() {
    return rows("movies", "SELECT npub_hex, display_name FROM nostr_links ORDER BY id", 2);
  }
  // The slug can be overridden so that a test can sign for another room and provoke a mismatch.
  std::string message(const TestKey& key, const std::string& name,
                      const std::string& slug = "movies") {
    return buildLinkMessage(key.Hex, name, slug);
  }
};

// The cases follow the order of the checks in linkNpub: body, display name, npub, signature,
// message, membership. Some are wrong in two ways, such as an empty name with a bad key, to pin
// which check answers first.
TEST_F(LinkTest, RefusalsInTheirOrder) {
  // A correctly signed event shared by several cases, so that the refusal comes from the one thing
  // each of them gets wrong elsewhere.
  const std::string signedA = sign(keyA_, message(keyA_, "Ana"));
  const std::string mismatch = "Signed message does not match expected linking message\n";
  const std::string notMember = "Matrix display name not found in this room's user list\n";
  struct Case {
    std::string body;
    unsigned status;
    std::string answer;
  };
  // The upper-case key passes the npub check with its case kept, so it differs from the lower-case
  // pubkey in the event and is refused at the signature step.
  std::string upperHex = keyA_.Hex;
  // The cast is needed because toupper is undefined for negative values other than EOF.
  for (char& c : upperHex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<Case> cases = {
      {"", 400, "Invalid request format\n"},
      {"[]", 400, "Invalid request format\n"},
      {"{\"display_name\":5}", 400, "Invalid request format\n"},
      {linkBody("Ana", keyA_.Npub, signedA) + "x", 400, "Invalid request format\n"},
      {"{}", 400, "Display name is required\n"},
      {"null", 400, "Display name is required\n"},
      {linkBody("", "not a key", signedA), 400, "Display name is required\n"},
      {linkBody("Ana", "abc", signedA), 400,
       "Invalid npub: invalid pubkey: expected 64 hex characters, got 3\n"},
      {"{\"display_name\":\"Ana\",\"npub\":" + jsonText(keyA_.Npub) + "}", 403,
       "Signature verification failed: failed to parse signed event: unexpected end of JSON "
       "input\n"},
      {linkBody("Ana", keyA_.Npub, "null"), 403,
       "Signature verification failed: event pubkey  does not match expected " + keyA_.Hex + "\n"},
      {linkBody("Ana", keyA_.Npub, sign(keyB_, message(keyA_, "Ana"))), 403,
       "Signature verification failed: event pubkey " + keyB_.Hex + " does not match expected " +
           keyA_.Hex + "\n"},
      // A signer's event carries the key in lower case.
      {linkBody("Ana", upperHex, signedA), 403,
       "Signature verification failed: event pubkey " + keyA_.Hex + " does not match expected " +
           upperHex + "\n"},
      {linkBody("Ana", keyA_.Npub, sign(keyA_, message(keyA_, "Ana", "books"))), 403, mismatch},
      {linkBody("Ana", keyA_.Npub, sign(keyA_, message(keyA_, "Ana", "!movies:x"))), 403, mismatch},
      {linkBody("Ana", keyA_.Npub,
                sign(keyA_, "Link npub " + keyA_.Npub + " to Matrix user Ana for room movies")),
       403, mismatch},
      {linkBody("Ana", keyA_.Npub, sign(keyA_, message(keyA_, "Ana") + " ")), 403, mismatch},
      {linkBody("ana", keyA_.Npub, sign(keyA_, message(keyA_, "ana"))), 403, notMember},
      {linkBody("Ana ", keyA_.Npub, sign(keyA_, message(keyA_, "Ana "))), 403, notMember},
  };
  // The body is printed on failure, as it is what tells the cases apart.
  for (const auto& c : cases) {
    Reply reply = post("/movies/linkNpub", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body, c.answer) << c.body;
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
  }
  // A GET is answered by the router before the handler runs.
  EXPECT_EQ(web::testing::get(system_.ballotPort(), "/movies/linkNpub").body,
            "Method not allowed\n");
  // Checked once after all the cases, so a link stored by any refused request would show here.
  EXPECT_TRUE(links().empty());
  EXPECT_EQ(log_.countPrefix("Npub linked"), 0u);
  EXPECT_EQ(log_.countPrefix("Error storing npub link"), 0u);
}

TEST_F(LinkTest, StoresTheHexFormTheNameAndTheTime) {
  // Set before the request, since linkNpub passes the room's current time to linkKey and linked_at
  // is expected to hold it.
  system_.clock().set(1'700'000'123);
  // The key with white space around it; the message names the bare hex form.
  Reply reply = post("/movies/linkNpub", linkBody("Bo Smith", " \t" + keyA_.Npub + "\n",
                                                  sign(keyA_, message(keyA_, "Bo Smith"))));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "Linked successfully");
  EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
  // The request carried the npub form with white space around it, yet the row holds the bare hex.
  EXPECT_EQ(rows("movies", "SELECT npub_hex, display_name, linked_at FROM nostr_links", 3),
            std::vector<std::string>{keyA_.Hex + "|Bo Smith|1700000123"});
  // The log names the key by its first 16 hex digits only.
  EXPECT_EQ(log_.count("Npub linked: " + keyA_.Hex.substr(0, 16) + "... -> Matrix user 'Bo Smith'"),
            1u);
  // The hex form links the same way, also through the root alias.
  EXPECT_EQ(
      post("/linkNpub", linkBody("Ana", "0x" + keyB_.Hex, sign(keyB_, message(keyB_, "Ana")))).body,
      "Linked successfully");
  // The first link is still there: a link with a different key and a different name replaces
  // nothing.
  EXPECT_EQ(links(), (std::vector<std::string>{keyA_.Hex + "|Bo Smith", keyB_.Hex + "|Ana"}));
}

// Walks through the one-to-one rule: a new link removes any earlier one that shares its key or its
// name.
TEST_F(LinkTest, RelinkingMovesKeysAndNames) {
  ASSERT_EQ(link(keyA_, "Ana").body, "Linked successfully");
  ASSERT_EQ(link(keyB_, "Ana").body, "Linked successfully");  // takes the name from A
  // Key A has no link left, because its only name went to B.
  EXPECT_EQ(links(), std::vector<std::string>{keyB_.Hex + "|Ana"});
  ASSERT_EQ(link(keyB_, "Bo Smith").body, "Linked successfully");  // moves B, frees Ana
  EXPECT_EQ(links(), std::vector<std::string>{keyB_.Hex + "|Bo Smith"});
  ASSERT_EQ(link(keyA_, "Ana").body, "Linked successfully");
  // Moves the clock so that the repeated link gets a different time from the first one and the two
  // can be told apart.
  system_.clock().advance(10);
  ASSERT_EQ(link(keyA_, "Ana").body,
            "Linked successfully");  // the same pair again: a new row and time
  // A single row with the later time shows that repeating a pair replaces its row and does not add
  // a second.
  EXPECT_EQ(
      rows("movies",
           "SELECT display_name, linked_at FROM nostr_links WHERE npub_hex = '" + keyA_.Hex + "'",
           2),
      std::vector<std::string>{"Ana|1700000010"});
  // B with Bo Smith and A with Ana: relinking A left B's link alone.
  EXPECT_EQ(links().size(), 2u);
}

// Membership is checked when a link is made; leaving the room does not remove a link already
// stored.
TEST_F(LinkTest, AMemberWhoLeftKeepsTheLink) {
  ASSERT_EQ(link(keyA_, "Ana").body, "Linked successfully");
  system_.setMembers("_movies_x", {{"@bo:x", "Bo Smith"}});
  // The new member list reaches the room with a delay. Without this wait, the request for key B
  // could still be checked against the old list and succeed.
  ASSERT_TRUE(testutil::eventually([&] { return !room("movies").Members.hasDisplayName("Ana"); }));
  EXPECT_EQ(links(), std::vector<std::string>{keyA_.Hex + "|Ana"});
  // The name is still linked to A, but the refusal is about membership: a name that left the room
  // cannot be linked to a new key.
  EXPECT_EQ(link(keyB_, "Ana").body, "Matrix display name not found in this room's user list\n");
}

// Linking B to Ana has to replace A's link, so a failed insert must also leave the old row in
// place.
TEST_F(LinkTest, AFailedStoreIsLoggedAndChangesNothing) {
  ASSERT_EQ(link(keyA_, "Ana").body, "Linked successfully");
  // The trigger makes every insert into nostr_links abort with a known text, which the log check
  // below looks for.
  exec("movies",
       "CREATE TRIGGER frozen BEFORE INSERT ON nostr_links BEGIN SELECT RAISE(ABORT, 'links are "
       "frozen'); END");
  Reply reply = link(keyB_, "Ana");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "Failed to store link\n");
  // The database's own message goes to the log, while the client gets only the fixed text.
  EXPECT_EQ(log_.count("Error storing npub link: links are frozen"), 1u);
  // Had the old link been removed separately from the failed insert, this list would be empty.
  EXPECT_EQ(links(), std::vector<std::string>{keyA_.Hex + "|Ana"});
}

}  // namespace
}  // namespace nostr::testing
