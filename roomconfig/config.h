// Room configuration files: the Config record, loading one file, and finding
// the files of the data directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace roomconfig {

// Writes one log line; the programs pass logging::line, tests capture.
using LogLine = std::function<void(std::string_view)>;

// When a room's counts are public (results).
enum class ResultsShown {
  Open,        // open: at all times
  AfterClose,  // after_close: once voting has closed
  Hidden,      // hidden: never (the operator still sees them)
};

// What a vote must prove (proof).
enum class ProofNeeded {
  Any,     // any: every way of voting, the display-name vote included
  Signed,  // signed: a Nostr signature or a Matrix session only
  Kept,    // kept: every way, but a display-name vote never replaces a signed one
};

// Whether a room's signed votes are guarded: its Matrix sessions act only for
// the one member of their display name, and its Nostr keys vote only through
// links made while signed in with Matrix (signed and kept).
bool guardsSignedVotes(std::optional<ProofNeeded> proof);

// One room's configuration, read from one YAML file.
struct Config {
  std::string RoomID;             // room_id
  int64_t VoteActivityHours = 0;  // vote_activity_hours
  std::string VoteHost;           // vote_host
  std::string VotePath;           // vote_path: when not empty, the room's slug
  std::string Homeserver;         // homeserver: the room's Matrix homeserver
  // The ballot server's optional vote settings; a room that sets none of them
  // votes without a title, a closing time or a limit on the ways to vote.
  std::optional<std::string> Title =
      std::nullopt;  // title: the page's heading; none when absent or empty
  std::optional<int64_t> VotingClosesAt =
      std::nullopt;  // voting_closes_at, in whole seconds since the epoch
  ResultsShown Results = ResultsShown::AfterClose;  // results
  bool ResultsSet = false;                          // the file sets results itself
  std::optional<ProofNeeded> Proof = std::nullopt;  // proof; none when absent (any)

  bool operator==(const Config&) const = default;
};

// The words of the settings, as the files and the JSON answers write them.
std::string_view resultsWord(ResultsShown results);  // "open", "after_close", "hidden"
std::string_view proofWord(ProofNeeded proof);       // "any", "signed", "kept"

// Which program reads the files. The ballot server reads every key and
// applies defaults; the feed server reads only room_id and vote_path and
// ignores every other key.
enum class Program { Roomfeed, Ballotbox };

inline constexpr int64_t kDefaultVoteActivityHours = 72;
inline constexpr std::string_view kDefaultVoteHost = "localhost";
inline constexpr std::string_view kDefaultHomeserver = "https://matrix.org";

// Reads the text of one configuration file: a YAML document whose top level
// is a mapping. Keys the record does not name are ignored; a null value
// counts as absent; an empty document gives an all-zero record. No defaults
// are applied. Fails with the cause alone when the text is not a YAML stream
// (a syntax error in any of its documents, a quoted scalar that the end of the
// text cuts off, bytes that are not UTF-8, a raw character outside YAML's
// printable set: NUL, a C0 control other than tab, line feed and carriage
// return, DEL, a C1 control other than next line, U+FFFE, U+FFFF), its top
// level is not a mapping, a key appears twice, or a read key's value cannot
// be read as its type (a word for vote_activity_hours, a sequence or mapping
// for a text). The ballot server's vote settings fail the same way on a value
// of the wrong form, naming the key and the value: a voting_closes_at that is
// not an RFC 3339 date-time with seconds and an offset, a results or proof
// that is none of its words.
Result<Config> parseConfig(std::string_view text, Program program);

// Reads one configuration file with parseConfig. For the ballot server a 0
// vote_activity_hours becomes 72, an empty vote_host "localhost" and an empty
// homeserver "https://matrix.org".
// Fails with "failed to read config file: <cause>" when the file cannot be
// read, and with "failed to parse config: <cause>" when parseConfig fails.
Result<Config> loadConfig(const std::filesystem::path& file, Program program);

// The names in `configsDir` that end in ".yaml", in byte order. A directory
// that is missing or cannot be listed gives none.
std::vector<std::string> configFileNames(const std::filesystem::path& configsDir);

// Loads the room files <configsDir>/*.yaml (exact suffix) sorted by name in
// byte order, skipping without a word each whose name contains "example":
// `loaded` gets each that loads, `failed` each that does not, after the line
// "Error loading config <path>: <error>" is logged.
void loadConfigFiles(const std::filesystem::path& configsDir, Program program,
                     const LogLine& logLine,
                     const std::function<void(const std::filesystem::path&, Config)>& loaded,
                     const std::function<void(const std::filesystem::path&, const Error&)>& failed);

// Loads every room configuration of the data directory, in order: the files
// <dataDir>/configs/*.yaml (exact suffix) sorted by name in byte order,
// skipping without a word each whose name contains "example". A file that
// fails is logged as "Error loading config <path>: <error>" and left out.
// When nothing loads that way, the one record of <dataDir>/config.yaml is
// the list, and its error is returned unchanged when it fails too. On success
// the list is never empty.
Result<std::vector<Config>> loadConfigs(const std::filesystem::path& dataDir, Program program,
                                        const LogLine& logLine);

}  // namespace roomconfig
