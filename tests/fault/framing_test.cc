// Request framings that a front proxy and ballotbox could read differently,
// tried on the real program: each is refused with 400 and the connection
// closed, and whatever stands in the body's place is never served as a
// request of its own.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/testing.h"
#include "tests/fault/fault.h"
#include "tests/programs.h"

namespace {

using namespace std::chrono_literals;
using e2e::kBallotPort;

// How many answers begin in `bytes`.
int countAnswers(const std::string& bytes) {
  int n = 0;
  for (size_t at = bytes.find("HTTP/1."); at != std::string::npos;
       at = bytes.find("HTTP/1.", at + 1)) {
    n += at == 0 || bytes.compare(at - 2, 2, "\r\n") == 0 ? 1 : 0;
  }
  return n;
}

TEST(Framing, AmbiguousTransferEncodingsAreRefusedAndNothingIsSmuggled) {
  testutil::TempDir data("fault_framing");
  fault::writeRoom(data, 10);
  auto feed = e2e::startRoomfeed(data);
  ASSERT_TRUE(feed);
  auto ballot = e2e::startBallotbox(data);
  ASSERT_TRUE(ballot);
  ASSERT_TRUE(
      testutil::eventually([&] { return ballot->waitForLog(fault::fetchedLine(10), 0ms); }));

  // A whole vote request, as a proxy that framed the body otherwise would
  // have passed it on inside the body.
  const std::string smuggledBody = fault::voteBody(fault::memberName(1), "SMUGGLED");
  const std::string smuggled = "POST /movies/getVotes HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                               std::to_string(smuggledBody.size()) + "\r\n\r\n" + smuggledBody;
  const std::string chunkedEnd = "0\r\n\r\n";
  struct Shape {
    std::string name;
    std::string fields;
    std::string bodyPlace;
  };
  const std::vector<Shape> shapes = {
      {"xchunked", "Transfer-Encoding: xchunked\r\n", smuggled},
      {"xchunked with Content-Length",
       "Transfer-Encoding: xchunked\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n",
       smuggled},
      {"chunked, identity", "Transfer-Encoding: chunked, identity\r\n", chunkedEnd + smuggled},
      {"chunked then identity fields",
       "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", chunkedEnd + smuggled},
      {"identity with Content-Length 0", "Transfer-Encoding: identity\r\nContent-Length: 0\r\n",
       smuggled},
      {"Content-Length 0 before identity", "Content-Length: 0\r\nTransfer-Encoding: identity\r\n",
       smuggled},
      {"identity with Content-Length of the chunk end",
       "Transfer-Encoding: identity\r\nContent-Length: 5\r\n", chunkedEnd + smuggled},
  };
  for (const auto& shape : shapes) {
    for (web::testing::Sending how : web::testing::kBothWays) {
      SCOPED_TRACE(shape.name + ", " + web::testing::sendingName(how));
      // The outer request names a route that would answer 405 if it were
      // served, so a 400 can only come from the framing.
      web::testing::Connection connection(kBallotPort, 5s);
      ASSERT_TRUE(connection.connected());
      ASSERT_TRUE(connection.sendRaw("POST /movies/roomConfig HTTP/1.1\r\nHost: x\r\n" +
                                         shape.fields + "\r\n" + shape.bodyPlace,
                                     how));
      const std::string got = connection.readUntilClose(5s);
      EXPECT_TRUE(got.starts_with("HTTP/1.1 400")) << got;
      EXPECT_TRUE(connection.closedByPeer()) << "the connection stayed open";
      EXPECT_EQ(countAnswers(got), 1) << got;
    }
  }
  EXPECT_EQ(fault::storedVotes(fault::voteDB(data)).count(fault::memberName(1)), 0u);
  // The same vote, framed plainly, is served.
  EXPECT_EQ(web::testing::post(kBallotPort, "/movies/getVotes", smuggledBody).status, 200);
  EXPECT_EQ(fault::storedVotes(fault::voteDB(data)).at(fault::memberName(1)), "SMUGGLED");
}

}  // namespace
