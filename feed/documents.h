// The feed wire format: the records of a room's two feed documents (subs and
// users), their exact JSON text, and reading them back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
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

// One member as the users document writes it, its texts held elsewhere (a
// table of the feed server's, a row of SQLite's): the document's members
// without a UserMap of their own.
struct UserView {
  std::string_view UserName;  // the member's chat user id, also its key
  std::string_view DisplayName;
  int64_t LastActive = 0;
  int64_t NumberOfPosts = 0;
  int64_t LastSeen = 0;
};

// The subs document: {"Submissions":<list or null>,"Mtx":{}} and a line feed.
std::string encodeSubs(const std::vector<Submission>* list);

// The users document: {"users":{<id>:<user>,...},"most_recent_post":<n>} and a
// line feed. `users` may be null (written as {}).
std::string encodeUsers(const UserMap* users, int64_t mostRecentPost);

// The users document written member by member, for a writer that holds its
// members otherwise than in a UserMap, each keyed by its UserName and given in
// key order: appendUsersOpening, then appendUsersMember for each member, the
// first with comma false and every other with comma true, then
// appendUsersClosing give encodeUsers of the map of those members byte for
// byte.
void appendUsersOpening(std::string& out);
// Appends the member, after a comma when `comma`. A member whose texts need
// no escape is written in one step into room made for its figures at their
// longest: it may grow `out` by up to kUsersMemberRoom bytes more than it
// writes, so a writer that reserves a document's exact size adds that much.
void appendUsersMember(std::string& out, bool comma, const UserView& member);
void appendUsersClosing(std::string& out, int64_t mostRecentPost);
inline constexpr size_t kUsersMemberRoom = 64;

// The bytes appendUsersMember writes for the member, without the comma.
size_t usersMemberBytes(const UserView& member);
// The bytes of the opening and the closing with that figure: a document's
// length is this, the members' bytes and a comma between each two members.
size_t usersFrameBytes(int64_t mostRecentPost);

// A users document as read back: a null map stays distinct from an empty one.
struct UserData {
  std::shared_ptr<const UserMap> Users;  // null when the document says null or lacks the key
  int64_t MostRecentPost = 0;
};

// Reads the first JSON value of `body` as a subs document. Keys match fields by
// exact name, else without regard to case; unknown keys are ignored; `Mtx` may
// be any object. Fails on malformed JSON, an empty body or a value of the wrong
// type anywhere. The document is read in one pass straight into the list,
// without a tree of its values.
Result<SubmissionList> decodeSubs(std::string_view body);

// Reads the first JSON value of `body` as a users document, by the same rules.
Result<UserData> decodeUsers(std::string_view body);

// Takes a users document's members as the document is read, for a reader
// that keeps them in records of its own: neither a tree of the document nor
// a map of strings is built on the way.
class UsersSink {
 public:
  virtual ~UsersSink() = default;
  // A users object begins. Members given before it belong to an earlier one
  // (its key repeated), which this one replaces.
  virtual void restart() = 0;
  // One member under its key. UserName is the member's user_name, which may
  // differ from the key. The texts last only for the call.
  virtual void add(std::string_view key, const UserView& member) = 0;
};

// What a users document says besides its members.
struct UsersOutline {
  bool HasUsers = false;  // false when the document says null or lacks the key
  int64_t MostRecentPost = 0;
};

// Reads the first JSON value of `body` as a users document in one pass over
// the text, giving the members to `sink` as they come: it accepts and refuses
// exactly what decodeUsers does, with the same error texts, and the members
// since the sink's last restart() are the map's entries before makeUserMap.
// When it fails, or HasUsers is false, what the sink took is not the
// document's.
Result<UsersOutline> readUsers(std::string_view body, UsersSink& sink);

}  // namespace feed
