// The room configuration module shared by both servers: configuration files,
// the slug map, each room's slug and database names, and the start-up rule
// that gives every served room its own slug.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "roomconfig/config.h"
#include "roomconfig/slug.h"
#include "roomconfig/slug_map.h"

namespace roomconfig {

// The room's slug, by the first rule that applies: a non-empty vote_path,
// exactly as written; else the slug map's non-empty value for the room id,
// exactly as written; else slugify(RoomID).
std::string roomSlug(const Config& config, const std::optional<SlugMap>& slugMap);

// The slugs taken so far during start-up. Both servers call claim() once per
// configuration, in list order, so that they serve the same rooms under the
// same slugs.
class SlugRegistry {
 public:
  // Computes the room's slug and returns it, now taken, when the room is to
  // be served. Returns none after logging
  //   "Skipping room <id>: slug '<slug>' is not a plain path segment"
  // when the slug is not plain (see isPlainSlug; such a room takes no slug), or
  //   "Skipping room <id>: slug /<slug> already in use by another config"
  // when an earlier room took it. Given the room's file, the second line
  // ends in " (<file>; taken by <earlier room's file>)".
  std::optional<std::string> claim(const Config& config, const std::optional<SlugMap>& slugMap,
                                   const LogLine& logLine, const std::filesystem::path& file = {});
  // Whether a room took `slug`.
  bool taken(std::string_view slug) const { return taken_.find(slug) != taken_.end(); }

 private:
  std::map<std::string, std::filesystem::path, std::less<>> taken_;  // slug: its room's file
};

}  // namespace roomconfig
