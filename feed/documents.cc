// Writing and reading the subs and users documents.
#include "feed/documents.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include <fmt/format.h>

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
    // An empty text (an empty user name) may have no data pointer at all,
    // which memcpy must not be given, even for no bytes.
    auto put = [&p](std::string_view s) { p = std::copy(s.begin(), s.end(), p); };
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

namespace {

// Reads a feed document straight into its records with the parser's steps
// (json::Reader), deciding what each value means as json::decodeObject does on
// the parsed tree, and with the same answers: the tree is parsed whole before
// it is decoded, so a syntax error anywhere wins over a value of the wrong
// type before it, and of those the first in the text wins. After the first
// value of the wrong type the rest is only read over, to find any syntax
// error.
class DocumentReader {
 public:
  explicit DocumentReader(std::string_view body) : r(body) {}

  json::Reader r;

  // Whether a value of the wrong type has been met.
  bool wrong() const { return wrong_.has_value(); }

  // Notes the value at the reading place as of the wrong type (unless one was
  // met before) and reads over it.
  bool refuse(Error why) {
    note(std::move(why));
    return r.skip();
  }

  // The answer once the walk has ended: `read` is whether the text read.
  template <class T>
  Result<T> answer(bool read, T value) {
    if (!read) return fail(r.error());
    if (wrong_) return std::unexpected(*wrong_);
    return value;
  }

  // Walks the members of the object at the reading place (as peeked), giving
  // each to `member(name, kind)`, which reads or skips its value.
  template <class F>
  bool eachMember(F&& member) {
    bool empty = false;
    if (!r.beginObject(empty)) return false;
    std::string name;
    for (bool more = !empty; more;) {
      json::Kind kind = json::Kind::Null;
      if (!r.memberName(name) || !r.peek(kind) || !member(name, kind) || !r.endMember(more))
        return false;
    }
    return true;
  }

  // Walks the value at the reading place as a record: an object's members
  // whose names are among `names` (matched exactly, else under
  // json::equalFold, the first such) go to `field(index, kind)`; other
  // members, and null ones of fields not in the `takesNull` bits, are read
  // over; a null record is an object without members, any other value is
  // refused.
  template <size_t N, class F>
  bool record(json::Kind kind, const std::array<std::string_view, N>& names, unsigned takesNull,
              F&& field) {
    if (kind == json::Kind::Null) return r.readNull();
    if (kind != json::Kind::Object) {
      return refuse(
          Error(fmt::format("json: cannot unmarshal {} into an object", json::kindName(kind))));
    }
    return eachMember([&](const std::string& name, json::Kind valueKind) {
      if (wrong()) return r.skip();
      const int i = fieldOf(name, names);
      if (i < 0 || (valueKind == json::Kind::Null && ((takesNull >> i) & 1) == 0)) return r.skip();
      return field(i, valueKind);
    });
  }

  // A text field (json::textField).
  bool text(json::Kind kind, std::string_view field, std::string& out) {
    if (kind != json::Kind::String) return refuse(json::typeError(kind, field, "string"));
    return r.readString(out);
  }

  // An integer field (json::intField).
  bool integer(json::Kind kind, std::string_view field, int64_t& out) {
    if (kind != json::Kind::Number) return refuse(json::typeError(kind, field, "int64"));
    std::string_view literal;
    if (!r.readNumber(literal)) return false;
    if (auto n = json::toInt64(literal)) {
      out = *n;
    } else {
      note(Error(fmt::format("json: cannot unmarshal number {} into field {} of type int64",
                             literal, field)));
    }
    return true;
  }

 private:
  template <size_t N>
  static int fieldOf(std::string_view name, const std::array<std::string_view, N>& names) {
    for (size_t i = 0; i < N; ++i) {
      if (names[i] == name) return static_cast<int>(i);
    }
    for (size_t i = 0; i < N; ++i) {
      if (json::equalFold(names[i], name)) return static_cast<int>(i);
    }
    return -1;
  }

  void note(Error why) {
    if (!wrong_) wrong_ = std::move(why);
  }

