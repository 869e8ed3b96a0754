// The members of a room as ballotbox's member mirror holds them: packed in a
// few large blocks, filled straight from the users document as it is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/growing_array.h"
#include "feed/documents.h"

namespace ballotbox {

// Members as the mirror's look-ups need them: every text in one block and one
// small fixed record per member, ordered by key once read, as roomfeed's
// table holds its own (roomfeed/user_table.h). A fetch thus allocates a few
// large blocks rather than a few strings per member. Only what the look-ups
// read is kept: each member's key (for the order and for repeated keys), its
// user_name and its display name. A user_name that is the key again, as in
// every document roomfeed writes, is held once.
//
// It takes a users document's members as feed::readUsers reads them; adding
// ends with sortByKey(), and the table is then only read.
//
// What it does to the process: sorting a large table starts a helper thread
// for the while (common/last_wins_sort.h); its blocks grow by realloc
// (common/growing_array.h), which ballotbox's malloc setting (common/memory.h)
// keeps in mappings of their own once large.
class MemberTable : public feed::UsersSink {
 public:
  MemberTable() = default;
  // The members of a map, in its order.
  explicit MemberTable(const feed::UserMap& map);

  // Drops the members added so far.
  void restart() override;
  // Adds a member under its key; its texts are copied.
  void add(std::string_view key, const feed::UserView& member) override;
  // Orders the members by key in ascending byte order and keeps, of members
  // with equal keys, the one added last: what feed::makeUserMap keeps.
  void sortByKey();

  size_t size() const { return entries_.size(); }
  // Whether some member's display name equals `displayName` byte for byte.
  bool hasDisplayName(std::string_view displayName) const;
  // The display name of the first member, in key order, whose user_name
  // equals `userID` byte for byte (the keys play no part), or none.
  std::optional<std::string> displayNameOf(std::string_view userID) const;
  // The display name of the member whose user_name is `userID`, as
  // displayNameOf gives it, and how many members have the display name
  // `displayName`, from one pass over the table.
  struct Standing {
    std::optional<std::string> DisplayName;  // of userID's member; none when not a member
    size_t Namesakes = 0;                    // members whose display name is displayName
  };
  Standing standing(std::string_view userID, std::string_view displayName) const;
  // The heap memory the table holds.
  size_t memoryBytes() const { return texts_.capacity() + entries_.capacity() * sizeof(Entry); }

 private:
  // UserNameBytes of a member whose user_name is its key, held once.
  static constexpr uint32_t kUserNameIsKey = UINT32_MAX;

  struct Entry {
    size_t Offset;  // of the key in texts_; the user_name (unless it is the key)
                    // and the display name follow it
    uint32_t KeyBytes;
    uint32_t UserNameBytes;  // or kUserNameIsKey
    uint32_t DisplayNameBytes;
  };
  std::string_view key(const Entry& e) const { return {texts_.data() + e.Offset, e.KeyBytes}; }
  std::string_view userName(const Entry& e) const;
  std::string_view displayName(const Entry& e) const;
  // The bytes of a member's texts in texts_.
  static size_t textBytes(const Entry& e);

  memory::GrowingArray<char> texts_;
  memory::GrowingArray<Entry> entries_;
};

}  // namespace ballotbox
