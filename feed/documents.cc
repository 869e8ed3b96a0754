// Writing and reading the subs and users documents.
#include "feed/documents.h"

#include <bit>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

#include "common/json_read.h"
#include "common/json_write.h"
#include "common/last_wins_sort.h"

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
void appendPlainMember(std::string& out, bool comma, const UserView& m) {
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

constexpr std::string_view kUsersFixed = "{\"users\":{},\"most_recent_post\":}\n";

}  // namespace

UserMap makeUserMap(std::vector<std::pair<std::string, User>> entries) {
  sorting::sortByKeyLastWins(entries, [](const auto& e) -> std::string_view { return e.first; });
  return entries;
}

size_t usersMemberBytes(const UserView& m) {
  return kMemberFixed.size() - 1 + 2 * json::quotedSize(m.UserName) +
         json::quotedSize(m.DisplayName) + decimalLength(m.LastActive) +
         decimalLength(m.NumberOfPosts) + decimalLength(m.LastSeen);
}

size_t usersFrameBytes(int64_t mostRecentPost) {
  return kUsersFixed.size() + decimalLength(mostRecentPost);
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

void appendUsersOpening(std::string& out) { out += "{\"users\":{"; }

void appendUsersMember(std::string& out, bool comma, const UserView& m) {
  if (json::isPlainAscii(m.UserName) && json::isPlainAscii(m.DisplayName)) {
    appendPlainMember(out, comma, m);
    return;
  }
  if (comma) out += ',';
  appendMember(out, m.UserName, m.UserName, m.DisplayName, m.LastActive, m.NumberOfPosts,
               m.LastSeen);
}

void appendUsersClosing(std::string& out, int64_t mostRecentPost) {
  out += "},\"most_recent_post\":";
  json::appendInteger(out, mostRecentPost);
  out += "}\n";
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