  std::optional<Error> wrong_;
};

constexpr std::array<std::string_view, 2> kSubsFields = {"Submissions", "Mtx"};
constexpr std::array<std::string_view, 3> kSubmissionFields = {"submitter", "submission_time",
                                                               "submission"};
constexpr std::array<std::string_view, 2> kUsersFields = {"users", "most_recent_post"};
constexpr std::array<std::string_view, 5> kUserFields = {"user_name", "display_name", "last_active",
                                                         "number_of_posts", "last_seen"};

// Reads one suggestion of the list into `s`.
bool readSubmission(DocumentReader& d, json::Kind kind, Submission& s) {
  return d.record(kind, kSubmissionFields, 0, [&](int field, json::Kind k) {
    switch (field) {
      case 0:
        return d.text(k, "submitter", s.Submitter);
      case 1:
        return d.integer(k, "submission_time", s.SubmissionTime);
      default:
        return d.text(k, "submission", s.Submission);
    }
  });
}

// Reads the list of suggestions into `list`.
bool readSubmissions(DocumentReader& d, json::Kind kind, SubmissionList& list) {
  if (kind == json::Kind::Null) {
    list = nullptr;
    return d.r.readNull();
  }
  if (kind != json::Kind::Array) {
    return d.refuse(Error("json: cannot unmarshal non-array into field Submissions"));
  }
  auto items = std::make_shared<std::vector<Submission>>();
  bool empty = false;
  if (!d.r.beginArray(empty)) return false;
  for (bool more = !empty; more;) {
    json::Kind itemKind = json::Kind::Null;
    if (!d.r.peek(itemKind)) return false;
    if (d.wrong()) {
      if (!d.r.skip()) return false;
    } else if (!readSubmission(d, itemKind, items->emplace_back())) {
      return false;
    }
    if (!d.r.endItem(more)) return false;
  }
  items->shrink_to_fit();
  list = std::move(items);
  return true;
}

// Reads the members of the users object, handing each to `sink`. The texts
// of each are read into the same three strings, reused member after member.
bool readMembers(DocumentReader& d, UsersSink& sink) {
  sink.restart();
  std::string userName, displayName;
  return d.eachMember([&](const std::string& key, json::Kind kind) {
    if (d.wrong()) return d.r.skip();
    userName.clear();
    displayName.clear();
    UserView u;
    const bool read = d.record(kind, kUserFields, 0, [&](int field, json::Kind k) {
      switch (field) {
        case 0:
          return d.text(k, "user_name", userName);
        case 1:
          return d.text(k, "display_name", displayName);
        case 2:
          return d.integer(k, "last_active", u.LastActive);
        case 3:
          return d.integer(k, "number_of_posts", u.NumberOfPosts);
        default:
          return d.integer(k, "last_seen", u.LastSeen);
      }
    });
    if (!read) return false;
    if (!d.wrong()) {
      u.UserName = userName;
      u.DisplayName = displayName;
      sink.add(key, u);
    }
    return true;
  });
}

// Gathers the members into entries of a UserMap.
class MapSink : public UsersSink {
 public:
  void restart() override { entries.clear(); }
  void add(std::string_view key, const UserView& u) override {
    entries.emplace_back(std::string(key), User{std::string(u.UserName), std::string(u.DisplayName),
                                                u.LastActive, u.NumberOfPosts, u.LastSeen});
  }

  std::vector<std::pair<std::string, User>> entries;
};

}  // namespace

Result<SubmissionList> decodeSubs(std::string_view body) {
  DocumentReader d(body);
  SubmissionList list;
  json::Kind kind = json::Kind::Null;
  const bool read = d.r.peek(kind) && d.record(kind, kSubsFields, 1, [&](int field, json::Kind k) {
    if (field == 0) return readSubmissions(d, k, list);
    if (k != json::Kind::Object) {
      return d.refuse(Error("json: cannot unmarshal non-object into field Mtx"));
    }
    return d.r.skip();
  });
  return d.answer(read, std::move(list));
}

Result<UsersOutline> readUsers(std::string_view body, UsersSink& sink) {
  DocumentReader d(body);
  UsersOutline outline;
  json::Kind kind = json::Kind::Null;
  const bool read = d.r.peek(kind) && d.record(kind, kUsersFields, 1, [&](int field, json::Kind k) {
    if (field == 1) return d.integer(k, "most_recent_post", outline.MostRecentPost);
    if (k == json::Kind::Null) {
      outline.HasUsers = false;
      return d.r.readNull();
    }
    if (k != json::Kind::Object) {
      return d.refuse(Error("json: cannot unmarshal non-object into field users"));
    }
    outline.HasUsers = true;
    return readMembers(d, sink);
  });
  return d.answer(read, outline);
}

Result<UserData> decodeUsers(std::string_view body) {
  MapSink sink;
  auto outline = readUsers(body, sink);
  if (!outline) return std::unexpected(outline.error());
  UserData data;
  data.MostRecentPost = outline->MostRecentPost;
  if (outline->HasUsers)
    data.Users = std::make_shared<const UserMap>(makeUserMap(std::move(sink.entries)));
  return data;
}

}  // namespace feed
