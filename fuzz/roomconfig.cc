// The room configuration reader and the names made from a room id: any text
// reads as a record or fails with a reason, in both programs; the slug of any
// room id is plain (lower-case letters, digits, single inner dashes) and
// stays the same when made again; the database name keeps only safe bytes.
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "roomconfig/roomconfig.h"

namespace {

void checkNames(const std::string& roomID) {
  const std::string slug = roomconfig::slugify(roomID);
  FUZZ_CHECK(roomconfig::slugify(slug) == slug);
  for (char c : slug) FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
  FUZZ_CHECK(slug.empty() || (slug.front() != '-' && slug.back() != '-'));
  FUZZ_CHECK(slug.find("--") == std::string::npos);
  FUZZ_CHECK(slug.empty() || roomconfig::isPlainSlug(slug));

  const std::string name = roomconfig::safeDBName(roomID, "votes");
  FUZZ_CHECK(name.starts_with("votes_") && name.ends_with(".db"));
  for (char c : std::string_view(name).substr(6, name.size() - 9)) {
    FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-');
  }
  FUZZ_CHECK(name.size() - 9 <= roomID.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  auto feed = roomconfig::parseConfig(text, roomconfig::Program::Roomfeed);
  auto ballot = roomconfig::parseConfig(text, roomconfig::Program::Ballotbox);
  // The feed server reads fewer keys, so it fails no more often.
  if (ballot) {
    FUZZ_CHECK(feed && feed->RoomID == ballot->RoomID && feed->VotePath == ballot->VotePath);
  }
  if (feed) {
    checkNames(feed->RoomID);
    const std::string slug = roomconfig::roomSlug(*feed, std::nullopt);
    FUZZ_CHECK(feed->VotePath.empty() ? slug == roomconfig::slugify(feed->RoomID)
                                      : slug == feed->VotePath);
  }
  checkNames(std::string(text));
  return 0;
}
