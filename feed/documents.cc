// Writing and reading the subs and users documents.
#include "feed/documents.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>

#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include "common/json_read.h"
#include "common/json_write.h"

namespace feed {
namespace {

// Sizes documents before writing them, so a document is written into one
// buffer reserved once instead of growing (and being copied) on the way. Each
// text counts with its quotes as if nothing in it needed an escape, and a
// margin of 1/32 covers the usual few escapes; each integer counts at its
// longest (20 bytes), so no integer is formatted only to be measured. Only
// text with many escapes grows the buffer once more.
class SizeEstimate {
 public:
  static constexpr size_t kIntegerBytes = 20;  // "-9223372036854775808"

  void add(size_t bytes) { bytes_ += bytes; }
  void text(std::string_view s) { bytes_ += s.size() + 2; }
  void integers(size_t count) { bytes_ += count * kIntegerBytes; }
  size_t total() const { return bytes_ + bytes_ / 32 + 32; }

 private:
  size_t bytes_ = 0;
};

// Eight bytes of `key` from `offset` as a big-endian number, missing bytes as
// zero. Such numbers order keys as their bytes do, except that keys equal in
// them (a key that ends early has zeros where another may have bytes) need
// their full comparison.
uint64_t keyBytes(std::string_view key, size_t offset) {
  if (key.size() >= offset + 8) {
    uint64_t v;
    std::memcpy(&v, key.data() + offset, 8);
    return std::byteswap(v);
  }
  uint64_t v = 0;
  for (size_t i = offset; i < offset + 8; ++i) {
    v <<= 8;
    if (i < key.size()) v |= static_cast<unsigned char>(key[i]);
  }
  return v;
}

Status decodeSubmission(const json::Value& v, Submission& s) {
  return json::decodeObject(v, {json::textField("submitter", s.Submitter),
                                json::intField("submission_time", s.SubmissionTime),
                                json::textField("submission", s.Submission)});
}

Status decodeUser(const json::Value& v, User& u) {
  return json::decodeObject(
      v, {json::textField("user_name", u.UserName), json::textField("display_name", u.DisplayName),
          json::intField("last_active", u.LastActive),
          json::intField("number_of_posts", u.NumberOfPosts),
          json::intField("last_seen", u.LastSeen)});
}

// Members of this many and more are sorted in two halves at once.
constexpr size_t kPartedMembers = 16384;

// The CPUs this process may run on (at least 1).
size_t usableCpus() {
  static const size_t count = [] {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return size_t{1};
    return static_cast<size_t>(std::max(1, CPU_COUNT(&set)));
  }();
  return count;
}

// Runs `first` on this thread and `second` beside it on a thread of its own,
// and returns when both have ended; with no thread to be had, runs them one
// after the other here.
template <class First, class Second>
void atOnce(First&& first, Second&& second) {
  std::thread helper;
  try {
    helper = std::thread(std::ref(second));
  } catch (const std::system_error&) {
    second();
  }
  first();
  if (helper.joinable()) helper.join();
}

// Orders `entries` by key in ascending byte order and keeps of entries with
// equal keys the one that came last, which is the order a map filled entry by
// entry would keep. `keyOf` gives an entry's key.
//
// Entries are ordered through a list of small slots, so a sort step moves 24
// bytes instead of a whole entry; a slot carries the first 16 bytes of its key
// as two big-endian numbers, so most comparisons never leave the list. The
// position breaks ties, so equal keys stay in arrival order; a long list is
// sorted in two halves at once. The entries are then moved in that order into
// a new array, and the old one is freed: for that while the entries are held
// twice (a table's texts are not moved).
template <class Entries, class KeyOf>
void sortByKeyLastWins(Entries& entries, KeyOf keyOf) {
  struct Slot {
    uint64_t head[2];  // the key's first 16 bytes, zero-padded
    size_t index;
  };
  const size_t n = entries.size();
  auto before = [&](const Slot& a, const Slot& b) {
    if (a.head[0] != b.head[0]) return a.head[0] < b.head[0];
    if (a.head[1] != b.head[1]) return a.head[1] < b.head[1];
    // Equal heads: the keys agree on their first 16 bytes (or are shorter and
    // equal up to their ends), and the rest decides.
    int c = keyOf(entries[a.index]).compare(keyOf(entries[b.index]));
    return c != 0 ? c < 0 : a.index < b.index;
  };
  // Slots written before they are read: no need to clear them first.
  const auto order = std::make_unique_for_overwrite<Slot[]>(n);
  // The slots of entries [begin, end), sorted, in the same places of `order`.
  auto sortPart = [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      std::string_view key = keyOf(entries[i]);
      order[i] = {{keyBytes(key, 0), keyBytes(key, 8)}, i};
    }
    std::sort(order.get() + begin, order.get() + end, before);
  };
  // Two sorted runs of slots, [0, half) and [half, n): the second is empty
  // when the list is sorted whole.
  size_t half = n;
  if (n >= kPartedMembers && usableCpus() >= 2) {
    half = n / 2;
    atOnce([&] { sortPart(0, half); }, [&] { sortPart(half, n); });
  } else {
    sortPart(0, n);
  }
  // The entries are gathered into a new array in the order of the two runs
  // merged. No two slots are equal (the position decides), so the merge gives
  // the one order a whole sort gives. Reading the old array out of order, a
  // few entries ahead in each run, lets those reads overlap, where moving the
  // entries along the permutation's cycles in place would make every step
  // wait for the one before. Of a run of equal keys, which arrive in the
  // order they were added, each replaces the one before, so the last stays;
  // equal keys are found by the slots' heads first, which spares reading most
  // keys.
  Entries sorted;
  sorted.reserve(n);
  constexpr size_t kAhead = 8;
  const Slot* last = nullptr;
  for (size_t a = 0, b = half; a < half || b < n;) {
    if (a + kAhead < half) __builtin_prefetch(&entries[order[a + kAhead].index]);
    if (b + kAhead < n) __builtin_prefetch(&entries[order[b + kAhead].index]);
    const Slot& next = b == n || (a < half && before(order[a], order[b])) ? order[a++] : order[b++];
    auto& entry = entries[next.index];
    if (last != nullptr && last->head[0] == next.head[0] && last->head[1] == next.head[1] &&
        keyOf(sorted[sorted.size() - 1]) == keyOf(entry)) {
      sorted[sorted.size() - 1] = std::move(entry);
    } else {
      sorted.push_back(std::move(entry));
    }
    last = &next;
  }
  entries = std::move(sorted);
}

// The bytes of `v` in decimal, counted without formatting it: the bit length
// gives the digit count or one more, which one power of ten decides.
size_t decimalLength(int64_t v) {
  static constexpr uint64_t kPowers[] = {1ULL,
                                         10ULL,
                                         100ULL,
                                         1000ULL,
                                         10000ULL,
                                         100000ULL,
                                         1000000ULL,
                                         10000000ULL,
                                         100000000ULL,
                                         1000000000ULL,
                                         10000000000ULL,
                                         100000000000ULL,
                                         1000000000000ULL,
                                         10000000000000ULL,
                                         100000000000000ULL,
                                         1000000000000000ULL,
                                         10000000000000000ULL,
                                         100000000000000000ULL,
                                         1000000000000000000ULL,
                                         10000000000000000000ULL};
  const uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  const size_t bits = static_cast<size_t>(std::bit_width(u | 1));
  const size_t t = (bits * 1233) >> 12;  // floor(bits * log10(2)), at most 19
  return t - ((u | 1) < kPowers[t]) + 1 + (v < 0 ? 1 : 0);
}

// The fixed text of one member in the users document, around its values.
constexpr std::string_view kMemberFixed =
    ":{\"user_name\":,\"display_name\":,\"last_active\":,\"number_of_posts\":,\"last_seen\":},";

// Appends one member of the users document: its key, a colon and its object.
void appendMember(std::string& out, std::string_view key, std::string_view userName,
                  std::string_view displayName, int64_t lastActive, int64_t numberOfPosts,
                  int64_t lastSeen) {
  const size_t keyStart = out.size();
  json::appendString(out, key);
  const size_t keyLength = out.size() - keyStart;
  out += ":{\"user_name\":";
  // The user id is the key again (always so in roomfeed's maps): copy the
  // text just written instead of escaping it a second time.
  if (userName.data() == key.data() ? userName.size() == key.size() : userName == key) {
    out.append(out, keyStart, keyLength);
  } else {
    json::appendString(out, userName);
  }
  out += ",\"display_name\":";
  json::appendString(out, displayName);
  out += ",\"last_active\":";
  json::appendInteger(out, lastActive);
  out += ",\"number_of_posts\":";
  json::appendInteger(out, numberOfPosts);
  out += ",\"last_seen\":";
  json::appendInteger(out, lastSeen);
  out += '}';
}

// Appends one member whose user id and display name are plain ASCII
// (json::isPlainAscii), after a comma when `comma`: the bytes appendMember
// writes for it, written in one step into room made once.
void appendPlainMember(std::string& out, bool comma, const UserTable::Member& m) {
  constexpr size_t kIntegers = 3 * 20;  // each at its longest
  const size_t most =
      1 + kMemberFixed.size() + 2 * (m.UserName.size() + 2) + m.DisplayName.size() + 2 + kIntegers;
  const size_t old = out.size();
  out.resize_and_overwrite(old + most, [&](char* buf, size_t) {
    char* p = buf + old;
    auto put = [&p](std::string_view s) {
      std::memcpy(p, s.data(), s.size());
      p += s.size();
    };
    auto number = [&p](int64_t v) { p = std::to_chars(p, p + 20, v).ptr; };
    if (comma) *p++ = ',';
    put("\"");
    put(m.UserName);
    put("\":{\"user_name\":\"");
    put(m.UserName);
    put("\",\"display_name\":\"");
    put(m.DisplayName);
    put("\",\"last_active\":");
    number(m.LastActive);
    put(",\"number_of_posts\":");
    number(m.NumberOfPosts);
    put(",\"last_seen\":");
    number(m.LastSeen);
    put("}");
    return static_cast<size_t>(p - buf);
  });
}

// The bytes of one member in the users document, without a comma.
size_t memberBytes(const UserTable::Member& m) {
  return kMemberFixed.size() - 1 + 2 * json::quotedSize(m.UserName) +
         json::quotedSize(m.DisplayName) + decimalLength(m.LastActive) +
         decimalLength(m.NumberOfPosts) + decimalLength(m.LastSeen);
}

constexpr std::string_view kUsersFixed = "{\"users\":{},\"most_recent_post\":}\n";

}  // namespace

