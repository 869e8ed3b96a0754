// The votes as CSV and the backup of the vote databases.
#include "ballotbox/operator_routes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "ballotbox/refusal.h"
#include "common/json_write.h"
#include "common/log.h"
#include "common/rfc3339.h"
#include "ops/health.h"

namespace ballotbox {
namespace {

// Appends one CSV field, quoted only when it holds a comma, a quote or a line break, which would
// otherwise split the field or the row. The text say "hi", Bo becomes "say ""hi"", Bo".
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
  // For 1700000000 the text 2023-11-14T22:13:20Z becomes 20231114T221320Z. The fixed width of 16
  // lets names be compared as text and cut at fixed offsets.
  std::string text = rfc3339::formatUtc(now);  // YYYY-MM-DDTHH:MM:SSZ
  std::erase(text, '-');
  std::erase(text, ':');
  return text;
}

// The directory of every backup, made (mode 0700) when missing.
Status makeBackupsDir(const std::filesystem::path& parent) {
  // EEXIST counts as success, and a directory already there keeps the mode it has.
  if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(fmt::format("failed to make {}: {}", parent.string(), std::strerror(errno)));
  return {};
}

bool allDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A backup directory's name as the time and the number after it (1 without
// one), for ordering by age.
std::pair<std::string_view, uint64_t> backupOrder(std::string_view name) {
  // The name must have passed isBackupName: that leaves at most nine digits after the dash, so the
  // sum cannot overflow. "20231114T221320Z-10" gives 10 and so ranks above "-9", which a plain
  // text comparison would reverse.
  constexpr size_t kTime = 16;  // YYYYMMDDTHHMMSSZ
  uint64_t n = 1;
  if (name.size() > kTime) {
    n = 0;
    for (char c : name.substr(kTime + 1)) n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return {name.substr(0, kTime), n};
}

// Whether a file in a backup directory is one that the backup wrote: the copy
// of a vote database ("votes_" and a room id made safe, ".db"), or the
// journal that SQLite leaves beside one whose making broke off.
bool isCopyName(std::string_view name) {
  if (name.ends_with("-journal")) name.remove_suffix(8);
  if (!name.starts_with("votes_") || !name.ends_with(".db")) return false;
  // Drops the 6 bytes of "votes_" and the 3 of ".db". The two cannot overlap, so the length is at
  // least 9 and the subtraction does not wrap. An empty middle passes.
  name = name.substr(6, name.size() - 9);
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// The names in an open directory, without "." and "..". Leaves `fd` open.
std::vector<std::string> entries(int fd) {
  std::vector<std::string> names;
  // closedir closes the descriptor behind its stream, so the stream gets a duplicate. When the
  // duplicate or the stream cannot be made the list is empty, just as for an empty directory;
  // removeBackup then fails at its last step, because a directory with files in it cannot be
  // removed.
  const int own = ::dup(fd);
  if (own < 0) return names;
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    ::close(own);
    return names;
  }
  ::rewinddir(dir);  // the copy shares the offset of `fd`
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// Looks at the entry itself and not at what a link points to, so a symbolic link is neither a
// regular file nor a directory here. An entry that cannot be read is of no kind.
bool isKind(int dirFd, const std::string& name, mode_t kind) {
  struct stat st {};
  return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         (st.st_mode & S_IFMT) == kind;
}

// Removes one backup directory, opened without following a link, through
// its descriptor: its copies, then itself. One that holds anything but
// copies is left whole. False, logged, when anything stays.
bool removeBackup(int parentFd, const std::filesystem::path& parent, const std::string& name) {
  const std::string where = (parent / name).string();
  // The open fails if the name has become a link or a plain file since pruneBackups looked at it.
  // Later steps on the files go through this descriptor, so renaming the directory does not lead
  // them elsewhere.
  const int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    logging::error("Failed to remove the old backup {}: {}", where, std::strerror(errno));
    return false;
  }
  const std::vector<std::string> files = entries(fd);
  // The whole listing is judged before the first file is deleted, so one foreign file keeps the
  // entire backup and not just itself.
  const bool onlyCopies = std::all_of(files.begin(), files.end(), [&](const std::string& file) {
    return isCopyName(file) && isKind(fd, file, S_IFREG);
  });
  if (!onlyCopies) {
    ::close(fd);
    logging::warning("Left the old backup {}: it holds files that the backup did not make", where);
    return false;
  }
  bool removed = true;
  for (const std::string& file : files) {
    // A file that cannot be removed does not stop the others from being tried, but it does rule
    // out removing the directory below.
    if (::unlinkat(fd, file.c_str(), 0) != 0) {
      logging::error("Failed to remove {}/{}: {}", where, file, std::strerror(errno));
      removed = false;
    }
  }
  ::close(fd);
  // AT_REMOVEDIR acts as rmdir and refuses a directory that is not empty, so a file added after
  // the listing is kept and the failure is logged.
  if (removed && ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0) {
    logging::error("Failed to remove the old backup {}: {}", where, std::strerror(errno));
    removed = false;
  }
  return removed;
}

// The sum of the sizes of the rooms' vote databases, with their write-ahead
// logs when another process has switched one to WAL.
uint64_t databaseBytes(const std::vector<const Room*>& rooms) {
  uint64_t total = 0;
  for (const Room* room : rooms) {
    for (const std::string& file : {room->DB->path(), room->DB->path() + "-wal"}) {
      struct stat st {};
      // A file that is missing, as the log usually is outside WAL mode, adds nothing to the sum.
      if (::stat(file.c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_size);
    }
  }
  return total;
}

}  // namespace

Result<uint64_t> freeSpace(const std::filesystem::path& dir) {
  struct statvfs fs {};
  if (::statvfs(dir.c_str(), &fs) != 0)
    return fail(
        fmt::format("cannot read the free space of {}: {}", dir.string(), std::strerror(errno)));
  // f_bavail counts the blocks open to ordinary processes, without those reserved for root, in
  // units of f_frsize: 1000 blocks of 4096 bytes give 4096000. The casts come first so that the
  // product is formed in 64 bits.
  return static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_frsize);
}

// Tells backups from anything else in the directory, and must hold before backupOrder is used. It
// checks the shape alone and not the calendar, so a month of 13 passes.
bool isBackupName(std::string_view name) {
  constexpr size_t kTime = 16;
  if (name.size() < kTime) return false;
  const std::string_view time = name.substr(0, kTime);
  if (!allDigits(time.substr(0, 8)) || time[8] != 'T' || !allDigits(time.substr(9, 6)) ||
      time[15] != 'Z')
    return false;
  if (name.size() == kTime) return true;
  // A name of exactly 17 bytes gives an empty number here, which is refused. "-1" is refused too,
  // since the first backup of a second carries no number, and the limit of nine digits keeps
  // backupOrder within range.
  const std::string_view n = name.substr(kTime + 1);
  // "-2" and up, as a decimal without leading zeros that fits.
  return name[kTime] == '-' && !n.empty() && n.size() <= 9 && allDigits(n) && n[0] != '0' &&
         n != "1";
}

// Deletes the oldest backups until `keep` are left, counting `made`, and returns the names that
// are really gone. Backups that could not be removed are missing from the result.
std::vector<std::string> pruneBackups(const std::filesystem::path& backups, size_t keep,
                                      std::string_view made) {
  std::vector<std::string> removed;
  const int fd = ::open(backups.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    logging::error("Failed to read {} for old backups: {}", backups.string(), std::strerror(errno));
    return removed;
  }
  std::vector<std::string> older;
  for (std::string& name : entries(fd)) {
    // Other files, and links that merely bear a backup's name, are passed over: they are neither
    // deleted nor counted towards `keep`.
    if (name != made && isBackupName(name) && isKind(fd, name, S_IFDIR))
      older.push_back(std::move(name));
  }
  // Newest first; the one just made is among those kept.
  std::sort(older.begin(), older.end(), [](const std::string& a, const std::string& b) {
    // Pairs compare by time first, then by number, so of one second "-10" comes before "-9", and
    // the plain name comes last.
    return backupOrder(a) > backupOrder(b);
  });
  // `made` is never in the list, so it takes one of the places. A `keep` of 0 therefore works like
  // 1.
  const size_t others = keep > 0 ? keep - 1 : 0;
  // Goes from the oldest towards the newest. With `keep` 3 and five older backups, `others` is 2
  // and the indexes 4, 3 and 2 go. Counting one above the index keeps the unsigned value from
  // wrapping at zero. A backup that fails to go is not made up for by deleting a newer one.
  for (size_t i = older.size(); i > others; --i) {
    if (removeBackup(fd, backups, older[i - 1])) removed.push_back(older[i - 1]);
  }
  ::close(fd);
  return removed;
}

// Rows end in CRLF, the last one included, and without votes the result is the header alone. The
// order of the fields here must match the header.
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
    // A time of 0 leaves the field empty instead of showing 1970; the comma still follows, so the
    // columns stay in line.
    if (v.SubmissionTime != 0) out += rfc3339::formatUtc(v.SubmissionTime);
    out += ',';
    out += rfc3339::formatUtc(v.VoteTimestamp);
    out += ',';
    out += voteWayWord(v.Way);
    out += "\r\n";
  }
  return out;
}

