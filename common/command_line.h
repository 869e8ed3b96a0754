// The command line of both programs. Little is configured there (ballotbox's
// --keep-backups): --help and --version describe the program, and --check
// reads the configuration as start-up would, reports on it and ends.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace cli {

// What a program says of itself for --help and --version, and how it checks
// its configuration.
struct About {
  std::string_view program;      // "roomfeed"
  std::string_view version;      // "1.0.0"
  std::string_view description;  // lines printed after the usage line, each ending in "\n"
  // Runs the configuration check for --check and returns the exit status;
  // null: --check is refused like any other argument.
  int (*check)() = nullptr;
};

// A setting that a program takes on the command line: `name` followed by a
// whole number from `min` to `max`, as "--name N" or "--name=N", stored in
// `*value`; given twice, the last counts.
struct CountSetting {
  std::string_view name;  // "--keep-backups"
  unsigned long min = 0;
  unsigned long max = 0;
  unsigned long* value = nullptr;
};

// A setting that takes a text: `name` followed by a value that `valid`
// accepts, as "--name VALUE" or "--name=VALUE", stored in `*value`; given
// twice, the last counts. `placeholder` names the value in the usage line
// ("ADDRESS") and `what` says what it must be ("an IP address").
struct TextSetting {
  std::string_view name;         // "--listen"
  std::string_view placeholder;  // "ADDRESS"
  std::string_view what;         // "an IP address, such as 127.0.0.1 or ::1"
  bool (*valid)(std::string_view) = nullptr;
  std::string* value = nullptr;
};

// Whether `text` is an IPv4 address in dotted form or an IPv6 address
// (without brackets), as a listen address is written.
bool isIpAddress(std::string_view text);

// Returns the exit status when the arguments end the program before it
// serves: 0 after --help (usage and description on standard output) or
// --version ("<program> <version>"), the check's status after --check, 2 for
// anything else (the usage line on standard error, after a line naming the
// setting whose value is wrong). Returns nothing when there are no
// arguments but the settings, which are stored then. The usage line is
// "usage: <program> [<setting> N]... [<setting> VALUE]... [--help | --version
// | --check]" (without "| --check" for a program that has no check).
std::optional<int> handleArguments(int argc, char** argv, const About& about,
                                   std::span<const CountSetting> settings = {},
                                   std::span<const TextSetting> texts = {});

// What the check finds of one file that a program opens, as seen by the
// user the check runs as (access(2), so root can read and write anything).
struct FileState {
  bool Present = false;   // something is there (a dangling link is not)
  bool Regular = false;   // a regular file, after links
  bool Readable = false;  // open for reading would be allowed
  bool Writable = false;  // open for writing would be allowed
  bool SQLite = false;    // empty, or begins with SQLite's file header
};
FileState fileState(const std::filesystem::path& file);

// "missing"; "a directory, not a file"; or "present, readable, writable",
// with "not" before what is refused and ", not a SQLite database" when the
// file was read and is not one.
std::string describe(const FileState& state);

// Whether this user may make files in `dir` (write and search permission).
bool directoryWritable(const std::filesystem::path& dir);

// The check's output on standard output: plain lines, problems ("problem: "
// and the words), and a closing line with the counts.
class CheckReport {
 public:
  // Opens with "Data directory <absolute path>, checked as user <name>", and a
  // line saying that root's permissions are not the service user's when the
  // check runs as root.
  explicit CheckReport(const std::filesystem::path& dataDir);

  void line(std::string_view text);
  // `indent` spaces, then "problem: " and `text`.
  void problem(std::string_view text, int indent = 0);
  // Writes "Rooms that would start: <rooms>. Problems: <count>." and returns
  // the exit status: 0 when there was no problem, 1 otherwise.
  int finish(size_t rooms);

 private:
  size_t problems_ = 0;
};

}  // namespace cli