UserMap makeUserMap(std::vector<std::pair<std::string, User>> entries) {
  sortByKeyLastWins(entries, [](const auto& e) -> std::string_view { return e.first; });
  return entries;
}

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
  sortByKeyLastWins(entries_, [this](const Entry& e) {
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
  GrowingArray<char> texts;
  texts.reserve(kept);
  size_t bytes = entries_.empty() ? 0 : entries_.size() - 1;  // the commas between members
  constexpr size_t kAhead = 8;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (i + kAhead < entries_.size()) prefetch(i + kAhead);
    Entry& e = entries_[i];
    const Member m = (*this)[i];
    bytes += memberBytes(m);
    const size_t at = texts.size();
    texts.append(texts_.data() + e.Offset, e.UserNameBytes + e.DisplayNameBytes);
    e.Offset = at;
  }
  texts_ = std::move(texts);
  memberBytes_ = bytes;
}

size_t UserTable::documentBytes(int64_t mostRecentPost) const {
  return kUsersFixed.size() + decimalLength(mostRecentPost) + memberBytes_;
}

std::string encodeSubs(const std::vector<Submission>* list) {
  std::string out;
  if (list == nullptr) {
    out = "{\"Submissions\":null,\"Mtx\":{}}\n";
    return out;
  }
  SizeEstimate size;
  size.add(std::string_view("{\"Submissions\":[],\"Mtx\":{}}\n").size());
  for (const auto& s : *list) {
    size.add(std::string_view("{\"submitter\":,\"submission_time\":,\"submission\":},").size());
    size.text(s.Submitter);
    size.integers(1);
    size.text(s.Submission);
  }
  out.reserve(size.total());
  out += "{\"Submissions\":[";
  bool first = true;
  for (const auto& s : *list) {
    if (!first) out += ',';
    first = false;
    out += "{\"submitter\":";
    json::appendString(out, s.Submitter);
    out += ",\"submission_time\":";
    json::appendInteger(out, s.SubmissionTime);
    out += ",\"submission\":";
    json::appendString(out, s.Submission);
    out += '}';
  }
  out += "],\"Mtx\":{}}\n";
  return out;
}

