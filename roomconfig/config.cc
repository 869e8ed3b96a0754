// Reading room configuration files, and their discovery. yaml-cpp builds the
// record; libyaml, which holds to the YAML grammar and character set, checks
// that the whole text is a YAML stream, because yaml-cpp takes some text that
// is not (a quoted scalar cut off by the end of the file, raw control
// characters, bytes that are not UTF-8) and reads a value from it.
#include "roomconfig/config.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <set>

#include <fmt/format.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>
#include <yaml.h>

#include "common/file.h"
#include "common/rfc3339.h"

namespace roomconfig {
namespace {

namespace fs = std::filesystem;

std::string_view kindName(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Scalar:
      return "a scalar";
    case YAML::NodeType::Sequence:
      return "a sequence";
    case YAML::NodeType::Map:
      return "a mapping";
    default:
      return "not a value";
  }
}

// The error of a vote setting whose value has the wrong form.
std::unexpected<Error> badSetting(std::string_view key, const std::string& value,
                                  std::string_view expected) {
  std::string quoted;
  for (char c : value) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return fail(fmt::format("{}: \"{}\" is not {}", key, quoted, expected));
}

// Reads the ballot server's vote settings, which take words and times that
// yaml-cpp reads as texts. Returns whether `name` was one of them.
Result<bool> readVoteSetting(const std::string& name, const YAML::Node& value, Config& config) {
  if (name == "title") {
    std::string title = value.as<std::string>();
    if (!title.empty())
      config.Title = std::move(title);
    else
      config.Title.reset();
  } else if (name == "voting_closes_at") {
    const std::string text = value.as<std::string>();
    const auto closes = rfc3339::parse(text);
    if (!closes) return badSetting(name, text, "an RFC 3339 time with seconds and an offset");
    config.VotingClosesAt = *closes;
  } else if (name == "results") {
    const std::string word = value.as<std::string>();
    config.ResultsSet = true;
    if (word == "open")
      config.Results = ResultsShown::Open;
    else if (word == "after_close")
      config.Results = ResultsShown::AfterClose;
    else if (word == "hidden")
      config.Results = ResultsShown::Hidden;
    else
      return badSetting(name, word, "one of open, after_close, hidden");
  } else if (name == "proof") {
    const std::string word = value.as<std::string>();
    if (word == "any")
      config.Proof = ProofNeeded::Any;
    else if (word == "signed")
      config.Proof = ProofNeeded::Signed;
    else if (word == "kept")
      config.Proof = ProofNeeded::Kept;
    else
      return badSetting(name, word, "one of any, signed, kept");
  } else {
    return false;
  }
  return true;
}

// Fills the record from the top-level mapping. yaml-cpp's conversions throw
// YAML::Exception on a value of the wrong type; the caller catches it.
Status readFields(const YAML::Node& root, Program program, Config& config) {
  std::set<std::string> seen;
  for (auto it = root.begin(); it != root.end(); ++it) {
    // Copies: the iterator hands out a temporary pair of node handles.
    const YAML::Node key = it->first;
    const YAML::Node value = it->second;
    if (!key.IsScalar()) continue;
    const std::string& name = key.Scalar();
    // yaml-cpp accepts a repeated key without a word; a YAML mapping may not
    // hold one, and picking either value silently would hide the mistake.
    if (!seen.insert(name).second) {
      return fail(fmt::format("line {}, column {}: mapping key \"{}\" already defined",
                              key.Mark().line + 1, key.Mark().column + 1, name));
    }
    if (value.IsNull()) continue;
    if (name == "room_id") {
      config.RoomID = value.as<std::string>();
    } else if (name == "vote_path") {
      config.VotePath = value.as<std::string>();
    } else if (program == Program::Roomfeed) {
      continue;  // the feed server reads no other key
    } else if (name == "vote_activity_hours") {
      config.VoteActivityHours = value.as<int64_t>();
    } else if (name == "vote_host") {
      config.VoteHost = value.as<std::string>();
    } else if (name == "homeserver") {
      config.Homeserver = value.as<std::string>();
    } else if (auto setting = readVoteSetting(name, value, config); !setting) {
      return std::unexpected(setting.error());
    }
  }
  return {};
}

// "line <l>, column <c>" of the byte at `offset`, both counted from 1, the
// column in bytes.
std::string placeOfByte(std::string_view text, size_t offset) {
  const std::string_view before = text.substr(0, offset);
  const size_t lineStart = before.rfind('\n');
  const size_t column = lineStart == std::string_view::npos ? offset + 1 : offset - lineStart;
  const auto line = std::count(before.begin(), before.end(), '\n') + 1;
  return fmt::format("line {}, column {}", line, column);
}

// libyaml's error as "line <l>, column <c>: <problem> <context>". A reader
// error (bad UTF-8, a control character) has a byte offset instead of a mark.
std::string describeLibyamlError(const yaml_parser_t& parser, std::string_view text) {
  const std::string problem = parser.problem != nullptr ? parser.problem : "unknown error";
  if (parser.error == YAML_READER_ERROR) {
    std::string message = placeOfByte(text, std::min(parser.problem_offset, text.size()));
    message += ": " + problem;
    if (parser.problem_value != -1) message += fmt::format(" (#x{:02X})", parser.problem_value);
    return message;
  }
  std::string message = fmt::format("line {}, column {}: {}", parser.problem_mark.line + 1,
                                    parser.problem_mark.column + 1, problem);
  if (parser.context != nullptr) message += fmt::format(" {}", parser.context);
  return message;
}

// Runs libyaml's parser over the whole stream and keeps no value; fails with
// its first error. Every document is checked, not only the first one that
// yaml-cpp reads.
Status checkYamlStream(std::string_view text) {
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return fail("libyaml: out of memory");
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  Status status;
  for (bool end = false; !end;) {
    yaml_event_t event;
    if (!yaml_parser_parse(&parser, &event)) {
      status = fail(describeLibyamlError(parser, text));
      break;
    }
    end = event.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&event);
  }
  yaml_parser_delete(&parser);
  return status;
}

}  // namespace

