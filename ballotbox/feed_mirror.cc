// Fetching the feed documents into the mirrors, and the member look-ups.
#include "ballotbox/feed_mirror.h"

#include <algorithm>
#include <mutex>

#include "common/log.h"
#include "common/memory.h"

namespace ballotbox {

SuggestionMirror::SuggestionMirror()
    : Document(std::make_shared<const std::string>(feed::encodeSubs(nullptr))) {}

void SuggestionMirror::store(feed::SubmissionList list) {
  auto document = std::make_shared<const std::string>(feed::encodeSubs(list.get()));
  {
    std::lock_guard lock(Mtx);
    Submissions.swap(list);
    Document.swap(document);
  }
  // The previous pair is freed here, when no request holds it any more, rather
  // than under the lock.
}

feed::SubmissionList SuggestionMirror::load() const {
  std::lock_guard lock(Mtx);
  return Submissions;
}

std::shared_ptr<const std::string> SuggestionMirror::document() const {
  std::lock_guard lock(Mtx);
  return Document;
}

void MemberMirror::store(MemberTable members, int64_t mostRecentPost) {
  auto table = std::make_shared<const MemberTable>(std::move(members));
  {
    std::unique_lock lock(Mtx);
    Members.swap(table);
    MostRecentPost = mostRecentPost;
  }
  // `table` now holds the previous one, freed here rather than under the
  // lock, so look-ups wait only for the swap.
}

void MemberMirror::store(std::shared_ptr<const feed::UserMap> users, int64_t mostRecentPost) {
  MemberTable table;
  if (users != nullptr) table = MemberTable(*users);
  table.sortByKey();
  store(std::move(table), mostRecentPost);
}

bool MemberMirror::hasDisplayName(std::string_view displayName) const {
  std::shared_lock lock(Mtx);
  return Members->hasDisplayName(displayName);
}

std::optional<std::string> MemberMirror::displayNameOf(std::string_view userID) const {
  std::shared_lock lock(Mtx);
  return Members->displayNameOf(userID);
}

MemberTable::Standing MemberMirror::standing(std::string_view userID,
                                             std::string_view displayName) const {
  std::shared_lock lock(Mtx);
  return Members->standing(userID, displayName);
}

int64_t MemberMirror::mostRecentPost() const {
  std::shared_lock lock(Mtx);
  return MostRecentPost;
}

size_t MemberMirror::size() const {
  std::shared_lock lock(Mtx);
  return Members->size();
}

void MemberMirror::copyFrom(const MemberMirror& other) {
  std::shared_ptr<const MemberTable> members;
  int64_t post = 0;
  {
    std::shared_lock lock(other.Mtx);
    members = other.Members;
    post = other.MostRecentPost;
  }
  std::unique_lock lock(Mtx);
  Members.swap(members);
  MostRecentPost = post;
}

void SuggestionMirror::copyFrom(const SuggestionMirror& other) {
  feed::SubmissionList list;
  std::shared_ptr<const std::string> document;
  {
    std::lock_guard lock(other.Mtx);
    list = other.Submissions;
    document = other.Document;
  }
  std::lock_guard lock(Mtx);
  Submissions.swap(list);
  Document.swap(document);
}

void FetchRecord::succeeded(Clock::time_point at) {
  successes_.add();
  // Never 0, which means no good copy.
  lastGoodTicks_.store(std::max<int64_t>(at.time_since_epoch().count(), 1),
                       std::memory_order_relaxed);
  std::lock_guard lock(mtx_);
  lastFailure_.clear();
}

void FetchRecord::failed(std::string why) {
  failures_.add();
  std::lock_guard lock(mtx_);
  lastFailure_ = std::move(why);
}

std::optional<FetchRecord::Clock::time_point> FetchRecord::lastGood() const {
  const int64_t ticks = lastGoodTicks_.load(std::memory_order_relaxed);
  if (ticks == 0) return std::nullopt;
  return Clock::time_point(Clock::duration(ticks));
}

std::string FetchRecord::lastFailure() const {
  std::lock_guard lock(mtx_);
  return lastFailure_;
}

namespace {

void noteFailure(std::string_view slug, FetchRecord* record, const std::string& what,
                 const Error& error) {
  logging::room(slug).error("{}: {}", what, error.message());
  if (record != nullptr) record->failed(what + ": " + error.message());
}

}  // namespace

void fetchSubmissions(const FetchFn& fetch, const std::string& feedBase, const std::string& slug,
                      SuggestionMirror& buffer, FetchRecord* record) {
  auto body = fetch(feedBase + "/" + slug + "/subs");
  if (!body) return noteFailure(slug, record, "Error fetching submissions", body.error());
  const bool large = body->size() >= kLargeDocument;
  auto list = feed::decodeSubs(*body);
  std::string().swap(*body);
  if (!list) {
    if (large) memory::returnFreedMemory();
    return noteFailure(slug, record, "Error decoding submissions", list.error());
  }
  size_t count = *list ? (*list)->size() : 0;
  buffer.store(std::move(*list));
  if (large) memory::returnFreedMemory();
  if (record != nullptr) record->succeeded();
  logging::room(slug).info("Fetched {} submissions", count);
}

void fetchUserList(const FetchFn& fetch, const std::string& feedBase, const std::string& slug,
                   MemberMirror& members, FetchRecord* record) {
  auto body = fetch(feedBase + "/" + slug + "/users");
  if (!body) return noteFailure(slug, record, "Error fetching users", body.error());
  const bool large = body->size() >= kLargeDocument;
  MemberTable table;
  auto outline = feed::readUsers(*body, table);
  // The document is not needed past its reading: freed before the sort,
  // which holds the members twice for its while. (Assigning an empty string
  // would keep the buffer.)
  std::string().swap(*body);
  if (!outline) {
    table = MemberTable();
    if (large) memory::returnFreedMemory();
    return noteFailure(slug, record, "Error decoding users", outline.error());
  }
  if (!outline->HasUsers) table = MemberTable();  // null: no members
  table.sortByKey();
  const size_t count = table.size();
  members.store(std::move(table), outline->MostRecentPost);
  // The previous table is gone now (unless a look-up still holds it).
  if (large) memory::returnFreedMemory();
  if (record != nullptr) record->succeeded();
  logging::room(slug).info("Fetched {} users (most recent post: {})", count,
                           outline->MostRecentPost);
}

web::Handler serveSubmissions(const SuggestionMirror& buffer) {
  // The answer shares the stored document: it stays whole while being sent,
  // even when a fetch swaps in the next one meanwhile.
  return [&buffer](const web::Request&) { return web::jsonResponse(buffer.document()); };
}

}  // namespace ballotbox