std::string encodeUsers(const UserMap* users, int64_t mostRecentPost) {
  std::string out;
  SizeEstimate size;
  size.add(kUsersFixed.size());
  size.integers(1);
  if (users != nullptr) {
    for (const auto& [key, u] : *users) {
      size.add(kMemberFixed.size());
      size.text(key);
      size.text(u.UserName);
      size.text(u.DisplayName);
      size.integers(3);
    }
  }
  out.reserve(size.total());
  out += "{\"users\":{";
  if (users != nullptr) {
    const UserMap& map = *users;
    for (size_t i = 0; i < map.size(); ++i) {
      // The members' texts lie where the read allocated them, in row order
      // rather than key order, so each is a cache miss; asking for them a few
      // members ahead overlaps those misses, which otherwise dominate the
      // writing of a large document.
      constexpr size_t kAhead = 8;
      if (i + kAhead < map.size()) {
        __builtin_prefetch(map[i + kAhead].first.data());
        __builtin_prefetch(map[i + kAhead].second.DisplayName.data());
      }
      const auto& [key, u] = map[i];
      if (i > 0) out += ',';
      appendMember(out, key, u.UserName, u.DisplayName, u.LastActive, u.NumberOfPosts, u.LastSeen);
    }
  }
  out += "},\"most_recent_post\":";
  json::appendInteger(out, mostRecentPost);
  out += "}\n";
  return out;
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
  const UserTable::Member m = users[i];
  if (json::isPlainAscii(m.UserName) && json::isPlainAscii(m.DisplayName)) {
    appendPlainMember(out, i > 0, m);
    return;
  }
  if (i > 0) out += ',';
  appendMember(out, m.UserName, m.UserName, m.DisplayName, m.LastActive, m.NumberOfPosts,
               m.LastSeen);
}

}  // namespace