std::string_view resultsWord(ResultsShown results) {
  switch (results) {
    case ResultsShown::Open:
      return "open";
    case ResultsShown::Hidden:
      return "hidden";
    case ResultsShown::AfterClose:
      break;
  }
  return "after_close";
}

std::string_view proofWord(ProofNeeded proof) {
  switch (proof) {
    case ProofNeeded::Signed:
      return "signed";
    case ProofNeeded::Kept:
      return "kept";
    case ProofNeeded::Any:
      break;
  }
  return "any";
}

bool guardsSignedVotes(std::optional<ProofNeeded> proof) {
  return proof == ProofNeeded::Signed || proof == ProofNeeded::Kept;
}

Result<Config> parseConfig(std::string_view text, Program program) {
  // A YAML stream may not hold NUL, and yaml-cpp turns one inside a plain
  // scalar into other bytes instead of failing.
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos)
    return fail(placeOfByte(text, nul) + ": NUL character is not allowed");
  Config config;
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    // After yaml-cpp, so that its errors, which name the place, keep their
    // text; libyaml only sees streams that yaml-cpp took.
    RETURN_IF_ERROR(checkYamlStream(text));
    if (root.IsMap()) {
      if (auto read = readFields(root, program, config); !read)
        return std::unexpected(read.error());
    } else if (!root.IsNull()) {
      return fail(fmt::format("the top level is {}, not a mapping", kindName(root)));
    }
  } catch (const YAML::DeepRecursion& e) {  // its own text says only "bad file"
    return fail(fmt::format("yaml-cpp: error at line {}, column {}: nesting is too deep",
                            e.mark.line + 1, e.mark.column + 1));
  } catch (const std::exception& e) {  // YAML::Exception and anything else yaml-cpp throws
    return fail(e.what());
  }
  return config;
}

namespace {

void applyDefaults(Config& config) {
  if (config.VoteActivityHours == 0) config.VoteActivityHours = kDefaultVoteActivityHours;
  if (config.VoteHost.empty()) config.VoteHost = kDefaultVoteHost;
  if (config.Homeserver.empty()) config.Homeserver = kDefaultHomeserver;
}

}  // namespace

std::vector<std::string> configFileNames(const fs::path& configsDir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(configsDir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.ends_with(".yaml")) names.push_back(std::move(name));
  }
  // std::string compares as unsigned bytes, which is byte order.
  std::sort(names.begin(), names.end());
  return names;
}

Result<Config> loadConfig(const fs::path& file, Program program) {
  auto text = files::readWholeFile(file);
  if (!text) return fail(text.error(), "failed to read config file");
  auto config = parseConfig(*text, program);
  if (!config) return fail(config.error(), "failed to parse config");
  if (program == Program::Ballotbox) applyDefaults(*config);
  return config;
}

void loadConfigFiles(const fs::path& configsDir, Program program, const LogLine& logLine,
                     const std::function<void(const fs::path&, Config)>& loaded,
                     const std::function<void(const fs::path&, const Error&)>& failed) {
  for (const std::string& name : configFileNames(configsDir)) {
    if (name.find("example") != std::string::npos) continue;
    const fs::path file = configsDir / name;
    auto config = loadConfig(file, program);
    if (!config) {
      logLine(fmt::format("Error loading config {}: {}", file.string(), config.error().message()));
      failed(file, config.error());
      continue;
    }
    loaded(file, std::move(*config));
  }
}

Result<std::vector<Config>> loadConfigs(const fs::path& dataDir, Program program,
                                        const LogLine& logLine) {
  std::vector<Config> configs;
  loadConfigFiles(
      dataDir / "configs", program, logLine,
      [&configs](const fs::path&, Config config) { configs.push_back(std::move(config)); },
      [](const fs::path&, const Error&) {});
  if (!configs.empty()) return configs;

  ASSIGN_OR_RETURN(auto fallback, loadConfig(dataDir / "config.yaml", program));
  configs.push_back(std::move(fallback));
  return configs;
}

}  // namespace roomconfig
