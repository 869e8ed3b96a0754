// The proxy's path prefix and the redirects that carry it.
#include "http/forwarded_prefix.h"

#include <iterator>
#include <string>

namespace web {

namespace {

// Accepts a path prefix from a request header only when its characters and segments pass a strict
// check, then puts it before the Location of a redirect. carryForwardedPrefix skips answers
// outside 3xx, gets the prefix from forwardedPrefix, which tests it with isPlainPathPrefix, and
// hands it to prefixLocation. The prefix is a view into the request's header, so the request must
// outlive its use.
bool unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

bool isPlainPathPrefix(std::string_view value) {
  if (value.empty() || value[0] != '/') return false;
  std::string_view rest = value.substr(1);
  // One trailing slash is dropped before the split, so "/vote/" passes; "/vote//" still leaves an
  // empty last segment and is refused.
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.empty()) return value.size() == 1;  // "/" alone; "//" is refused
  for (;;) {
    const size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return false;
    for (char c : segment)
      if (!unreserved(c)) return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

std::optional<std::string_view> forwardedPrefix(const Request& req) {
  auto [first, last] = req.equal_range("X-Forwarded-Prefix");
  if (first == last || std::next(first) != last) return std::nullopt;
  std::string_view value(first->value().data(), first->value().size());
  if (!isPlainPathPrefix(value)) return std::nullopt;
  if (value.ends_with('/')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  return value;
}

void prefixLocation(Response& answer, std::string_view prefix) {
  if (prefix.empty() || answer.result_int() / 100 != 3) return;
  auto location = answer.find(boost::beast::http::field::location);
  if (location == answer.end()) return;
  const std::string_view path(location->value().data(), location->value().size());
  if (!path.starts_with('/') || path.starts_with("//")) return;
  std::string carried(prefix);
  carried += path;
  // A whole redirect is built to get a body whose link matches the new Location. Only those two
  // are taken over, so the answer's other fields stay.
  Response moved = redirect(answer.result_int(), std::move(carried));
  answer.set(boost::beast::http::field::location, moved[boost::beast::http::field::location]);
  answer.body() = std::move(moved.body());
}

void carryForwardedPrefix(const Request& req, Response& answer) {
  if (answer.result_int() / 100 != 3) return;
  if (auto prefix = forwardedPrefix(req)) prefixLocation(answer, *prefix);
}

}  // namespace web
