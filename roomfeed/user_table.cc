// The packed member table: filling, sorting and writing it out.
#include "roomfeed/user_table.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>

#include "common/last_wins_sort.h"

namespace roomfeed {

void UserTable::reserve(size_t members, size_t textBytes) {
  entries_.reserve(members);
  texts_.reserve(textBytes);
}

void UserTable::add(const Member& m) {
  entries_.push_back({texts_.size(), static_cast<uint32_t>(m.UserName.size()),
                      static_cast<uint32_t>(m.DisplayName.size()), m.LastActive, m.NumberOfPosts,
                      m.LastSeen});
  texts_.append(m.UserName.data(), m.UserName.size());
  texts_.append(m.DisplayName.data(), m.DisplayName.size());
}

void UserTable::sortByUserName() {
  sorting::sortByKeyLastWins(entries_, [this](const Entry& e) {
    return std::string_view(texts_.data() + e.Offset, e.UserNameBytes);
  });
  // The texts of the members kept are copied into a new block in key order,
  // the order every document reads them in: each encoding then reads them
  // straight through instead of jumping about the block, and superseded
  // members' texts are dropped. On the way each member's bytes in the
  // document are counted.
  size_t kept = 0;
  for (size_t i = 0; i < entries_.size(); ++i)
    kept += entries_[i].UserNameBytes + entries_[i].DisplayNameBytes;
  memory::GrowingArray<char> texts;
  texts.reserve(kept);
  size_t bytes = entries_.empty() ? 0 : entries_.size() - 1;  // the commas between members
  constexpr size_t kAhead = 8;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (i + kAhead < entries_.size()) prefetch(i + kAhead);
    Entry& e = entries_[i];
    const Member m = (*this)[i];
    bytes += feed::usersMemberBytes(m);
    const size_t at = texts.size();
    texts.append(texts_.data() + e.Offset, e.UserNameBytes + e.DisplayNameBytes);
    e.Offset = at;
  }
  texts_ = std::move(texts);
  memberBytes_ = bytes;
}

size_t UserTable::documentBytes(int64_t mostRecentPost) const {
  return feed::usersFrameBytes(mostRecentPost) + memberBytes_;
}

namespace {

// Has the kernel back the first `bytes` bytes of `out`'s reserved room with
// pages in one call, where writing them would take one page fault per page:
// a large document lives in a mapping of its own, fresh at every request.
// Only room that the document certainly fills is asked for. Kernels before
// Linux 5.14 refuse the call, and the pages then come as they are written.
void populate(std::string& out, size_t bytes) {
  constexpr size_t kWorthBytes = 256 * 1024;
  if (bytes < kWorthBytes) return;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<uintptr_t>(out.data());
  const uintptr_t first = (start + page - 1) / page * page;
  const uintptr_t end = (start + std::min(bytes, out.capacity())) / page * page;
  if (end > first) {
    madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
  }
}

// Appends member `i` of the table, after a comma unless it is the first.
void appendTableMember(std::string& out, const UserTable& users, size_t i) {
  // The texts are read in order; asking for them a few members ahead
  // overlaps the cache misses all the same.
  constexpr size_t kAhead = 8;
  if (i + kAhead < users.size()) users.prefetch(i + kAhead);
  feed::appendUsersMember(out, i > 0, users[i]);
}

}  // namespace

void UsersDocumentPieces::next(std::string& out, size_t bytes) {
  if (!opened_) {
    feed::appendUsersOpening(out);
    opened_ = true;
  }
  const size_t n = users_.size();
  while (next_ < n && out.size() < bytes) appendTableMember(out, users_, next_++);
  if (next_ == n && !closed_) {
    feed::appendUsersClosing(out, mostRecentPost_);
    closed_ = true;
  }
}

std::string encodeUsers(const UserTable& users, int64_t mostRecentPost) {
  std::string out;
  const size_t size = users.documentBytes(mostRecentPost);
  // A member written in one step asks for room for its figures at their
  // longest (feed::appendUsersMember): the last one may ask for that much
  // past the document's end, which must not grow (and copy) the whole string.
  out.reserve(size + feed::kUsersMemberRoom);
  populate(out, size);
  UsersDocumentPieces(users, mostRecentPost).next(out, size);
  return out;
}

}  // namespace roomfeed
