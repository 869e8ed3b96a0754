#include "http/client_admission.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace web::internal {
namespace {

using namespace std::chrono_literals;
using Entry = Admission::Entry;

Owned ticketFor(uint64_t id, std::string host) {
  auto t = std::make_unique<Ticket>();
  t->id = id;
  t->host = std::move(host);
  return t;
}

// Enters a ticket and carries out what the admission says: runs it (kept in
// `running`), holds it waiting, or drops it.
struct Driver {
  Admission& admission;
  std::vector<Owned> running;
  Entry enter(uint64_t id, std::string host, std::string_view lane = {}) {
    Owned t = ticketFor(id, std::move(host));
    Entry entry = admission.enter(*t, lane);
    if (entry == Entry::Run) {
      t->places->occupy(*t);
      running.push_back(std::move(t));
    } else if (entry == Entry::Wait) {
      admission.hold(std::move(t));
    }
    return entry;
  }
};

TEST(ClientAdmission, ALaneRunsAndWaitsInItsOwnPlacesOnlyAndStartsTheOldestFirst) {
  ClientOptions options;
  options.maxRunningPerHost = 1;
  options.maxWaitingPerHost = 1;
  options.lanes = {{"hs", 2, 1}};
  Admission admission(options);
  Driver driver{admission, {}};
  // Host bounds bind the common places, not the lane's: each set its own.
  const struct {
    uint64_t id;
    std::string_view lane;
    Entry want;
  } entries[] = {
      {1, "hs", Entry::Run},    {2, "hs", Entry::Run},       {3, "hs", Entry::Wait},
      {4, "hs", Entry::Refuse}, {5, "", Entry::Run},         {6, "", Entry::Wait},
      {7, "", Entry::Refuse},   {8, "other", Entry::Refuse},  // no lane of that name: common
  };
  for (const auto& e : entries) {
    EXPECT_EQ(driver.enter(e.id, "example.org", e.lane), e.want) << e.id;
  }
  EXPECT_EQ(admission.waiting(), 2u);
  EXPECT_EQ(admission.refusals().tooMany.load(), 3u);
  EXPECT_EQ(admission.next(), nullptr);  // every place is taken
  // A lane's place freed goes to the lane's waiting ticket, not the common one.
  Owned first = std::move(driver.running.front());
  EXPECT_TRUE(first->places->vacate(*first, true).empty());
  Owned next = admission.next();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->id, 3u);
  EXPECT_EQ(admission.next(), nullptr);
  EXPECT_EQ(admission.withdraw(6)->id, 6u);
  EXPECT_EQ(admission.withdraw(6), nullptr);
  EXPECT_EQ(admission.waiting(), 0u);
}

TEST(ClientAdmission, APeerThatTimesOutBacksOffAndRefusesThoseWaitingForIt) {
  ClientOptions options;
  options.maxRunningPerPeer = 1;
  options.timeoutsBeforeBackOff = 1;
  options.peerBackOff = 1min;
  Admission admission(options);
  Driver driver{admission, {}};
  CommonPlaces& common = admission.common();
  ASSERT_TRUE(common.checksPeers());
  const auto peer = boost::asio::ip::make_address("192.0.2.7");

  ASSERT_EQ(driver.enter(1, "a.example"), Entry::Run);
  ASSERT_EQ(driver.enter(2, "b.example"), Entry::Run);
  Ticket& first = *driver.running[0];
  Ticket& second = *driver.running[1];
  std::optional<std::string> refusal;
  EXPECT_TRUE(common.admitPeer(first, peer, refusal));
  EXPECT_EQ(first.peer, "192.0.2.7");
  // The peer's one place is taken: the second parks to wait for it.
  EXPECT_FALSE(common.admitPeer(second, peer, refusal));
  EXPECT_TRUE(second.parking);
  EXPECT_EQ(refusal, "too many exchanges under way");
  ASSERT_TRUE(common.park(second));
  admission.hold(std::move(driver.running[1]));
  EXPECT_EQ(admission.next(), nullptr);  // waits for the peer, not for a host

  // The first ends at the time limit: the back-off refuses the waiting one,
  // its peer still named, and a new exchange to that peer.
  first.timedOut = true;
  std::vector<Owned> refused = first.places->vacate(first, false);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]->id, 2u);
  EXPECT_EQ(refused[0]->waitPeer, "192.0.2.7");
  EXPECT_EQ(admission.waiting(), 0u);
  ASSERT_EQ(driver.enter(3, "c.example"), Entry::Run);
  refusal.reset();
  EXPECT_FALSE(common.admitPeer(*driver.running.back(), peer, refusal));
  EXPECT_EQ(refusal, "192.0.2.7 refused for now: its exchanges keep reaching the time limit");
  EXPECT_EQ(admission.refusals().backedOff.load(), 2u);
}

}  // namespace
}  // namespace web::internal
