// The command line of both programs: --help, --version, --check and the
// settings a program names; and the pieces of the check's report.
#include "common/command_line.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"

namespace cli {

namespace {

// The number of a setting, or nothing when it is not a plain decimal in range.
std::optional<unsigned long> countOf(std::string_view text, const CountSetting& setting) {
  // Nine digits at most keep the value to 999999999, which fits even a 32-bit unsigned long, so
  // the loop cannot overflow. Leading zeros count towards the nine.
  if (text.empty() || text.size() > 9) return std::nullopt;
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // "42" gives 0 * 10 + 4 = 4, then 4 * 10 + 2 = 42.
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (value < setting.min || value > setting.max) return std::nullopt;
  return value;
}

// The setting that argv[i] names, as "--name V" or "--name=V", with the
// text of its value (none when it is missing); i moves past a value that
// stands apart. None when argv[i] names no setting.
template <class Setting>
const Setting* settingAt(int argc, char** argv, int& i, std::span<const Setting> settings,
                         std::optional<std::string_view>& text) {
  const std::string_view arg = argv[i];
  for (const Setting& setting : settings) {
    if (arg == setting.name) {
      // The next argument is taken whatever it looks like, so "--help" right after a setting's
      // name is its value. As the last argument, the name leaves text unset, which the caller
      // refuses.
      if (i + 1 < argc) text = argv[++i];
      return &setting;
    }
    // The size test must come before the index. Requiring '=' keeps a longer word that merely
    // begins with the name from matching; "--name=" yields an empty text, not a missing one.
    if (arg.starts_with(setting.name) && arg.size() > setting.name.size() &&
        arg[setting.name.size()] == '=') {
      text = arg.substr(setting.name.size() + 1);
      return &setting;
    }
  }
  return nullptr;
}

}  // namespace

bool isIpAddress(std::string_view text) {
  // INET6_ADDRSTRLEN counts the closing NUL, hence >= rather than >.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
  // inet_pton needs a NUL-terminated string, which a string_view does not promise.
  const std::string copy(text);
  unsigned char bytes[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, copy.c_str(), bytes) == 1 ||
         ::inet_pton(AF_INET6, copy.c_str(), bytes) == 1;
}

// Works in two passes: the loop checks every argument and collects the settings, then the leftover
// words decide the outcome. A bad setting value therefore ends with 2 even beside --help.
std::optional<int> handleArguments(int argc, char** argv, const About& about,
                                   std::span<const CountSetting> settings,
                                   std::span<const TextSetting> texts) {
  if (argc <= 1) return std::nullopt;
  std::string usage = "usage: " + std::string(about.program);
  for (const CountSetting& setting : settings) usage += " [" + std::string(setting.name) + " N]";
  for (const TextSetting& setting : texts)
    usage += " [" + std::string(setting.name) + " " + std::string(setting.placeholder) + "]";
  usage += about.check != nullptr ? " [--help | --version | --check]\n" : " [--help | --version]\n";
  const auto refuse = [&](std::string_view name, std::string_view what) {
    std::fprintf(stderr, "%.*s: %.*s takes %.*s\n", static_cast<int>(about.program.size()),
                 about.program.data(), static_cast<int>(name.size()), name.data(),
                 static_cast<int>(what.size()), what.data());
    std::fputs(usage.c_str(), stderr);
    return 2;
  };
  // The settings first, wherever they stand; what is left is one of the
  // words below, or nothing.
  std::vector<std::string_view> rest;
  // Values wait here, and *value is written only once the whole command line is accepted, so a
  // refusal leaves the caller's variables untouched.
  std::vector<std::pair<const CountSetting*, unsigned long>> found;
  std::vector<std::pair<const TextSetting*, std::string_view>> foundTexts;
  for (int i = 1; i < argc; ++i) {
    std::optional<std::string_view> text;
    if (const CountSetting* named = settingAt(argc, argv, i, settings, text)) {
      // A missing value and a malformed one both become nullopt and get the same refusal.
      std::optional<unsigned long> value = text ? countOf(*text, *named) : std::nullopt;
      if (!value)
        return refuse(named->name,
                      fmt::format("a whole number from {} to {}", named->min, named->max));
      found.emplace_back(named, *value);
    } else if (const TextSetting* textNamed = settingAt(argc, argv, i, texts, text)) {
      // valid is called without a null test, so each TextSetting must supply it.
      if (!text || !textNamed->valid(*text)) return refuse(textNamed->name, textNamed->what);
      foundTexts.emplace_back(textNamed, *text);
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (rest.empty()) {
    // Stored in command-line order, so a repeated setting ends with its last value.
    for (const auto& [setting, value] : found) *setting->value = value;
    for (const auto& [setting, value] : foundTexts) *setting->value = std::string(value);
    return std::nullopt;
  }
  const std::string_view arg = rest[0];
  // The word must stand alone: "--help --version" falls through to the usage line and 2.
  if (rest.size() == 1 && arg == "--help") {
    std::fputs(usage.c_str(), stdout);
    std::fwrite(about.description.data(), 1, about.description.size(), stdout);
    return 0;
  }
  if (rest.size() == 1 && arg == "--version") {
    std::printf("%.*s %.*s\n", static_cast<int>(about.program.size()), about.program.data(),
                static_cast<int>(about.version.size()), about.version.data());
    return 0;
  }
  if (rest.size() == 1 && arg == "--check" && about.check != nullptr) {
    int status = about.check();
    std::fflush(stdout);
    return status;
  }
  std::fputs(usage.c_str(), stderr);
  return 2;
}

// Each step runs only if the one before held, so fields not reached stay false; a directory has
// Present set and nothing else.
FileState fileState(const std::filesystem::path& file) {
  FileState state;
  std::error_code ec;
  // status follows links, and the error_code form reports a failed lookup without throwing; such a
  // path counts as not present.
  auto status = std::filesystem::status(file, ec);
  if (ec || !std::filesystem::exists(status)) return state;
  state.Present = true;
  state.Regular = std::filesystem::is_regular_file(status);
  if (!state.Regular) return state;
  state.Readable = ::access(file.c_str(), R_OK) == 0;
  state.Writable = ::access(file.c_str(), W_OK) == 0;
  if (state.Readable) {
    // SQLite takes an empty file for a new database.
    constexpr std::string_view kHeader("SQLite format 3\0", 16);
    std::ifstream in(file, std::ios::binary);
    // The header is 16 bytes with its closing NUL, hence the explicit length above. A 5-byte file
    // leaves 11 NULs at the end of head and fails the comparison.
    std::string head(kHeader.size(), '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    state.SQLite = (in.gcount() == 0) || head == kHeader;
  }
  return state;
}

std::string describe(const FileState& state) {
  if (!state.Present) return "missing";
  if (!state.Regular) return "present, not a regular file";
  std::string text = "present";
  text += state.Readable ? ", readable" : ", not readable";
  text += state.Writable ? ", writable" : ", not writable";
  // SQLite is also false for a file that was never read, so Readable has to be tested first.
  if (state.Readable && !state.SQLite) text += ", not a SQLite database";
  return text;
}

bool directoryWritable(const std::filesystem::path& dir) {
  // Making a directory entry takes search permission as well as write permission.
  return ::access(dir.c_str(), W_OK | X_OK) == 0;
}

CheckReport::CheckReport(const std::filesystem::path& dataDir) {
  std::error_code ec;
  // weakly_canonical resolves links and accepts a path whose last parts do not exist. If it fails,
  // the path is only made absolute.
  auto absolute = std::filesystem::weakly_canonical(dataDir, ec);
  if (ec) absolute = std::filesystem::absolute(dataDir);
  const uid_t uid = ::geteuid();
  const passwd* user = ::getpwuid(uid);
  // getpwuid gives null for a user id without an account entry; the report then shows the number,
  // as in "uid 1001".
  std::string name = user != nullptr ? user->pw_name : "uid " + std::to_string(uid);
  line("Data directory " + absolute.string() + ", checked as user " + name);
  if (uid == 0) {
    line(
        "(root may read and write every file: run the check as the service user to see its "
        "permissions)");
  }
}

void CheckReport::line(std::string_view text) {
  // Room ids and file names come from outside: escaped as in the log.
  const std::string escaped = logging::escapeControls(text);
  std::fwrite(escaped.data(), 1, escaped.size(), stdout);
  // The newline is written apart from the escaped text, so it is not escaped itself.
  std::fputc('\n', stdout);
}

// The count kept here decides the status in finish, so every problem must be reported before that
// call. indent must not be negative: the cast to size_t would turn it into a huge length.
void CheckReport::problem(std::string_view text, int indent) {
  ++problems_;
  line(std::string(static_cast<size_t>(indent), ' ') + "problem: " + std::string(text));
}

// rooms is only printed; the status depends on problems alone, so zero rooms without a problem
// still returns 0.
int CheckReport::finish(size_t rooms) {
  line("Rooms that would start: " + std::to_string(rooms) +
       ". Problems: " + std::to_string(problems_) + ".");
  return problems_ == 0 ? 0 : 1;
}

}  // namespace cli