// The handler keeps a reference, so the room must outlive it. The votes are read anew for each
// request.
web::Handler serveVotesCsv(const Room& room) {
  return [&room](const web::Request&) {
    auto votes = allVotes(*room.DB);
    if (!votes) return answerFor(room.Slug, {Reason::VotesReadFailed, votes.error().message()});
    web::Response res = web::textResponse(200, "text/csv; charset=utf-8", votesCsv(*votes));
    res.set("Content-Disposition", fmt::format("attachment; filename=\"{}-votes.csv\"", room.Slug));
    return res;
  };
}

Result<Backup> backupVoteDatabases(const std::vector<const Room*>& rooms,
                                   const std::filesystem::path& dataDir, int64_t now) {
  const std::filesystem::path parent = dataDir / "backups";
  RETURN_IF_ERROR(makeBackupsDir(parent));
  Backup backup;
  const std::string name = backupName(now);
  // After the highest number of that second there, so that the newest
  // backup has the highest name even when older ones of the second are gone.
  uint64_t n = 1;
  // With the error code given, a directory that cannot be opened yields no entries. The number
  // then starts at 1 and the loop below still finds a free name.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(parent, ec)) {
    const std::string there = entry.path().filename().string();
    if (isBackupName(there) && backupOrder(there).first == name)
      n = std::max(n, backupOrder(there).second + 1);
  }
  // mkdir tests and claims the name in one step, so two processes cannot end up with the same
  // directory: the one that comes second gets EEXIST and tries the next number.
  for (;; ++n) {
    backup.Directory = parent / (n == 1 ? name : fmt::format("{}-{}", name, n));
    if (::mkdir(backup.Directory.c_str(), 0700) == 0) break;
    if (errno != EEXIST)
      return fail(
          fmt::format("failed to make {}: {}", backup.Directory.string(), std::strerror(errno)));
  }
  for (const Room* room : rooms) {
    // Copies keep the file name of their database, without its directory; removeBackup later knows
    // them by that name.
    std::string file = std::filesystem::path(room->DB->path()).filename().string();
    const std::string target = (backup.Directory / file).string();
    Status copied = room->DB->backupTo(target);
    if (!copied)
      return fail(fmt::format("failed to back up {}: {}", file, copied.error().message()));
    backup.Files.push_back(std::move(file));
  }
  return backup;
}

