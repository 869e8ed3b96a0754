// The room walk of a configuration check.
#include "roomconfig/check.h"

#include <fmt/format.h>

#include "roomconfig/room_plan.h"

namespace roomconfig {

int checkRooms(const std::filesystem::path& dataDir, [[maybe_unused]] Program program,
               cli::CheckReport& report,
               const std::function<bool(const Config&, const std::string& slug)>& room) {
  auto problem = [&report](std::string_view text) { report.problem(text); };
  // Both checks read every setting as ballotbox does: roomfeed serves the
  // feed of a room whose vote settings ballotbox refuses, but that room has
  // no vote, and both checks must name the file.
  auto plan = planRooms(dataDir, Program::Ballotbox, problem);
  if (!plan) {
    report.problem(fmt::format("Failed to load configs: {}", plan.error().message()));
    return report.finish(0);
  }
  size_t rooms = 0;
  walk(
      *plan,
      [&](const PlannedRoom& planned) {
        report.line(fmt::format("Room '{}' under /{}", planned.Config.RoomID, planned.Slug));
        if (room(planned.Config, planned.Slug)) ++rooms;
      },
      [&](const FailedRoom& skipped) { report.problem(skipped.Error); });
  return report.finish(rooms);
}

int checkDataDirectory(Program program, RoomCheck room) {
  const std::filesystem::path dataDir = "..";
  cli::CheckReport report(dataDir);
  return checkRooms(dataDir, program, report, [&](const Config& config, const std::string&) {
    return room(report, dataDir, config);
  });
}

}  // namespace roomconfig
