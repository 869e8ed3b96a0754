// A room's background tasks, each an endless periodic loop on a thread of
// its own until the returned task is destroyed.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "ballotbox/feed_mirror.h"
#include "ballotbox/room.h"
#include "common/periodic.h"

namespace ballotbox {

// Fetches the room's subs document into its suggestion mirror, at once and
// then every period.
std::unique_ptr<periodic::Task> collectSubmissions(Room& room, const FetchFn& fetch,
                                                   std::string feedBase,
                                                   std::chrono::steady_clock::duration period);

// Fetches the room's users document into its member mirror, at once and then
// every period.
std::unique_ptr<periodic::Task> collectUserList(Room& room, const FetchFn& fetch,
                                                std::string feedBase,
                                                std::chrono::steady_clock::duration period);

// Deletes the room's expired challenges, then its expired sessions, first one
// period after the start; then lets the idle read connections give back their
// cached pages.
std::unique_ptr<periodic::Task> cleanExpiredChallengesLoop(
    Room& room, std::chrono::steady_clock::duration period);

// Brings the room's tally back in line with its votes table when another
// process has changed the table, first one period after the start. Each run
// also looks at the closing time, so that a close that no request saw still
// holds when the clock is set back later.
std::unique_ptr<periodic::Task> refreshTallyLoop(Room& room,
                                                 std::chrono::steady_clock::duration period);

}  // namespace ballotbox
