// The path prefix that a reverse proxy serving the program under a sub-path
// (nginx's "location /vote/") names in X-Forwarded-Prefix, and the redirects
// that carry it, so that a browser sent elsewhere stays below the prefix.
#pragma once

#include <optional>
#include <string_view>

#include "http/message.h"

namespace web {

// Whether `value` is a plain absolute path: "/" alone, or "/" followed by
// segments of unreserved characters (letters, digits, "-", ".", "_", "~")
// joined by single "/", with at most one "/" at the end; never "//", a "."
// or ".." segment, a percent sign, a query or anything else. Only such a
// value can be put in front of a path without making it point elsewhere
// (a "//host" would make the Location another site's).
bool isPlainPathPrefix(std::string_view value);

// The request's X-Forwarded-Prefix without its trailing "/" ("/vote"); none
// when the request has no such header, has more than one, its value is not
// a plain absolute path or is "/" alone.
std::optional<std::string_view> forwardedPrefix(const Request& req);

// Puts `prefix` in front of the Location of a redirect (a 3xx answer) whose
// Location is an absolute path ("/movies/" -> "/vote/movies/"), with the
// body that links to it; any other answer or Location is left as it is.
void prefixLocation(Response& answer, std::string_view prefix);

// prefixLocation with the request's forwardedPrefix, when it has one.
void carryForwardedPrefix(const Request& req, Response& answer);

}  // namespace web
