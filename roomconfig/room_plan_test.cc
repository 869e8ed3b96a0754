// Tests of planning a data directory's rooms: the rooms served, the files
// that give none and the slugs these still name, with real files.
#include "roomconfig/room_plan.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/testing/status_matchers.h"
#include "common/testing/temp_dir.h"

namespace roomconfig {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testutil::TempDir;

struct Planned {
  TempDir dir;
  std::vector<std::string> log;

  Result<RoomPlan> plan(Program program = Program::Ballotbox) {
    return planRooms(dir.path(), program, [this](std::string_view l) { log.emplace_back(l); });
  }
  std::string file(std::string_view name) { return (dir.path() / "configs" / name).string(); }
};

// The failed files in order, as "<file name>|<slug>|<skipped for slug>".
std::vector<std::string> failures(const RoomPlan& plan) {
  std::vector<std::string> out;
  for (const FailedRoom& f : plan.Failed)
    out.push_back(f.File.filename().string() + "|" + f.Slug + "|" +
                  (f.SkippedForSlug ? "skipped" : "failed"));
  return out;
}

std::vector<std::string> slugs(const RoomPlan& plan) {
  std::vector<std::string> out;
  for (const PlannedRoom& r : plan.Rooms) out.push_back(r.Slug);
  return out;
}

TEST(PlanRooms, FailedFilesKeepTheSlugTheyNameUnlessAServedRoomHoldsIt) {
  Planned p;
  p.dir.write("configs/a.yaml", "room_id: \"!a:x\"\nvote_path: movies\n");
  // Refused by ballotbox alone: room_id and vote_path still read.
  p.dir.write("configs/b.yaml", "room_id: \"!b:x\"\nvote_path: books\nvoting_closes_at: soon\n");
  // Names the served room's slug: that room keeps it.
  p.dir.write("configs/c.yaml", "room_id: \"!c:x\"\nvote_path: movies\nresults: maybe\n");
  // Names nothing that can be read.
  p.dir.write("configs/d.yaml", "room_id: [unclosed\n");
  // A second failed file naming books: the first holds it.
  p.dir.write("configs/e.yaml", "room_id: \"!e:x\"\nvote_path: books\nproof: maybe\n");
  p.dir.write("configs/f.yaml", "room_id: \"!f:x\"\nvote_path: movies\n");  // a duplicate
  auto plan = p.plan();
  ASSERT_THAT(plan, testutil::IsOk());
  EXPECT_THAT(slugs(*plan), ElementsAre("movies"));
  EXPECT_THAT(failures(*plan), ElementsAre("b.yaml|books|failed", "c.yaml||failed",
                                           "d.yaml||failed", "e.yaml||failed", "f.yaml||skipped"));
  EXPECT_THAT(plan->Failed[4].Error,
              "Skipping room !f:x: slug /movies already in use by another config (" +
                  p.file("f.yaml") + "; taken by " + p.file("a.yaml") + ")");
  // The load failures are logged as loadConfigs logs them; the skip is the
  // caller's to log, at its place (walk).
  ASSERT_EQ(p.log.size(), 4u);
  EXPECT_THAT(p.log[0], HasSubstr("Error loading config " + p.file("b.yaml") +
                                  ": failed to parse config: voting_closes_at: \"soon\""));

  // roomfeed reads no vote settings: b, c and e are rooms to it.
  Planned feed;
  feed.dir.write("configs/b.yaml", "room_id: \"!b:x\"\nvote_path: books\nvoting_closes_at: soon\n");
  auto fed = feed.plan(Program::Roomfeed);
  ASSERT_THAT(fed, testutil::IsOk());
  EXPECT_THAT(slugs(*fed), ElementsAre("books"));
}

TEST(PlanRooms, WalkPutsEachSkippedRoomAtItsPlace) {
  Planned p;
  p.dir.write("configs/a.yaml", "room_id: a\n");
  p.dir.write("configs/b.yaml", "room_id: b\nvote_path: a\n");
  p.dir.write("configs/c.yaml", "room_id: c\n");
  p.dir.write("configs/d.yaml", "room_id: d\nvote_path: \"x y\"\n");
  auto plan = p.plan();
  ASSERT_THAT(plan, testutil::IsOk());
  std::vector<std::string> order;
  walk(
      *plan, [&](const PlannedRoom& r) { order.push_back("room " + r.Slug); },
      [&](const FailedRoom& f) { order.push_back("skipped " + f.File.filename().string()); });
  EXPECT_THAT(order, ElementsAre("room a", "skipped b.yaml", "room c", "skipped d.yaml"));
}

TEST(PlanRooms, WhenEveryRoomFileFailsTheErrorNamesThemNotAMissingConfigYaml) {
  Planned p;
  p.dir.write("configs/a.yaml", "room_id: [unclosed\n");
  p.dir.write("configs/b.yaml", "room_id: b\nresults: maybe\n");
  auto plan = p.plan();
  ASSERT_FALSE(plan);
  EXPECT_THAT(plan.error().message(),
              HasSubstr("no room file loads (" + p.file("a.yaml") +
                        ": failed to parse config: yaml-cpp: error at line 2"));
  EXPECT_THAT(plan.error().message(),
              HasSubstr("; " + p.file("b.yaml") + ": failed to parse config: results: "));
  EXPECT_EQ(plan.error().message().find("config.yaml"), std::string::npos);

  // With a config.yaml that is there, it is the room, the others failures.
  p.dir.write("config.yaml", "room_id: fallback\n");
  auto fallback = p.plan();
  ASSERT_THAT(fallback, testutil::IsOk());
  EXPECT_THAT(slugs(*fallback), ElementsAre("fallback"));
  EXPECT_THAT(failures(*fallback), ElementsAre("a.yaml||failed", "b.yaml|b|failed"));
}

// A reload against the rooms served now: an unchanged room is kept, a changed
// one opened in its place, a new one opened, a removed one neither; a file
// that fails leaves its room as it was, found by its file or by its slug,
// and a room of another file that wants such a room's slug is skipped.
TEST(PlanReload, KeepsOpensAndLeavesRoomsAsTheirFilesSay) {
  Planned p;
  p.dir.write("configs/a.yaml", "room_id: \"!a:x\"\nvote_path: same\n");
  p.dir.write("configs/b.yaml", "room_id: \"!b:x\"\nvote_path: changed\nresults: open\n");
  p.dir.write("configs/c.yaml", "room_id: \"!c:x\"\nvote_path: added\n");
  p.dir.write("configs/d.yaml", "room_id: \"!d:x\"\nvote_path: broken\nresults: maybe\n");
  p.dir.write("configs/e.yaml", "room_id: \"!e:x\"\nvote_path: moved\nresults: maybe\n");
  p.dir.write("configs/f.yaml", "room_id: \"!f:x\"\nvote_path: moved\n");
  // The unchanged room as the file reads; the rest as served before.
  auto before = p.plan();
  ASSERT_THAT(before, testutil::IsOk());
  const Config same = before->Rooms[0].Config;
  Config changed{.RoomID = "!b:x", .VotePath = "changed"};
  Config gone{.RoomID = "!g:x", .VotePath = "gone"};
  Config broken{.RoomID = "!d:x", .VotePath = "broken"};
  Config moved{.RoomID = "!e:x", .VotePath = "moved"};
  // broken was served from a file since renamed: its failed file finds it by
  // its slug; moved by its file.
  const std::vector<ServedFile> served = {
      {"same", p.file("a.yaml"), &same},   {"changed", p.file("b.yaml"), &changed},
      {"gone", p.file("g.yaml"), &gone},   {"broken", p.file("old.yaml"), &broken},
      {"moved", p.file("e.yaml"), &moved},
  };
  auto plan = p.plan();
  ASSERT_THAT(plan, testutil::IsOk());
  p.log.clear();
  ReloadSteps steps =
      planReload(std::move(*plan), served, [&](std::string_view l) { p.log.emplace_back(l); });
  std::vector<std::string> got;
  for (const ReloadSteps::Step& step : steps.Steps) {
    got.push_back(step.Planned->Slug + (step.Keep ? "|keep|" : "|open|") +
                  (step.Served ? served[*step.Served].Slug : ""));
  }
  EXPECT_THAT(got, ElementsAre("same|keep|same", "changed|open|changed", "added|open|"));
  EXPECT_THAT(steps.Kept, ElementsAre(true, false, false, true, true));
  std::vector<std::string> failed;
  for (const FailedRoom& f : steps.Failed)
    failed.push_back(f.File.filename().string() + "|" + f.Slug);
  // The failed files' rooms answer as before (no slug of their own); f.yaml
  // wants the slug of the room e.yaml left as it was.
  EXPECT_THAT(failed, ElementsAre("d.yaml|", "e.yaml|", "f.yaml|"));
  EXPECT_THAT(p.log, ElementsAre(HasSubstr("Skipping room !f:x: slug /moved already in use")));
}

}  // namespace
}  // namespace roomconfig