void UsersDocumentPieces::next(std::string& out, size_t bytes) {
  if (!opened_) {
    out += "{\"users\":{";
    opened_ = true;
  }
  const size_t n = users_.size();
  while (next_ < n && out.size() < bytes) appendTableMember(out, users_, next_++);
  if (next_ == n && !closed_) {
    out += "},\"most_recent_post\":";
    json::appendInteger(out, mostRecentPost_);
    out += "}\n";
    closed_ = true;
  }
}

std::string encodeUsers(const UserTable& users, int64_t mostRecentPost) {
  std::string out;
  const size_t size = users.documentBytes(mostRecentPost);
  // A member written in one step asks for room for its figures at their
  // longest (appendPlainMember): the last one may ask for that much past the
  // document's end, which must not grow (and copy) the whole string.
  constexpr size_t kLastMemberRoom = 64;
  out.reserve(size + kLastMemberRoom);
  populate(out, size);
  UsersDocumentPieces(users, mostRecentPost).next(out, size);
  return out;
}

Result<SubmissionList> decodeSubs(std::string_view body) {
  auto doc = json::parse(body, json::Trailing::Ignore);
  if (!doc) return std::unexpected(doc.error());
  SubmissionList list;
  auto status = json::decodeObject(
      *doc, {json::Field{"Submissions",
                         [&](const json::Value& v) -> Status {
                           if (v.isNull()) {
                             list = nullptr;
                             return {};
                           }
                           if (v.kind != json::Kind::Array) {
                             return fail("json: cannot unmarshal non-array into field Submissions");
                           }
                           auto items = std::make_shared<std::vector<Submission>>();
                           items->reserve(v.items.size());
                           for (const auto& item : v.items) {
                             Submission s;
                             if (auto st = decodeSubmission(item, s); !st) return st;
                             items->push_back(std::move(s));
                           }
                           list = std::move(items);
                           return {};
                         },
                         true},
             json::Field{"Mtx", [](const json::Value& v) -> Status {
                           if (v.kind != json::Kind::Object) {
                             return fail("json: cannot unmarshal non-object into field Mtx");
                           }
                           return {};
                         }}});
  if (!status) return std::unexpected(status.error());
  return list;
}

Result<UserData> decodeUsers(std::string_view body) {
  auto doc = json::parse(body, json::Trailing::Ignore);
  if (!doc) return std::unexpected(doc.error());
  UserData data;
  auto status = json::decodeObject(
      *doc, {json::Field{"users",
                         [&](const json::Value& v) -> Status {
                           if (v.isNull()) {
                             data.Users = nullptr;
                             return {};
                           }
                           if (v.kind != json::Kind::Object) {
                             return fail("json: cannot unmarshal non-object into field users");
                           }
                           std::vector<std::pair<std::string, User>> entries;
                           entries.reserve(v.members.size());
                           for (const auto& m : v.members) {
                             User u;
                             if (auto st = decodeUser(m.value, u); !st) return st;
                             entries.emplace_back(m.name, std::move(u));
                           }
                           data.Users =
                               std::make_shared<const UserMap>(makeUserMap(std::move(entries)));
                           return {};
                         },
                         true},
             json::intField("most_recent_post", data.MostRecentPost)});
  if (!status) return std::unexpected(status.error());
  return data;
}

}  // namespace feed
