// One room served by the feed server: its configuration, slug and the two
// documents' current values.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "feed/documents.h"
#include "roomconfig/roomconfig.h"
#include "roomfeed/user_table.h"

namespace roomfeed {

// The suggestion list of a room with the lock that guards it, and the list's
// document as /subs sends it, made once per list rather than per answer. A
// list, once stored, is never changed: writers build a new one and swap it in,
// readers take the current reference and use it after the lock is released.
struct SubmissionBuffer {
  feed::SubmissionList load() const {
    std::lock_guard lock(Mtx);
    return Submissions;
  }
  std::shared_ptr<const std::string> document() const {
    std::lock_guard lock(Mtx);
    return Document;
  }
  void store(feed::SubmissionList list) {
    auto document = std::make_shared<const std::string>(feed::encodeSubs(list.get()));
    {
      std::lock_guard lock(Mtx);
      Submissions.swap(list);
      Document.swap(document);
    }
    // `list` and `document` now hold the previous ones, freed here (when no
    // reader holds them) rather than under the lock, which is held only for
    // the swap.
  }

  feed::SubmissionList Submissions;  // guarded by Mtx; null until the first read
  // guarded by Mtx: the document of Submissions
  std::shared_ptr<const std::string> Document =
      std::make_shared<const std::string>(feed::encodeSubs(nullptr));
  mutable std::mutex Mtx;
};

struct Room {
  Room(const roomconfig::Config& config, std::string slug)
      : Config(config), Slug(std::move(slug)) {}

  // The current members and figure, taken together under the users lock.
  struct UsersSnapshot {
    std::shared_ptr<const UserTable> Users;
    int64_t MostRecentPost = 0;
  };

  UsersSnapshot loadUsers() const {
    std::lock_guard lock(usersMtx);
    return {UserBuffer, MostRecentPost};
  }
  void storeMostRecentPost(int64_t figure) {
    std::lock_guard lock(usersMtx);
    MostRecentPost = figure;
  }
  void storeUsers(std::shared_ptr<const UserTable> users) {
    {
      std::lock_guard lock(usersMtx);
      UserBuffer.swap(users);
    }
    // `users` now holds the previous map. Freeing a large map takes a while,
    // so it happens here, outside the lock, which is held only for the swap.
  }

  const roomconfig::Config& Config;
  std::string Slug;
  SubmissionBuffer SubBuffer;  // null until the first read
  // Guarded by usersMtx. A published map is never changed; it starts empty,
  // never null.
  std::shared_ptr<const UserTable> UserBuffer = std::make_shared<const UserTable>();
  int64_t MostRecentPost = 0;  // guarded by usersMtx
  mutable std::mutex usersMtx;
};

}  // namespace roomfeed
