// The votes as CSV and the backup of the vote databases.
#include "ballotbox/operator_routes.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "common/json_write.h"
#include "common/log.h"
#include "common/rfc3339.h"
#include "ops/health.h"

namespace ballotbox {
namespace {

void appendField(std::string& out, std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// `now` in the ISO 8601 basic form, without the colons that some tools take
// for a host or drive in a path.
std::string backupName(int64_t now) {
  std::string text = rfc3339::formatUtc(now);  // YYYY-MM-DDTHH:MM:SSZ
  std::erase(text, '-');
  std::erase(text, ':');
  return text;
}

}  // namespace

std::string votesCsv(const std::vector<Vote>& votes) {
  std::string out =
      "voter_display_name,selected_submission,submitter,submission_time,vote_timestamp,cast_"
      "with\r\n";
  for (const Vote& v : votes) {
    appendField(out, v.VoterDisplayName);
    out += ',';
    appendField(out, v.SelectedSubmission);
    out += ',';
    appendField(out, v.Submitter);
    out += ',';
    if (v.SubmissionTime != 0) out += rfc3339::formatUtc(v.SubmissionTime);
    out += ',';
    out += rfc3339::formatUtc(v.VoteTimestamp);
    out += ',';
    out += voteWayWord(v.Way);
    out += "\r\n";
  }
  return out;
}

web::Handler serveVotesCsv(const Room& room) {
  return [&room](const web::Request&) {
    auto votes = allVotes(*room.DB);
    if (!votes) {
      logging::logf("Error reading votes: {}", votes.error().message());
      return web::plainError(500, "Failed to read votes");
    }
    web::Response res = web::textResponse(200, "text/csv; charset=utf-8", votesCsv(*votes));
    res.set("Content-Disposition", fmt::format("attachment; filename=\"{}-votes.csv\"", room.Slug));
    return res;
  };
}

Result<Backup> backupVoteDatabases(const std::vector<const Room*>& rooms,
                                   const std::filesystem::path& dataDir, int64_t now) {
  const std::filesystem::path parent = dataDir / "backups";
  if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(fmt::format("failed to make {}: {}", parent.string(), std::strerror(errno)));
  Backup backup;
  const std::string name = backupName(now);
  for (int n = 1;; ++n) {
    backup.Directory = parent / (n == 1 ? name : fmt::format("{}-{}", name, n));
    if (::mkdir(backup.Directory.c_str(), 0700) == 0) break;
    if (errno != EEXIST)
      return fail(
          fmt::format("failed to make {}: {}", backup.Directory.string(), std::strerror(errno)));
  }
  for (const Room* room : rooms) {
    std::string file = std::filesystem::path(room->DB->path()).filename().string();
    const std::string target = (backup.Directory / file).string();
    // A read connection, beside other reads: the writer waits while the copy
    // is made, and the copy is the database between two commits.
    Status copied = room->DB->read([&](sql::Connection& conn) { return conn.backupTo(target); });
    if (!copied)
      return fail(fmt::format("failed to back up {}: {}", file, copied.error().message()));
    backup.Files.push_back(std::move(file));
  }
  return backup;
}

web::Handler serveBackup(std::vector<const Room*> rooms, std::filesystem::path dataDir,
                         TimeSource now) {
  return [rooms = std::move(rooms), dataDir = std::move(dataDir),
          now = std::move(now)](const web::Request&) {
    auto backup = backupVoteDatabases(rooms, dataDir, now());
    if (!backup) {
      logging::logf("Backup failed: {}", backup.error().message());
      return web::plainError(500, fmt::format("Backup failed: {}", backup.error().message()));
    }
    std::error_code ec;
    std::filesystem::path directory = std::filesystem::absolute(backup->Directory, ec);
    if (ec) directory = backup->Directory;
    json::Writer out;
    out.beginObject();
    out.key("directory");
    out.string(directory.lexically_normal().string());
    out.key("files");
    out.beginArray();
    for (const std::string& file : backup->Files) out.string(file);
    out.endArray();
    out.endObject();
    logging::logf("Backed up {} vote databases into {}", backup->Files.size(), directory.string());
    return web::jsonResponse(out.take() + "\n");
  };
}

namespace {

Status tryWrite(sql::Connection& conn) {
  if (auto begun = conn.exec("BEGIN IMMEDIATE"); !begun) return begun;
  Status touched = [&]() -> Status {
    auto version = conn.prepare("PRAGMA user_version");
    if (!version) return std::unexpected(version.error());
    if (auto row = version->step(); !row) return std::unexpected(row.error());
    auto value = version->integer(0);
    if (!value) return std::unexpected(value.error());
    return conn.exec(fmt::format("PRAGMA user_version = {}", *value));
  }();
  Status rolledBack = conn.exec("ROLLBACK");
  if (!touched) return touched;
  return rolledBack;
}

std::string seconds(std::chrono::steady_clock::duration d) {
  return fmt::format("{:.1f} s", std::chrono::duration<double>(d).count());
}

void feedProblem(std::vector<std::string>& why, std::string_view document,
                 const FetchRecord& record, std::chrono::steady_clock::duration stale) {
  const std::string failure = record.lastFailure();
  const std::string because = failure.empty() ? "" : fmt::format(" (last fetch: {})", failure);
  auto lastGood = record.lastGood();
  if (!lastGood) {
    why.push_back(fmt::format("{} document: no good copy yet{}", document, because));
    return;
  }
  const auto age = std::chrono::steady_clock::now() - *lastGood;
  if (age >= stale) {
    why.push_back(fmt::format("{} document: the last good copy is {} old, {} or more{}", document,
                              seconds(age), seconds(stale), because));
  }
}

}  // namespace

std::vector<std::string> roomProblems(const Room& room, std::chrono::steady_clock::duration stale) {
  std::vector<std::string> why;
  if (Status written = room.DB->write(tryWrite); !written)
    why.push_back("vote database: cannot be written: " + written.error().message());
  feedProblem(why, "subs", room.SubsFetch, stale);
  feedProblem(why, "users", room.UsersFetch, stale);
  return why;
}

web::Handler serveHealth(std::vector<const Room*> rooms,
                         std::chrono::steady_clock::duration stale) {
  return [rooms = std::move(rooms), stale](const web::Request&) {
    std::vector<ops::RoomHealth> health;
    for (const Room* room : rooms) health.push_back({room->Slug, roomProblems(*room, stale)});
    return ops::healthAnswer(health);
  };
}

}  // namespace ballotbox
