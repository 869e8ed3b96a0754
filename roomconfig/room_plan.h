// The rooms a data directory gives: each room file that loads, under the slug
// the start-up rule gives it, and each file that gives no served room, with
// why. Both programs plan their rooms this way at start and at each reload.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "roomconfig/config.h"
#include "roomconfig/slug_map.h"

namespace roomconfig {

// A room to serve: its file, its configuration and its slug.
struct PlannedRoom {
  std::filesystem::path File;
  roomconfig::Config Config;
  std::string Slug;
};

// A room file that gives no served room: it failed to load, or its slug is
// not a plain path segment or is another room's. Slug: the slug its room
// would have, when the file names it and no served room (nor an earlier
// failed file) holds it; the programs answer it "This room is not
// available". Empty otherwise.
struct FailedRoom {
  std::filesystem::path File;
  std::string Error;  // for a room skipped for its slug, the line that says why
  std::string Slug;
  // A room skipped for its slug, and how many served rooms come before it.
  bool SkippedForSlug = false;
  size_t RoomsBefore = 0;
};

struct RoomPlan {
  std::vector<PlannedRoom> Rooms;  // in configuration order
  // The files that failed to load, in order, then the rooms skipped for
  // their slug, in order.
  std::vector<FailedRoom> Failed;
};

// Loads the configurations as loadConfigs does (logging each file that fails
// in its words), loads the slug map and claims each room's slug in list
// order (SlugRegistry; the lines of the rooms skipped are the failures'
// Error, logged by walk). A failed file's slug is
// read from its room_id and vote_path alone, so a file whose other settings
// are wrong still names its room. Fails as loadConfigs does, except that
// when every room file failed and there is no config.yaml the error names
// the room files and their errors instead of the missing config.yaml.
Result<RoomPlan> planRooms(const std::filesystem::path& dataDir, Program program,
                           const LogLine& logLine);

// Calls `room` for each planned room, and `skipped` for each room skipped
// for its slug, in configuration order.
void walk(const RoomPlan& plan, const std::function<void(const PlannedRoom&)>& room,
          const std::function<void(const FailedRoom&)>& skipped);

// A room served now, as a reload compares the room files read again with it.
struct ServedFile {
  std::string Slug;
  std::filesystem::path File;
  const Config* Settings;
};

// What a reload does with the room files read again (planReload).
struct ReloadSteps {
  RoomPlan Plan;  // what the steps' rooms point into
  // Each planned room in configuration order: served on as it is (Keep, the
  // served room's index in Served), or opened afresh, replacing the served
  // room of its slug (Served) or none.
  struct Step {
    const PlannedRoom* Planned;
    std::optional<size_t> Served;
    bool Keep = false;
  };
  std::vector<Step> Steps;
  // Per room served now: it stays, unchanged, or left as it was by its file
  // that failed. A served room that no step keeps or replaces is removed.
  std::vector<bool> Kept;
  // The files that failed, then the rooms skipped because a room that a
  // failed file left as it was holds their slug. A failed file that leaves
  // its room as it was names no slug (its room answers as before).
  std::vector<FailedRoom> Failed;
};

// Compares `plan` (planRooms again) with the rooms served now: a failed file
// leaves its room (by file, else by slug) as it was; a planned room whose
// settings equal those of the served room of its slug is kept; any other is
// opened. Each room skipped is logged with `logLine`.
ReloadSteps planReload(RoomPlan plan, const std::vector<ServedFile>& served,
                       const LogLine& logLine);

// A reload's plan from the data directory's files: planRooms, each room
// skipped for its slug logged, then planReload against `served`. Fails as
// planRooms does; nothing is to change then.
Result<ReloadSteps> replanRooms(const std::filesystem::path& dataDir, Program program,
                                const std::vector<ServedFile>& served, const LogLine& logLine);

}  // namespace roomconfig