// Fills the record from the directory names, so the time of the last backup is known again after a
// restart. Without a backup, or with a name whose time does not parse, the record stays as it was.
void findLastBackup(const std::filesystem::path& dataDir, BackupRecord& record) {
  std::string newest;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dataDir / "backups", ec)) {
    std::string name = entry.path().filename().string();
    if (isBackupName(name) && entry.is_directory(ec) &&
        (newest.empty() || backupOrder(name) > backupOrder(newest)))
      newest = std::move(name);
  }
  if (newest.empty()) return;
  // YYYYMMDDTHHMMSSZ as YYYY-MM-DDTHH:MM:SSZ.
  const std::string text = fmt::format(
      "{}-{}-{}T{}:{}:{}Z", newest.substr(0, 4), newest.substr(4, 2), newest.substr(6, 2),
      newest.substr(9, 2), newest.substr(11, 2), newest.substr(13, 2));
  if (auto time = rfc3339::parse(text)) {
    record.LastSuccess = *time;
    record.LastSucceeded = true;
  }
}

web::Handler serveBackup(std::vector<const Room*> rooms, std::filesystem::path dataDir,
                         TimeSource now, BackupLimits limits, BackupRecord* record) {
  // A mutex can be neither copied nor moved, so it sits behind a shared pointer, and copies of the
  // handler still share one lock.
  auto running = std::make_shared<std::mutex>();
  // Notes the outcome of a backup tried, and the time of one that succeeded.
  auto noted = [record](bool succeeded, int64_t at) {
    if (record == nullptr) return;
    // A failure leaves the time of the last success in place, which is why the failing calls can
    // pass 0.
    if (succeeded) record->LastSuccess = at;
    record->LastSucceeded = succeeded;
  };
  return [rooms = std::move(rooms), dataDir = std::move(dataDir), now = std::move(now),
          limits = std::move(limits), running, noted](const web::Request&) {
    // A second request is turned away at once instead of waiting. The lock is held until the
    // answer is built, so pruning cannot overlap with another backup, and the refusal leaves the
    // record alone.
    std::unique_lock<std::mutex> only(*running, std::try_to_lock);
    if (!only.owns_lock())
      return web::plainError(409, "A backup is being made: try again when it is done");
    const std::filesystem::path parent = dataDir / "backups";
    // The directory has to exist before its free space can be asked for, and the first backup
    // finds none.
    Status ready = makeBackupsDir(parent);
    if (ready) {
      // The copies take about the databases' size; twice that stays free for
      // the votes to come.
      const uint64_t needed = databaseBytes(rooms);
      // With 100 bytes needed, 300 free is enough and 299 is refused, as 199 is below 200.
      // Comparing with `needed` first keeps the unsigned subtraction from wrapping.
      auto free = limits.FreeSpace(parent);
      if (!free) {
        ready = std::unexpected(free.error());
      } else if (*free < needed || *free - needed < 2 * needed) {
        const std::string why = fmt::format(
            "Not enough free space for a backup: {} bytes free in {}; the copies take {} bytes "
            "and must leave twice that free",
            *free, parent.string(), needed);
        logging::warning("Backup refused: {}", why);
        // Too little space counts as a failed backup in the record, though nothing was copied.
        noted(false, 0);
        return web::plainError(507, why);
      }
    }
    if (!ready) {
      logging::error("Backup failed: {}", ready.error().message());
      noted(false, 0);
      return web::plainError(500, fmt::format("Backup failed: {}", ready.error().message()));
    }
    // The clock is read once, so the directory's name and the recorded time agree.
    const int64_t at = now();
    auto backup = backupVoteDatabases(rooms, dataDir, at);
    if (!backup) {
      logging::error("Backup failed: {}", backup.error().message());
      noted(false, 0);
      return web::plainError(500, fmt::format("Backup failed: {}", backup.error().message()));
    }
    std::error_code ec;
    // Making the path absolute can fail when the working directory cannot be read; the answer then
    // shows the path as it was built.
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
    logging::info("Backed up {} vote databases into {}", backup->Files.size(), directory.string());
    // Noted before pruning, so trouble with an old backup does not turn this one into a failure.
    noted(true, at);
    // Old backups go only after the new one is complete, so a failed attempt never costs an
    // earlier copy.
    for (const std::string& old :
         pruneBackups(parent, limits.Keep, backup->Directory.filename().string())) {
      logging::info("Removed the old backup {}", (parent / old).string());
    }
    return web::jsonResponse(out.take() + "\n");
  };
}

