// The common answers and the request target helpers.
#include "http/message.h"

#include <unistd.h>

#include <array>
#include <ctime>

#include <fmt/format.h>

#include "common/ascii.h"

namespace web {

namespace bhttp = boost::beast::http;

namespace {

// Builds the common answers, splits and rebuilds request targets, and converts HTTP dates both
// ways. parseTarget decodes a path and escapePath encodes one, which locationOf uses to form a
// Location. parseHttpDate tries three layouts in turn, each with a fresh DateReader over the whole
// text, and toUnix checks the ranges of the fields read. kDays and kMonths serve both reading and
// writing; their order must match tm_wday and tm_mon, which count from 0.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "%", "?" and "#" are not in the set, so a decoded path holding them cannot start an escape, a
// query or a fragment once it is written back.
bool keptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// Quotes are escaped too, because redirect puts the text inside a double-quoted href.
std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A small cursor over a date text; every reader fails on the first mismatch.
struct DateReader {
  std::string_view text;
  bool ok = true;

  bool literal(std::string_view s) {
    // substr shortens its result when the text is too short, so a truncated date simply fails the
    // comparison.
    if (ok && text.substr(0, s.size()) == s) {
      text.remove_prefix(s.size());
      return true;
    }
    ok = false;
    return false;
  }
  template <size_t N>
  int oneOf(const std::array<std::string_view, N>& names) {
    for (size_t i = 0; i < N && ok; ++i) {
      if (text.substr(0, names[i].size()) == names[i]) {
        text.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    }
    // Also reached when an earlier reader failed. The -1 may land in a tm field, but parseHttpDate
    // uses the fields only if ok is still true.
    ok = false;
    return -1;
  }
  // Exactly `digits` decimal digits; with a leading space allowed in place of
  // the first digit when `spacePadded` (asctime's day of the month).
  int number(int digits, bool spacePadded = false) {
    int value = 0;
    for (int i = 0; i < digits && ok; ++i) {
      // The space counts as one of the digits and adds nothing to the value: " 6" gives 6.
      if (i == 0 && spacePadded && !text.empty() && text[0] == ' ') {
        text.remove_prefix(1);
        continue;
      }
      if (text.empty() || text[0] < '0' || text[0] > '9') {
        ok = false;
        break;
      }
      value = value * 10 + (text[0] - '0');
      text.remove_prefix(1);
    }
    return value;
  }
  void clock(std::tm& tm) {
    tm.tm_hour = number(2);
    literal(":");
    tm.tm_min = number(2);
    literal(":");
    tm.tm_sec = number(2);
  }
};

std::optional<int64_t> toUnix(std::tm tm) {
  // No lower bound is needed for the clock, as number() never returns a negative. Second 60 is let
  // through for leap seconds.
  if (tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) {
    return std::nullopt;
  }
  // timegm reads the fields as UTC and writes them back normalized, so the year test must come
  // after it: 31 Dec 9999 23:59:60 becomes year 10000 and is refused.
  const auto seconds = static_cast<int64_t>(timegm(&tm));
  // A leap second or a day past the month's end carries into the next day; a
  // date carried past 9999 could not be written back in four digits.
  if (tm.tm_year + 1900 > 9999) return std::nullopt;
  return seconds;
}

}  // namespace

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

int64_t FilePart::size() const {
  int64_t total = 0;
  for (const Piece& piece : pieces)
    total += piece.length + static_cast<int64_t>(piece.after.size());
  return total;
}

std::optional<Response> unreadBody(const Request& req) {
  if (!req.bodyError) return std::nullopt;
  return plainError(400, "Failed to read request");
}

Response plainError(unsigned status, std::string_view message) {
  // Beast writes the HTTP version as major times ten plus minor, so 11 is HTTP/1.1.
  Response res{static_cast<bhttp::status>(status), 11};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body().reserve(message.size() + 1);
  res.body().append(message);
  res.body() += '\n';
  return res;
}

Response textResponse(unsigned status, std::string_view contentType, std::string body) {
  Response res{static_cast<bhttp::status>(status), 11};
  res.set(bhttp::field::content_type, contentType);
  res.body() = std::move(body);
  return res;
}

Response jsonResponse(std::string body) {
  return textResponse(200, "application/json", std::move(body));
}

Response jsonResponse(std::shared_ptr<const std::string> document) {
  Response res{bhttp::status::ok, 11};
  res.set(bhttp::field::content_type, "application/json");
  // The string body stays empty; the document travels in shared, and this answer keeps it alive.
  res.shared = std::move(document);
  return res;
}

Response redirect(unsigned status, std::string location) {
  Response res{static_cast<bhttp::status>(status), 11};
  res.set(bhttp::field::content_type, "text/html; charset=utf-8");
  // The body must be formatted before the location is moved into the header below.
  res.body() = fmt::format("<a href=\"{}\">{}</a>.\n\n", htmlEscape(location),
                           bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
  res.set(bhttp::field::location, std::move(location));
  return res;
}

Result<Target> parseTarget(std::string_view target) {
  std::string_view rest = target;
  if (rest.empty() || rest[0] != '/') {
    // The absolute form ("http://host/path"): the path starts after the authority.
    size_t schemeEnd = rest.find("://");
    std::string_view scheme = rest.substr(0, schemeEnd);
    // The length test lets the loop compare by index with "https": a scheme of four characters is
    // matched against "http" only, and the index stays inside the literal.
    bool http = schemeEnd != std::string_view::npos && (scheme.size() == 4 || scheme.size() == 5);
    for (size_t i = 0; http && i < scheme.size(); ++i) {
      char c = static_cast<char>(scheme[i] | 0x20);
      http = c == "https"[i];
    }
    if (!http) return fail("malformed request target");
    rest.remove_prefix(schemeEnd + 3);
    size_t pathStart = rest.find_first_of("/?");
    rest = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
  }
  Target result;
  // The query is split off before decoding, so an escaped "%3F" becomes a "?" within the path and
  // does not begin a query.
  size_t queryStart = rest.find('?');
  if (queryStart != std::string_view::npos) {
    result.rawQuery = std::string(rest.substr(queryStart + 1));
    rest = rest.substr(0, queryStart);
  }
  result.path.reserve(rest.size());
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      result.path += rest[i];
      continue;
    }
    // Both digits must lie inside the path, so "/a%4" fails here without reading past the end. For
    // "%2F" the digits are 2 and 15, giving 2 * 16 + 15 = 47, a "/".
    int high = i + 2 < rest.size() ? ascii::hexDigit(rest[i + 1]) : -1;
    int low = i + 2 < rest.size() ? ascii::hexDigit(rest[i + 2]) : -1;
    if (high < 0 || low < 0) return fail("malformed percent escape in request target");
    result.path += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return result;
}

std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    // char may be signed; the shift below needs a value from 0 to 255 to index kHex. Byte 195
    // gives 12 and 3, written "%C3".
    auto byte = static_cast<unsigned char>(c);
    if (keptInPath(byte)) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

std::string locationOf(std::string_view path, std::string_view rawQuery) {
  std::string location = escapePath(path);
  if (!rawQuery.empty()) {
    location += '?';
    // The query is appended unescaped because it is still in its encoded form; escaping it again
    // would turn each "%" into "%25".
    location += rawQuery;
  }
  return location;
}

std::string httpDate(int64_t unixSeconds) {
  auto seconds = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT",
                     kDays[static_cast<size_t>(tm.tm_wday)], tm.tm_mday,
                     kMonths[static_cast<size_t>(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::optional<int64_t> parseHttpDate(std::string_view text) {
  // The three attempts share tm. What a failed one leaves behind does no harm, as each layout sets
  // the day, month, year and clock itself.
  std::tm tm{};
  {  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    DateReader r{text};
    r.oneOf(kDays);
    r.literal(", ");
    tm.tm_mday = r.number(2);
    r.literal(" ");
    tm.tm_mon = r.oneOf(kMonths);
    r.literal(" ");
    tm.tm_year = r.number(4) - 1900;
    r.literal(" ");
    r.clock(tm);
    r.literal(" GMT");
    // The readers are not checked one by one, since ok stays false after a mismatch. Text left
    // over also rejects the layout.
    if (r.ok && r.text.empty()) return toUnix(tm);
  }
  {  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    DateReader r{text};
    r.oneOf(kLongDays);
    r.literal(", ");
    tm.tm_mday = r.number(2);
    r.literal("-");
    tm.tm_mon = r.oneOf(kMonths);
    r.literal("-");
    int year = r.number(2);
    // Two-digit years from 69 count as 19xx and lower ones as 20xx: 94 stays 94 (1994), while 68
    // becomes 168 (2068), as tm_year counts from 1900.
    tm.tm_year = year < 69 ? year + 100 : year;
    r.literal(" ");
    r.clock(tm);
    r.literal(" GMT");
    if (r.ok && r.text.empty()) return toUnix(tm);
  }
  {  // asctime: "Sun Nov  6 08:49:37 1994"
    DateReader r{text};
    r.oneOf(kDays);
    r.literal(" ");
    tm.tm_mon = r.oneOf(kMonths);
    r.literal(" ");
    // asctime pads a one-digit day with a space, which only this layout allows.
    tm.tm_mday = r.number(2, true);
    r.literal(" ");
    r.clock(tm);
    r.literal(" ");
    tm.tm_year = r.number(4) - 1900;
    if (r.ok && r.text.empty()) return toUnix(tm);
  }
  return std::nullopt;
}

}  // namespace web
