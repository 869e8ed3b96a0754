// The members of a room as roomfeed holds and serves them: packed in a few
// large blocks, sorted once per read, and written out as the users document
// whole or piece by piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/growing_array.h"
#include "feed/documents.h"

namespace roomfeed {

// Members as the feed server holds them: every text in one block, and one
// small fixed record per member, both in the order of user ids once sorted. A
// read of a large room thus allocates a few large blocks rather than a few
// strings per member, and holds each user id once (it is the key and the
// member's UserName at once). It is the map from user id to member that the
// users document lists, every member carrying its key as its UserName.
//
// What it does to the process: sorting a large table starts a helper thread
// for the while (common/last_wins_sort.h); its blocks grow by realloc
// (common/growing_array.h), which roomfeed's malloc setting (memory.h) keeps
// in mappings of their own once large.
class UserTable {
 public:
  // One member, its texts inside the table.
  using Member = feed::UserView;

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
  memory::GrowingArray<char> texts_;
  memory::GrowingArray<Entry> entries_;
  size_t memberBytes_ = 0;  // of the members in the document, commas between them included
};

// The users document of a table (feed/documents.h), byte for byte what
// feed::encodeUsers gives for the map of the same members. A large document
// gets its pages from the kernel in one call (madvise MADV_POPULATE_WRITE on
// the string's own fresh mapping) rather than a fault per page.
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

}  // namespace roomfeed
