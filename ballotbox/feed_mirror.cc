// Fetching the feed documents into the mirrors, and the member look-ups.
#include "ballotbox/feed_mirror.h"

#include <algorithm>
#include <mutex>

#include "common/log.h"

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

void MemberMirror::store(std::shared_ptr<const feed::UserMap> users, int64_t mostRecentPost) {
  {
    std::unique_lock lock(Mtx);
    Users.swap(users);
    MostRecentPost = mostRecentPost;
  }
  // `users` now holds the previous map, freed here rather than under the lock,
  // so look-ups wait only for the swap.
}

bool MemberMirror::hasDisplayName(std::string_view displayName) const {
  std::shared_lock lock(Mtx);
  if (Users == nullptr) return false;
  for (const auto& [key, user] : *Users) {
    if (user.DisplayName == displayName) return true;
  }
  return false;
}

std::optional<std::string> MemberMirror::displayNameOf(std::string_view userID) const {
  std::shared_lock lock(Mtx);
  if (Users == nullptr) return std::nullopt;
  for (const auto& [key, user] : *Users) {
    if (user.UserName == userID) return user.DisplayName;
  }
  return std::nullopt;
}

int64_t MemberMirror::mostRecentPost() const {
  std::shared_lock lock(Mtx);
  return MostRecentPost;
}

size_t MemberMirror::size() const {
  std::shared_lock lock(Mtx);
  return Users == nullptr ? 0 : Users->size();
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

void noteFailure(FetchRecord* record, const std::string& what, const Error& error) {
  logging::logf("{}: {}", what, error.message());
  if (record != nullptr) record->failed(what + ": " + error.message());
}

}  // namespace

void fetchSubmissions(const FetchFn& fetch, const std::string& feedBase, const std::string& slug,
                      SuggestionMirror& buffer, FetchRecord* record) {
  auto body = fetch(feedBase + "/" + slug + "/subs");
  if (!body) return noteFailure(record, "Error fetching submissions", body.error());
  auto list = feed::decodeSubs(*body);
  if (!list) return noteFailure(record, "Error decoding submissions", list.error());
  size_t count = *list ? (*list)->size() : 0;
  buffer.store(std::move(*list));
  if (record != nullptr) record->succeeded();
  logging::logf("Fetched {} submissions", count);
}

void fetchUserList(const FetchFn& fetch, const std::string& feedBase, const std::string& slug,
                   MemberMirror& members, FetchRecord* record) {
  auto body = fetch(feedBase + "/" + slug + "/users");
  if (!body) return noteFailure(record, "Error fetching users", body.error());
  auto data = feed::decodeUsers(*body);
  if (!data) return noteFailure(record, "Error decoding users", data.error());
  size_t count = data->Users ? data->Users->size() : 0;
  members.store(data->Users, data->MostRecentPost);
  if (record != nullptr) record->succeeded();
  logging::logf("Fetched {} users (most recent post: {})", count, data->MostRecentPost);
}

web::Handler serveSubmissions(const SuggestionMirror& buffer) {
  // The answer shares the stored document: it stays whole while being sent,
  // even when a fetch swaps in the next one meanwhile.
  return [&buffer](const web::Request&) { return web::jsonResponse(buffer.document()); };
}

}  // namespace ballotbox
