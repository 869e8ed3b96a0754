// The command line of both programs: --help, --version, and nothing else.
#include "common/command_line.h"

#include <cstdio>
#include <string>

namespace cli {

// Lets a program finish before it serves; with no arguments it returns before argv[1] is read. The
// option must stand alone, so "--help extra" falls through to the usage line on standard error and
// status 2.
std::optional<int> handleArguments(int argc, char** argv, const About& about) {
  if (argc <= 1) return std::nullopt;
  const std::string usage = "usage: " + std::string(about.program) + " [--help | --version]\n";
  const std::string_view arg = argv[1];
  if (argc == 2 && arg == "--help") {
    std::fputs(usage.c_str(), stdout);
    std::fwrite(about.description.data(), 1, about.description.size(), stdout);
    return 0;
  }
  if (argc == 2 && arg == "--version") {
    // A string_view need not end in a NUL, so the length goes along as the precision.
    std::printf("%.*s %.*s\n", static_cast<int>(about.program.size()), about.program.data(),
                static_cast<int>(about.version.size()), about.version.data());
    return 0;
  }
  std::fputs(usage.c_str(), stderr);
  return 2;
}

}  // namespace cli
