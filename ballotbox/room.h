// One room served by the ballot server, and the clock its handlers read.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ballotbox/feed_mirror.h"
#include "ballotbox/vote_store.h"
#include "feed/documents.h"
#include "roomconfig/roomconfig.h"

namespace ballotbox {

// Whole seconds since the Unix epoch, read afresh at each call. A parameter,
// so tests can set the time.
using TimeSource = std::function<int64_t()>;

// The system clock. A step of it of more than a second either way (its
// progress against the steady clock's since the last reading) is logged once,
// with its size: "Wall clock stepped back by 3600.2 s".
int64_t systemNow();

// What this process has seen of a room's close, shared by the room's handlers
// (ballotbox/outcome.h reads and sets it).
struct CloseState {
  // Set once a check has seen the closing time come, and never cleared: a
  // step back of the wall clock does not reopen the vote.
  mutable std::atomic<bool> Seen{false};
  // The votes and withdrawals whose requests were read before the close and
  // whose writes' outcomes are not yet known.
  mutable std::atomic<int64_t> InFlight{0};
  // Set once the outcome is final: the close has come and every change read
  // before it was stored or refused.
  mutable std::atomic<bool> Final{false};
};

struct Room {
  const roomconfig::Config& Config;  // never changed after start-up
  std::string Slug;                  // the room's routes live under "/" + Slug
  // Before DB, so that a write that ends while the store closes still finds
  // it.
  CloseState Closing;
  std::unique_ptr<VoteStore> DB;  // open for the life of the process
  SuggestionMirror SubBuffer;     // the suggestion mirror, null until the first fetch
  MemberMirror Members;           // the member mirror, empty until the first fetch
  TimeSource Now;                 // the time handlers stamp and compare with
  // How the mirror's fetches have gone, for the operator's port.
  FetchRecord SubsFetch = {};
  FetchRecord UsersFetch = {};
};

}  // namespace ballotbox