namespace {

std::string seconds(std::chrono::steady_clock::duration d) {
  return fmt::format("{:.1f} s", std::chrono::duration<double>(d).count());
}

// Adds at most one line for a document: either that no good copy has come yet, which is reported
// whatever `stale` is, or that the last one is too old. A failed fetch alone is no problem while
// the good copy is fresh enough; it only explains the other two.
void feedProblem(std::vector<std::string>& why, std::string_view document,
                 const FetchRecord& record, std::chrono::steady_clock::duration stale) {
  const std::string failure = record.lastFailure();
  const std::string because = failure.empty() ? "" : fmt::format(" (last fetch: {})", failure);
  auto lastGood = record.lastGood();
  if (!lastGood) {
    why.push_back(fmt::format("{} document: no good copy yet{}", document, because));
    return;
  }
  // The steady clock is used so that setting the system time cannot make a copy look older or
  // newer.
  const auto age = std::chrono::steady_clock::now() - *lastGood;
  if (age >= stale) {
    why.push_back(fmt::format("{} document: the last good copy is {} old, {} or more{}", document,
                              seconds(age), seconds(stale), because));
  }
}

}  // namespace

// The checks do not depend on each other, so one room can report up to three problems. An empty
// list means that none was found.
std::vector<std::string> roomProblems(const Room& room, std::chrono::steady_clock::duration stale) {
  std::vector<std::string> why;
  if (Status written = room.DB->checkWritable(); !written)
    why.push_back("vote database: cannot be written: " + written.error().message());
  feedProblem(why, "subs", room.SubsFetch, stale);
  feedProblem(why, "users", room.UsersFetch, stale);
  return why;
}

web::Handler serveHealth(std::function<HealthRooms()> rooms,
                         std::chrono::steady_clock::duration stale) {
  return [rooms = std::move(rooms), stale](const web::Request&) {
    // The rooms are asked for on each request, so the answer follows the set as it is now. `now`
    // holds that set until the answer is built.
    const HealthRooms now = rooms();
    std::vector<ops::RoomHealth> health;
    // A room without problems is listed too, with an empty list.
    for (const auto& room : now.Rooms) health.push_back({room->Slug, roomProblems(*room, stale)});
    return ops::healthAnswer(health, now.Failed);
  };
}

}  // namespace ballotbox
