// Writing and reading the subs and users documents.
#include "feed/documents.h"

#include <algorithm>
#include <charconv>


#include "common/json_read.h"
#include "common/json_write.h"

namespace feed {
namespace {

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

Status decodeSubmission(const json::Value& v, Submission& s) {
  return json::decodeObject(v, {json::textField("submitter", s.Submitter),
                                json::intField("submission_time", s.SubmissionTime),
                                json::textField("submission", s.Submission)});
}

Status decodeUser(const json::Value& v, User& u) {
  return json::decodeObject(v, {json::textField("user_name", u.UserName),
                                json::textField("display_name", u.DisplayName),
                                json::intField("last_active", u.LastActive),
                                json::intField("number_of_posts", u.NumberOfPosts),
                                json::intField("last_seen", u.LastSeen)});
}

}  // namespace

UserMap makeUserMap(std::vector<std::pair<std::string, User>> entries) {
  // A stable sort keeps equal keys in arrival order; the last of each run wins.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  UserMap out;
  out.reserve(entries.size());
  for (auto& e : entries) {
    if (!out.empty() && out.back().first == e.first) {
      out.back() = std::move(e);
    } else {
      out.push_back(std::move(e));
    }
  }
  return out;
}

std::string encodeSubs(const std::vector<Submission>* list) {
  std::string out;
  if (list == nullptr) {
    out = "{\"Submissions\":null,\"Mtx\":{}}\n";
    return out;
  }
  out.reserve(48 + list->size() * 96);
  out += "{\"Submissions\":[";
  bool first = true;
  for (const auto& s : *list) {
    if (!first) out += ',';
    first = false;
    out += "{\"submitter\":";
    json::appendString(out, s.Submitter);
    out += ",\"submission_time\":";
    appendInt(out, s.SubmissionTime);
    out += ",\"submission\":";
    json::appendString(out, s.Submission);
    out += '}';
  }
  out += "],\"Mtx\":{}}\n";
  return out;
}

std::string encodeUsers(const UserMap* users, int64_t mostRecentPost) {
  std::string out;
  size_t n = users != nullptr ? users->size() : 0;
  out.reserve(48 + n * 160);
  out += "{\"users\":{";
  bool first = true;
  if (users != nullptr) {
    for (const auto& [key, u] : *users) {
      if (!first) out += ',';
      first = false;
      json::appendString(out, key);
      out += ":{\"user_name\":";
      json::appendString(out, u.UserName);
      out += ",\"display_name\":";
      json::appendString(out, u.DisplayName);
      out += ",\"last_active\":";
      appendInt(out, u.LastActive);
      out += ",\"number_of_posts\":";
      appendInt(out, u.NumberOfPosts);
      out += ",\"last_seen\":";
      appendInt(out, u.LastSeen);
      out += '}';
    }
  }
  out += "},\"most_recent_post\":";
  appendInt(out, mostRecentPost);
  out += "}\n";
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
                           data.Users = std::make_shared<const UserMap>(makeUserMap(std::move(entries)));
                           return {};
                         },
                         true},
             json::intField("most_recent_post", data.MostRecentPost)});
  if (!status) return std::unexpected(status.error());
  return data;
}

}  // namespace feed
