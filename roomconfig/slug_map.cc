// Reading room_slugs.json with Boost.JSON's event parser, so that every member
// is checked, repeated names included.
#include "roomconfig/slug_map.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>

#include <boost/json/basic_parser_impl.hpp>

namespace roomconfig {
namespace {

namespace json = boost::json;

// Accepts exactly one object of string members and fills the map. Any other
// event (a nested value, a number, null, a top-level non-object) stops the
// parse with an error.
struct SlugMapHandler {
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  SlugMap map;
  std::string key;
  std::string value;
  int depth = 0;

  static bool reject(json::error_code& ec) {
    ec = json::error::syntax;
    return false;
  }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_array_begin(json::error_code& ec) { return reject(ec); }
  bool on_array_end(std::size_t, json::error_code& ec) { return reject(ec); }
  bool on_object_begin(json::error_code& ec) {
    if (depth != 0) return reject(ec);
    depth = 1;
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    depth = 0;
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    value.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
    if (depth != 1) return reject(ec);
    value.append(s.data(), s.size());
    map.insert_or_assign(std::move(key), std::move(value));
    key.clear();
    value.clear();
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    key.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    key.append(s.data(), s.size());
    return true;
  }
  bool on_number_part(json::string_view, json::error_code& ec) { return reject(ec); }
  bool on_int64(std::int64_t, json::string_view, json::error_code& ec) { return reject(ec); }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code& ec) { return reject(ec); }
  bool on_double(double, json::string_view, json::error_code& ec) { return reject(ec); }
  bool on_bool(bool, json::error_code& ec) { return reject(ec); }
  bool on_null(json::error_code& ec) { return reject(ec); }
  bool on_comment_part(json::string_view, json::error_code& ec) { return reject(ec); }
  bool on_comment(json::string_view, json::error_code& ec) { return reject(ec); }
};

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::optional<SlugMap> loadRoomSlugs(const std::filesystem::path& dataDir) {
  std::ifstream in(dataDir / "room_slugs.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  const std::string text = std::move(buffer).str();

  json::basic_parser<SlugMapHandler> parser(json::parse_options{});
  json::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec || !parser.done()) return std::nullopt;
  for (std::size_t i = used; i < text.size(); ++i) {
    if (!isJSONSpace(text[i])) return std::nullopt;
  }
  return std::move(parser.handler().map);
}

}  // namespace roomconfig
