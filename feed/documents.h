// The feed wire format: the records of a room's two feed documents (subs and
// users), their exact JSON text, and reading them back.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"

namespace feed {

// One open suggestion.
struct Submission {
  std::string Submitter;       // who posted it
  int64_t SubmissionTime = 0;  // the room bot's timestamp, unchanged
  std::string Submission;      // the suggested title
};

// A published suggestion list. Null (no list) and an empty list are distinct
// values: the subs document writes them as null and [].
using SubmissionList = std::shared_ptr<const std::vector<Submission>>;

// The suggestion list of a room with the lock that guards it. A list, once
// stored, is never changed: writers build a new one and swap it in, readers
// take the current reference and use it after the lock is released.
struct SubmissionBuffer {
  SubmissionList load() const {
    std::lock_guard lock(Mtx);
    return Submissions;
  }
  void store(SubmissionList list) {
    {
      std::lock_guard lock(Mtx);
      Submissions.swap(list);
    }
    // `list` now holds the previous list, freed here (when no reader holds it)
    // rather than under the lock, which is held only for the swap.
  }

  SubmissionList Submissions;  // guarded by Mtx; null until the first read
  mutable std::mutex Mtx;
};

// One room member.
struct User {
  std::string UserName;     // the member's chat user id
  std::string DisplayName;  // the member's display name in the room
  int64_t LastActive = 0;
  int64_t NumberOfPosts = 0;
  int64_t LastSeen = 0;
};

// Members keyed by user id, sorted by key in ascending byte order with every
// key once. (Kept as a sorted vector: it is built once per read, then only
// walked in key order.)
using UserMap = std::vector<std::pair<std::string, User>>;

// Sorts entries by key and keeps, of entries with equal keys, the one that
// came last, which is the order a map filled row by row would keep.
UserMap makeUserMap(std::vector<std::pair<std::string, User>> entries);

// A growable array of plain values in one block of malloc's, grown by
// realloc. glibc moves a block that lives in a mapping of its own (a large
// one) by remapping its pages, so growing a large array neither copies it nor
// touches its pages again, as a vector's growth does.
template <class T>
class GrowingArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  GrowingArray() = default;
  GrowingArray(GrowingArray&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  GrowingArray& operator=(GrowingArray&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    return *this;
  }
  ~GrowingArray() { std::free(data_); }

  void reserve(size_t n) {
    if (n <= capacity_) return;
    void* grown = std::realloc(data_, n * sizeof(T));
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<T*>(grown);
    capacity_ = n;
  }
  void append(const T* values, size_t n) {
    if (n == 0) return;
    if (size_ + n > capacity_) reserve(std::max(size_ + n, 2 * capacity_));
    std::memcpy(data_ + size_, values, n * sizeof(T));
    size_ += n;
  }
  void push_back(const T& value) { append(&value, 1); }

  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return capacity_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }

 private:
  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Members as the feed server holds them: every text in one block, and one
// small fixed record per member, both in the order of user ids once sorted. A
// read of a large room thus allocates a few large blocks rather than a few
// strings per member, and holds each user id once (it is the key and the
// member's UserName at once).
class UserTable {
 public:
  // One member, its texts inside the table.
  struct Member {
    std::string_view UserName;
    std::string_view DisplayName;
    int64_t LastActive = 0;
    int64_t NumberOfPosts = 0;
    int64_t LastSeen = 0;
  };

  // Makes room for `members` members whose texts take `textBytes` bytes.
  void reserve(size_t members, size_t textBytes);
  // Adds a member; its texts are copied. Adding ends with sortByUserName().
  void add(const Member& member);
  // Orders the members by user id in ascending byte order and keeps, of
  // members with equal ids, the one added last: what a map filled member by
  // member would hold.
  void sortByUserName();

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  Member operator[](size_t i) const {
    const Entry& e = entries_[i];
    const char* at = texts_.data() + e.Offset;
    return {{at, e.UserNameBytes},
            {at + e.UserNameBytes, e.DisplayNameBytes},
            e.LastActive,
            e.NumberOfPosts,
            e.LastSeen};
  }
  // The bytes of the texts held: of all members added, until sorted; then of
  // the members kept.
  size_t textBytes() const { return texts_.size(); }
  // The heap memory the table holds.
  size_t memoryBytes() const { return texts_.capacity() + entries_.capacity() * sizeof(Entry); }
  // The length in bytes of the users document of the table with that figure
  // of the most recent post; known once sorted.
  size_t documentBytes(int64_t mostRecentPost) const;
  // Asks the processor for the texts of member `i` ahead of their use.
  void prefetch(size_t i) const { __builtin_prefetch(texts_.data() + entries_[i].Offset); }

 private:
  struct Entry {
    size_t Offset;  // of the user id in texts_, the display name right after it
    uint32_t UserNameBytes;
    uint32_t DisplayNameBytes;
    int64_t LastActive;
    int64_t NumberOfPosts;
    int64_t LastSeen;
  };
  // Rebuilt at every read of a large room, and grown as the rows come in
  // when there is no earlier read to size them by.
  GrowingArray<char> texts_;
  GrowingArray<Entry> entries_;
  size_t memberBytes_ = 0;  // of the members in the document, commas between them included
};

// The subs document: {"Submissions":<list or null>,"Mtx":{}} and a line feed.
std::string encodeSubs(const std::vector<Submission>* list);

// The users document: {"users":{<id>:<user>,...},"most_recent_post":<n>} and a
// line feed. `users` may be null (written as {}).
std::string encodeUsers(const UserMap* users, int64_t mostRecentPost);
// The same document of a table: byte for byte what the map of the same
// members gives.
std::string encodeUsers(const UserTable& users, int64_t mostRecentPost);

// The users document of a table written piece by piece, so that a large one
// need never be held whole (a streamed answer): the pieces, joined in order,
// are encodeUsers(users, mostRecentPost) byte for byte, and size() is their
// length. The table must outlive the writer and stay as it is.
class UsersDocumentPieces {
 public:
  UsersDocumentPieces(const UserTable& users, int64_t mostRecentPost)
      : users_(users), mostRecentPost_(mostRecentPost) {}

  size_t size() const { return users_.documentBytes(mostRecentPost_); }
  bool done() const { return closed_; }
  // Appends the next piece to `out`: whole members until `out` holds at
  // least `bytes` bytes, or the rest of the document. Nothing once done().
  void next(std::string& out, size_t bytes);

 private:
  const UserTable& users_;
  int64_t mostRecentPost_;
  size_t next_ = 0;  // the next member to write
  bool opened_ = false;
  bool closed_ = false;
};

// A users document as read back: a null map stays distinct from an empty one.
struct UserData {
  std::shared_ptr<const UserMap> Users;  // null when the document says null or lacks the key
  int64_t MostRecentPost = 0;
};

// Reads the first JSON value of `body` as a subs document. Keys match fields by
// exact name, else without regard to case; unknown keys are ignored; `Mtx` may
// be any value. Fails on malformed JSON, an empty body or a value of the wrong
// type anywhere.
Result<SubmissionList> decodeSubs(std::string_view body);

// Reads the first JSON value of `body` as a users document, by the same rules.
Result<UserData> decodeUsers(std::string_view body);

}  // namespace feed
