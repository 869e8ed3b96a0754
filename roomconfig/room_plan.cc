// Planning the rooms of a data directory.
#include "roomconfig/room_plan.h"

#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "common/file.h"
#include "roomconfig/roomconfig.h"

namespace roomconfig {
namespace {

namespace fs = std::filesystem;

// The room_id and vote_path of a file that failed, read as the feed server
// reads them, which ignores every other key; none when even they cannot be
// read.
std::optional<Config> roomNamed(const fs::path& file) {
  auto text = files::readWholeFile(file);
  if (!text) return std::nullopt;
  auto config = parseConfig(*text, Program::Roomfeed);
  if (!config) return std::nullopt;
  return std::move(*config);
}

// When every room file failed and there is no config.yaml: the room files
// are what the operator made, so the error names them, not a config.yaml
// that nobody made.
std::string noRoomFileLoads(
    const std::vector<std::pair<FailedRoom, std::optional<Config>>>& failed) {
  std::string files;
  for (const auto& [room, named] : failed) {
    if (!files.empty()) files += "; ";
    files += fmt::format("{}: {}", room.File.string(), room.Error);
  }
  return fmt::format("no room file loads ({})", files);
}

}  // namespace

Result<RoomPlan> planRooms(const fs::path& dataDir, Program program, const LogLine& logLine) {
  struct Loaded {
    fs::path file;
    Config config;
  };
  std::vector<Loaded> loaded;
  // A failed file, and the room it names when it names one.
  std::vector<std::pair<FailedRoom, std::optional<Config>>> failed;
  loadConfigFiles(
      dataDir / "configs", program, logLine,
      [&loaded](const fs::path& file, Config config) {
        loaded.push_back({file, std::move(config)});
      },
      [&failed](const fs::path& file, const Error& error) {
        failed.push_back({FailedRoom{file, error.message(), {}}, roomNamed(file)});
      });
  if (loaded.empty()) {
    const fs::path fallback = dataDir / "config.yaml";
    auto config = loadConfig(fallback, program);
    if (!config) {
      std::error_code ec;
      if (failed.empty() || fs::exists(fallback, ec) || ec) return std::unexpected(config.error());
      return fail(noRoomFileLoads(failed));
    }
    loaded.push_back({fallback, std::move(*config)});
  }

  RoomPlan plan;
  const auto slugMap = loadRoomSlugs(dataDir);
  SlugRegistry slugs;
  for (Loaded& room : loaded) {
    std::string skipped;
    auto slug = slugs.claim(
        room.config, slugMap, [&](std::string_view line) { skipped = line; }, room.file);
    if (slug) {
      plan.Rooms.push_back({std::move(room.file), std::move(room.config), std::move(*slug)});
    } else {
      failed.push_back(
          {FailedRoom{std::move(room.file), std::move(skipped), {}, true, plan.Rooms.size()},
           std::nullopt});
    }
  }
  // A failed room holds its slug only where no served room does.
  std::set<std::string, std::less<>> held;
  for (auto& [room, named] : failed) {
    if (named) {
      std::string slug = roomSlug(*named, slugMap);
      if (isPlainSlug(slug) && !slugs.taken(slug) && held.insert(slug).second)
        room.Slug = std::move(slug);
    }
    plan.Failed.push_back(std::move(room));
  }
  return plan;
}

void walk(const RoomPlan& plan, const std::function<void(const PlannedRoom&)>& room,
          const std::function<void(const FailedRoom&)>& skipped) {
  auto next = plan.Failed.begin();
  for (size_t i = 0; i <= plan.Rooms.size(); ++i) {
    for (; next != plan.Failed.end(); ++next) {
      if (!next->SkippedForSlug) continue;
      if (next->RoomsBefore != i) break;
      skipped(*next);
    }
    if (i < plan.Rooms.size()) room(plan.Rooms[i]);
  }
}

ReloadSteps planReload(RoomPlan plan, const std::vector<ServedFile>& served,
                       const LogLine& logLine) {
  ReloadSteps steps;
  steps.Plan = std::move(plan);
  std::map<std::string, size_t, std::less<>> bySlug;
  std::map<std::filesystem::path, size_t> byFile;
  for (size_t i = 0; i < served.size(); ++i) {
    bySlug.emplace(served[i].Slug, i);
    byFile.emplace(served[i].File, i);
  }
  steps.Kept.assign(served.size(), false);
  // A file that fails leaves its room as it was.
  for (FailedRoom& f : steps.Plan.Failed) {
    std::optional<size_t> room;
    if (auto it = byFile.find(f.File); it != byFile.end()) room = it->second;
    if (!room && !f.Slug.empty()) {
      if (auto it = bySlug.find(f.Slug); it != bySlug.end()) room = it->second;
    }
    if (room) {
      steps.Kept[*room] = true;
      f.Slug.clear();  // served as it was
    }
    steps.Failed.push_back(f);
  }
  for (const PlannedRoom& planned : steps.Plan.Rooms) {
    auto it = bySlug.find(planned.Slug);
    std::optional<size_t> now;
    if (it != bySlug.end()) now = it->second;
    if (now && steps.Kept[*now]) {
      // Its slug stays with the room that a failed file left as it was.
      steps.Failed.push_back(
          {planned.File,
           fmt::format("Skipping room {}: slug /{} already in use by another config",
                       planned.Config.RoomID, planned.Slug),
           {}});
      logLine(steps.Failed.back().Error);
      continue;
    }
    const bool keep = now && *served[*now].Settings == planned.Config;
    if (keep) steps.Kept[*now] = true;
    steps.Steps.push_back({&planned, now, keep});
  }
  return steps;
}

Result<ReloadSteps> replanRooms(const fs::path& dataDir, Program program,
                                const std::vector<ServedFile>& served, const LogLine& logLine) {
  ASSIGN_OR_RETURN(RoomPlan plan, planRooms(dataDir, program, logLine));
  walk(
      plan, [](const PlannedRoom&) {},
      [&logLine](const FailedRoom& skipped) { logLine(skipped.Error); });
  return planReload(std::move(plan), served, logLine);
}

}  // namespace roomconfig
