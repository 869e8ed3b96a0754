// The command line of both programs. Nothing is configured there, so only
// --help and --version are understood.
#pragma once

#include <optional>
#include <string_view>

namespace cli {

// What a program says of itself for --help and --version.
struct About {
  std::string_view program;      // "roomfeed"
  std::string_view version;      // "1.0.0"
  std::string_view description;  // lines printed after the usage line, each ending in "\n"
};

// Returns the exit status when the arguments end the program before it
// serves: 0 after --help (usage and description on standard output) or
// --version ("<program> <version>"), 2 for anything else (the usage line on
// standard error). Returns nothing when there are no arguments.
std::optional<int> handleArguments(int argc, char** argv, const About& about);

}  // namespace cli
