// The authoritative-homeserver check of a sign-in.
#include "ballotbox/matrix/authority.h"

#include <optional>
#include <string>

#include "ballotbox/matrix/homeserver.h"
#include "common/json_read.h"

namespace matrix {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHostChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
}

bool isIPv6Char(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

// Checks the form alone, one to five digits. An empty text fails, so a name ending in a bare ":"
// is refused.
bool isPort(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  for (char c : text) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// The host of an address as written there, with ":" and the port when it has
// one; none when it does not parse.
std::optional<std::string> hostAndPortOf(std::string_view address) {
  auto url = parseURL(address);
  if (!url || !url->hasAuthority) return std::nullopt;
  return std::move(url->hostAndPort);
}

// The base_url of a client discovery document; none when the exchange failed
// or the answer does not hold one.
std::optional<std::string> discoveredBaseURL(const Result<web::ClientResponse>& answer) {
  // A body that broke off is dropped even with status 200, so no address is ever read from part of
  // a document.
  if (!answer || answer->status != 200 || answer->bodyError) return std::nullopt;
  auto document = json::parse(answer->body, json::Trailing::Ignore);
  if (!document) return std::nullopt;
  std::string homeserver;
  // The member's value is taken as raw JSON text and parsed by itself below, since base_url sits
  // one object deeper.
  if (!json::decodeObject(*document, {json::rawField("m.homeserver", homeserver)}))
    return std::nullopt;
  auto inner = json::parse(homeserver, json::Trailing::Reject);
  if (!inner) return std::nullopt;
  std::string baseURL;
  if (!json::decodeObject(*inner, {json::textField("base_url", baseURL)}) || baseURL.empty())
    return std::nullopt;
  return baseURL;
}

}  // namespace

std::string_view withoutTrailingSlashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

std::string_view serverNameOf(std::string_view userID) {
  // The first colon splits, so a port stays in the server name. The result is a view into `userID`
  // and must not outlive it.
  const size_t colon = userID.find(':');
  return colon == std::string_view::npos ? std::string_view() : userID.substr(colon + 1);
}

bool isServerName(std::string_view serverName) {
  std::string_view host = serverName;
  std::string_view port;
  bool hasPort = false;
  // An IPv6 address holds colons itself, so the closing bracket ends the host: "[::1]:8448" leaves
  // ":8448" as the rest and "8448" as the port.
  if (serverName.starts_with('[')) {
    const size_t close = serverName.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : serverName.substr(1, close - 1)) {
      if (!isIPv6Char(c)) return false;
    }
    std::string_view rest = serverName.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      hasPort = true;
      port = rest.substr(1);
    }
  } else {
    // With two colons, as in "a:1:2", the port becomes "1:2", which isPort refuses.
    const size_t colon = serverName.find(':');
    if (colon != std::string_view::npos) {
      host = serverName.substr(0, colon);
      port = serverName.substr(colon + 1);
      hasPort = true;
    }
    if (host.empty() || host.size() > 255) return false;
    for (char c : host) {
      if (!isHostChar(c)) return false;
    }
  }
  // `hasPort` tells "example.org" (no port, accepted) from "example.org:" (empty port, refused).
  return !hasPort || isPort(port);
}

void checkAuthority(const web::Client& client, std::string_view askedBase,
                    std::string_view configuredHomeserver, std::string_view userID,
                    std::move_only_function<void(bool)> done) {
  const std::string_view asked = withoutTrailingSlashes(askedBase);
  // The two comparisons that need no network come first, so a discovery request is made only when
  // both fail.
  if (asked == withoutTrailingSlashes(configuredHomeserver)) return done(true);
  const std::string_view serverName = serverNameOf(userID);
  if (serverName.empty()) return done(false);
  if (auto host = hostAndPortOf(askedBase); host && *host == serverName) return done(true);
  // Must come before the URL is built, because the name is pasted into it unescaped.
  if (!isServerName(serverName)) return done(false);
  std::string url = "https://" + std::string(serverName) + std::string(kDiscoveryPath);
  if (!validateHomeserverURL(url)) return done(false);
  // The answer may arrive after this call has returned, when the caller's views may be gone, so
  // `asked` is copied into the callback and `done` moved. The lambda is mutable because calling
  // `done` needs non-const access.
  client.startGet(std::move(url), {},
                  [asked = std::string(asked),
                   done = std::move(done)](Result<web::ClientResponse> answer) mutable {
                    auto discovered = discoveredBaseURL(answer);
                    // No discovered address gives false before it is dereferenced.
                    done(discovered && withoutTrailingSlashes(*discovered) == asked);
                  });
}

}  // namespace matrix
