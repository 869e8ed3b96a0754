// The feed mirror: each room's copy of its suggestion list and member list as
// roomfeed last served them, refreshed by two tasks, and the member look-ups.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "ballotbox/member_table.h"
#include "common/error.h"
#include "feed/documents.h"
#include "http/message.h"
#include "metrics/metrics.h"

namespace ballotbox {

// The suggestion mirror of a room: the list roomfeed last served, and its subs
// document, encoded once when the list is stored. A large list takes long to
// encode, so /submissions serves the stored bytes instead of encoding the list
// for every request on the thread that serves the connection. A stored list
// and its document are never changed: a fetch swaps in a new pair whole.
class SuggestionMirror {
 public:
  SuggestionMirror();

  // Encodes `list` (without any lock held), then swaps it in with its document.
  void store(feed::SubmissionList list);

  feed::SubmissionList load() const;

  // The subs document of the current list, line feed included.
  std::shared_ptr<const std::string> document() const;

  // Takes the list and document that `other` holds now (a room whose
  // settings a reload changed keeps the copy already fetched).
  void copyFrom(const SuggestionMirror& other);

 private:
  mutable std::mutex Mtx;
  feed::SubmissionList Submissions;             // guarded by Mtx; null until the first fetch
  std::shared_ptr<const std::string> Document;  // guarded by Mtx; that of Submissions
};

// The member mirror of a room. A stored table is never changed: a fetch swaps
// in a new one whole, together with its figure.
class MemberMirror {
 public:
  // Stores a table whose adding has ended (MemberTable::sortByKey).
  void store(MemberTable members, int64_t mostRecentPost);
  // Stores the members of a map; null stores none.
  void store(std::shared_ptr<const feed::UserMap> users, int64_t mostRecentPost);

  // Whether some member's display name equals `displayName` byte for byte.
  bool hasDisplayName(std::string_view displayName) const;

  // The display name of the first member whose user_name equals `userID` byte
  // for byte (the map's keys play no part), or none.
  std::optional<std::string> displayNameOf(std::string_view userID) const;

  // MemberTable::standing of the members now.
  MemberTable::Standing standing(std::string_view userID, std::string_view displayName) const;

  int64_t mostRecentPost() const;

  // The number of members.
  size_t size() const;

  // Takes the table and figure that `other` holds now.
  void copyFrom(const MemberMirror& other);

 private:
  mutable std::shared_mutex Mtx;
  std::shared_ptr<const MemberTable> Members =
      std::make_shared<const MemberTable>();  // guarded by Mtx
  int64_t MostRecentPost = 0;                 // guarded by Mtx
};

// How a room's fetches of one document have gone, for the operator's health
// and metrics. Written by the room's one fetch task, read by any thread; the
// counts and the time take no lock.
class FetchRecord {
 public:
  using Clock = std::chrono::steady_clock;
  void succeeded(Clock::time_point at = Clock::now());
  void failed(std::string why);

  uint64_t successes() const { return successes_.value(); }
  uint64_t failures() const { return failures_.value(); }
  // When the last good copy came, or none yet.
  std::optional<Clock::time_point> lastGood() const;
  // The text of the last fetch's failure; empty when it succeeded.
  std::string lastFailure() const;

 private:
  metrics::Counter successes_;
  metrics::Counter failures_;
  std::atomic<int64_t> lastGoodTicks_{0};  // Clock ticks; 0: no good copy yet
  mutable std::mutex mtx_;
  std::string lastFailure_;  // guarded by mtx_
};

// A fetched document at least this long leaves enough freed memory to give
// back; after the many small fetches of a server with many rooms, looking is
// not worth it.
inline constexpr size_t kLargeDocument = size_t{1} << 20;

// Fetches one document: the body of the answer whatever its status, or an
// error when no answer arrives (refused, broken, timed out).
using FetchFn = std::function<Result<std::string>(const std::string& url)>;

// One fetch of `<feedBase>/<slug>/subs` into `buffer`; logs the outcome, and
// notes it in `record` when one is given. A failed fetch or a document that
// does not decode leaves the mirror as it was. After a document of
// kLargeDocument bytes or more, the heap's free pages go back to the system
// (memory::returnFreedMemory).
void fetchSubmissions(const FetchFn& fetch, const std::string& feedBase, const std::string& slug,
                      SuggestionMirror& buffer, FetchRecord* record = nullptr);

// One fetch of `<feedBase>/<slug>/users` into `members`; logs the outcome, and
// notes it in `record` when one is given. The document is read straight into
// a MemberTable, and freed before the table is sorted; memory goes back as
// after a subs document.
void fetchUserList(const FetchFn& fetch, const std::string& feedBase, const std::string& slug,
                   MemberMirror& members, FetchRecord* record = nullptr);

// The handler of /<slug>/submissions: the subs document of the mirror's list.
web::Handler serveSubmissions(const SuggestionMirror& buffer);

}  // namespace ballotbox
