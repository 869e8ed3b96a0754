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

namespace roomfeed {

// The members of a room as served: a map from user id to member, ordered by
// user id, every member carrying its key as its UserName. Packed in one table
// (feed::UserTable), since a large room's map is rebuilt at every read.
using UserMap = feed::UserTable;

struct Room {
  Room(const roomconfig::Config& config, std::string slug)
      : Config(config), Slug(std::move(slug)) {}

  // The current members and figure, taken together under the users lock.
  struct UsersSnapshot {
    std::shared_ptr<const UserMap> Users;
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
  void storeUsers(std::shared_ptr<const UserMap> users) {
    {
      std::lock_guard lock(usersMtx);
      UserBuffer.swap(users);
    }
    // `users` now holds the previous map. Freeing a large map takes a while,
    // so it happens here, outside the lock, which is held only for the swap.
  }

  const roomconfig::Config& Config;
  std::string Slug;
  feed::SubmissionBuffer SubBuffer;  // null until the first read
  // Guarded by usersMtx. A published map is never changed; it starts empty,
  // never null.
  std::shared_ptr<const UserMap> UserBuffer = std::make_shared<const UserMap>();
  int64_t MostRecentPost = 0;  // guarded by usersMtx
  mutable std::mutex usersMtx;
};

}  // namespace roomfeed
