// Choosing each room's slug and keeping slugs unique across rooms.
#include "roomconfig/roomconfig.h"

#include <fmt/format.h>

namespace roomconfig {

std::string roomSlug(const Config& config, const std::optional<SlugMap>& slugMap) {
  if (!config.VotePath.empty()) return config.VotePath;
  if (slugMap) {
    if (auto it = slugMap->find(config.RoomID); it != slugMap->end() && !it->second.empty()) {
      return it->second;
    }
  }
  return slugify(config.RoomID);
}

std::optional<std::string> SlugRegistry::claim(const Config& config,
                                               const std::optional<SlugMap>& slugMap,
                                               const LogLine& logLine,
                                               const std::filesystem::path& file) {
  std::string slug = roomSlug(config, slugMap);
  // A slug with "/", a space, braces and the like, or an empty one, would make
  // routes that clients cannot reach or that the router refuses.
  if (!isPlainSlug(slug)) {
    logLine(fmt::format("Skipping room {}: slug '{}' is not a plain path segment", config.RoomID,
                        slug));
    return std::nullopt;
  }
  if (auto [it, inserted] = taken_.emplace(slug, file); !inserted) {
    std::string files;
    if (!file.empty())
      files = fmt::format(" ({}; taken by {})", file.string(), it->second.string());
    logLine(fmt::format("Skipping room {}: slug /{} already in use by another config{}",
                        config.RoomID, slug, files));
    return std::nullopt;
  }
  return slug;
}

}  // namespace roomconfig
