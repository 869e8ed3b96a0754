// The optional slug map room_slugs.json: room ids mapped to chosen slugs.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace roomconfig {

// Room id -> slug, as room_slugs.json gives them.
using SlugMap = std::map<std::string, std::string>;

// Reads <dataDir>/room_slugs.json: one JSON object whose member values are all
// strings (a repeated member name keeps its last value). Returns none, without
// a log line, when the file cannot be read or is anything else: invalid JSON,
// null, an array, a member value that is not a string (even one that a later
// repeat of its name would replace), text after the object.
std::optional<SlugMap> loadRoomSlugs(const std::filesystem::path& dataDir);

}  // namespace roomconfig
