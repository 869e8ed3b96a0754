// One room served by the ballot server, and the clock its handlers read.
#pragma once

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

// The system clock.
int64_t systemNow();

struct Room {
  const roomconfig::Config& Config;  // never changed after start-up
  std::string Slug;                  // the room's routes live under "/" + Slug
  std::unique_ptr<VoteStore> DB;     // open for the life of the process
  SuggestionMirror SubBuffer;        // the suggestion mirror, null until the first fetch
  MemberMirror Members;              // the member mirror, empty until the first fetch
  TimeSource Now;                    // the time handlers stamp and compare with
  // How the mirror's fetches have gone, for the operator's port.
  FetchRecord SubsFetch = {};
  FetchRecord UsersFetch = {};
};

}  // namespace ballotbox
