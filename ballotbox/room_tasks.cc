// A room's background tasks.
#include "ballotbox/room_tasks.h"

#include <utility>

#include "ballotbox/outcome.h"
#include "common/log.h"

namespace ballotbox {

// Fetches the room's subs document into its suggestion mirror, at once and
// then every period.
std::unique_ptr<periodic::Task> collectSubmissions(Room& room, const FetchFn& fetch,
                                                   std::string feedBase,
                                                   std::chrono::steady_clock::duration period) {
  return std::make_unique<periodic::Task>(
      period, periodic::FirstRun::AtOnce, [&room, &fetch, feedBase = std::move(feedBase)] {
        fetchSubmissions(fetch, feedBase, room.Slug, room.SubBuffer, &room.SubsFetch);
      });
}

// Fetches the room's users document into its member mirror, at once and then
// every period.
std::unique_ptr<periodic::Task> collectUserList(Room& room, const FetchFn& fetch,
                                                std::string feedBase,
                                                std::chrono::steady_clock::duration period) {
  return std::make_unique<periodic::Task>(
      period, periodic::FirstRun::AtOnce, [&room, &fetch, feedBase = std::move(feedBase)] {
        fetchUserList(fetch, feedBase, room.Slug, room.Members, &room.UsersFetch);
      });
}

// Deletes the room's expired challenges, then its expired sessions, first one
// period after the start; then lets the idle read connections give back their
// cached pages.
std::unique_ptr<periodic::Task> cleanExpiredChallengesLoop(
    Room& room, std::chrono::steady_clock::duration period) {
  return std::make_unique<periodic::Task>(period, periodic::FirstRun::AfterPeriod, [&room] {
    const logging::Room log(room.Slug);
    if (auto cleaned = room.DB->cleanExpiredChallenges(room.Now()); !cleaned)
      log.error("Error cleaning expired challenges: {}", cleaned.error().message());
    if (auto cleaned = room.DB->cleanExpiredSessions(room.Now()); !cleaned)
      log.error("Error cleaning expired matrix sessions: {}", cleaned.error().message());
    room.DB->releaseIdleMemory();
  });
}

// Brings the room's tally back in line with its votes table when another
// process has changed the table, first one period after the start. Each run
// also looks at the closing time, so that a close that no request saw still
// holds when the clock is set back later.
std::unique_ptr<periodic::Task> refreshTallyLoop(Room& room,
                                                 std::chrono::steady_clock::duration period) {
  return std::make_unique<periodic::Task>(period, periodic::FirstRun::AfterPeriod, [&room] {
    votingClosed(room);
    if (auto refreshed = room.DB->refreshTally(); !refreshed)
      logging::room(room.Slug).error("Error counting votes: {}", refreshed.error().message());
  });
}

}  // namespace ballotbox
