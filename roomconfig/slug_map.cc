// Reading room_slugs.json with the JSON reader, which keeps every member,
// repeated names included, so each one is checked.
#include "roomconfig/slug_map.h"

#include "common/file.h"
#include "common/json_parse.h"
#include "common/utf8.h"

namespace roomconfig {

std::optional<SlugMap> loadRoomSlugs(const std::filesystem::path& dataDir) {
  auto read = files::readWholeFile(dataDir / "room_slugs.json");
  if (!read) return std::nullopt;
  const std::string& text = *read;

  // The reader reads a byte outside UTF-8 as U+FFFD; the slug map takes none.
  if (!utf8::isValid(text)) return std::nullopt;
  auto doc = json::parse(text, json::Trailing::Reject);
  if (!doc || doc->kind != json::Kind::Object) return std::nullopt;
  SlugMap map;
  for (const json::Member& member : doc->members) {
    if (member.value.kind != json::Kind::String) return std::nullopt;
    map.insert_or_assign(member.name, member.value.string);
  }
  return map;
}

}  // namespace roomconfig
