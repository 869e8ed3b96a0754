// Fetching the feed documents into the mirrors, and the member look-ups.
#include "ballotbox/feed_mirror.h"

#include <mutex>

#include "common/log.h"

namespace ballotbox {

SubmissionBuffer::SubmissionBuffer()
    : Document(std::make_shared<const std::string>(feed::encodeSubs(nullptr))) {}

void SubmissionBuffer::store(feed::SubmissionList list) {
  auto document = std::make_shared<const std::string>(feed::encodeSubs(list.get()));
  {
    std::lock_guard lock(Mtx);
    Submissions.swap(list);
    Document.swap(document);
  }
  // The previous pair is freed here, when no request holds it any more, rather
  // than under the lock.
}

feed::SubmissionList SubmissionBuffer::load() const {
  std::lock_guard lock(Mtx);
  return Submissions;
}

std::shared_ptr<const std::string> SubmissionBuffer::document() const {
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

void fetchSubmissions(const FetchFn& fetch, const std::string& feedBase, const std::string& slug,
                      SubmissionBuffer& buffer) {
  auto body = fetch(feedBase + "/" + slug + "/subs");
  if (!body) {
    logging::logf("Error fetching submissions: {}", body.error().message());
    return;
  }
  auto list = feed::decodeSubs(*body);
  if (!list) {
    logging::logf("Error decoding submissions: {}", list.error().message());
    return;
  }
  size_t count = *list ? (*list)->size() : 0;
  buffer.store(std::move(*list));
  logging::logf("Fetched {} submissions", count);
}

void fetchUserList(const FetchFn& fetch, const std::string& feedBase, const std::string& slug,
                   MemberMirror& members) {
  auto body = fetch(feedBase + "/" + slug + "/users");
  if (!body) {
    logging::logf("Error fetching users: {}", body.error().message());
    return;
  }
  auto data = feed::decodeUsers(*body);
  if (!data) {
    logging::logf("Error decoding users: {}", data.error().message());
    return;
  }
  size_t count = data->Users ? data->Users->size() : 0;
  members.store(data->Users, data->MostRecentPost);
  logging::logf("Fetched {} users (most recent post: {})", count, data->MostRecentPost);
}

web::Handler serveSubmissions(const SubmissionBuffer& buffer) {
  // The answer shares the stored document: it stays whole while being sent,
  // even when a fetch swaps in the next one meanwhile.
  return [&buffer](const web::Request&) { return web::jsonResponse(buffer.document()); };
}

}  // namespace ballotbox
