// The room walk of a configuration check (--check): the rooms that start-up
// would serve, in its order and by its rules, with every problem on the way.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "common/command_line.h"
#include "roomconfig/config.h"

namespace roomconfig {

// Loads the configurations of `dataDir` as ballotbox does at start, for
// either program, so that both checks read every setting the same way (each
// file that fails is a problem, in the log's words; "Failed to load configs:
// ..." when none loads), claims each room's slug (a skipped one is a problem), and
// for each room kept writes "Room '<id>' under /<slug>" and calls `room`,
// which reports the room's own lines and problems and says whether the room
// would start. Returns report.finish() of the rooms that would.
int checkRooms(const std::filesystem::path& dataDir, Program program, cli::CheckReport& report,
               const std::function<bool(const Config&, const std::string& slug)>& room);

// What a program checks of one room that checkRooms keeps: writes the room's
// own lines and problems to `report` and says whether the room would start.
using RoomCheck = bool (*)(cli::CheckReport& report, const std::filesystem::path& dataDir,
                           const Config& config);

// The whole of --check: checkRooms over the data directory that both programs
// read, "..", with a report of its own. Returns the exit status.
int checkDataDirectory(Program program, RoomCheck room);

}  // namespace roomconfig
