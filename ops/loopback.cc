// The Host, Origin and form checks of the operator's ports.
#include "ops/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <string>

#include <boost/beast/core/string.hpp>

namespace ops {
namespace {

namespace bhttp = boost::beast::http;
using boost::beast::iequals;

// ":" and a port, or nothing.
bool portOrNothing(std::string_view rest) {
  if (rest.empty()) return true;
  // Six characters are the colon and five digits, which also keeps the value below from
  // overflowing.
  if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6) return false;
  unsigned value = 0;
  for (char c : rest.substr(1)) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // Five digits can still exceed the range: ":99999" is refused here, while ":00080" passes as 80.
  return value <= 65535;
}

bool loopbackV4(std::string_view text) {
  // inet_pton takes dotted decimal alone: four parts, no leading zeros, no
  // hexadecimal or shortened forms.
  std::string copy(text);
  in_addr addr{};
  // inet_pton needs a terminated string, which a string_view does not promise; hence the copy.
  if (::inet_pton(AF_INET, copy.c_str(), &addr) != 1) return false;
  return (ntohl(addr.s_addr) >> 24) == 127;
}

bool loopbackV6(std::string_view text) {
  std::string copy(text);
  in6_addr addr{};
  if (::inet_pton(AF_INET6, copy.c_str(), &addr) != 1) return false;
  // A mapped address carries the IPv4 address in bytes 12 to 15, so byte 12 is its first part.
  return IN6_IS_ADDR_LOOPBACK(&addr) || (IN6_IS_ADDR_V4MAPPED(&addr) && addr.s6_addr[12] == 127);
}

// The media type of a Content-Type value, without its parameters and the
// spaces around it.
std::string_view essence(std::string_view value) {
  // Without a ';' find gives npos and substr keeps the whole value. " TEXT/PLAIN ; charset=utf-8"
  // is cut to " TEXT/PLAIN " and then trimmed.
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}

bool formType(std::string_view value) {
  static constexpr std::array<std::string_view, 3> kForm = {"application/x-www-form-urlencoded",
                                                            "multipart/form-data", "text/plain"};
  const std::string_view type = essence(value);
  for (std::string_view form : kForm) {
    if (iequals(type, form)) return true;
  }
  return false;
}

}  // namespace

bool loopbackHost(std::string_view host) {
  // Brackets are handled first, since the colons within an IPv6 address would otherwise be taken
  // for the start of a port.
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    // Whatever follows the bracket must be a port or nothing, so "[::1]x" is refused.
    return loopbackV6(host.substr(1, close - 1)) && portOrNothing(host.substr(close + 1));
  }
  const size_t colon = host.find(':');
  const std::string_view name = host.substr(0, colon);
  // The case without a colon is split off because substr(npos) would throw. As the first colon
  // starts the port, "localhost:9082:9082" fails on its second colon.
  if (!portOrNothing(colon == std::string_view::npos ? "" : host.substr(colon))) return false;
  return iequals(name, "localhost") || loopbackV4(name);
}

bool loopbackOrigin(std::string_view origin) {
  constexpr std::string_view kScheme = "http://";
  // The scheme alone is refused too, as no host follows it. A trailing slash ends up in the host
  // or port text and fails there.
  if (origin.size() <= kScheme.size() || !iequals(origin.substr(0, kScheme.size()), kScheme))
    return false;
  return loopbackHost(origin.substr(kScheme.size()));
}

std::optional<web::Response> operatorOnly(const web::Request& req) {
  // HTTP/1.1 without exactly one Host was refused as it was read.
  const size_t hosts = req.count(bhttp::field::host);
  // More than one Host is refused even if one is loopback, because the lookup by name yields a
  // single value and would leave the others unchecked.
  if (hosts > 1 || (hosts == 1 && !loopbackHost(req[bhttp::field::host])))
    return web::plainError(421, "Misdirected Request");
  // Comes after the Host check, which therefore covers reads too; the checks below are for the
  // other methods.
  if (req.method() == bhttp::verb::get || req.method() == bhttp::verb::head) return std::nullopt;
  const auto [origins, originsEnd] = req.equal_range(bhttp::field::origin);
  // Goes through every Origin field, so an accepted one cannot hide another. Without the field the
  // range is empty and the check passes.
  for (auto it = origins; it != originsEnd; ++it) {
    if (!loopbackOrigin(it->value()))
      return web::plainError(403, "Forbidden: a request from a web page of another site");
  }
  const auto [sites, sitesEnd] = req.equal_range("Sec-Fetch-Site");
  for (auto it = sites; it != sitesEnd; ++it) {
    if (iequals(it->value(), "cross-site"))
      return web::plainError(403, "Forbidden: a request from a web page of another site");
  }
  const auto [types, typesEnd] = req.equal_range(bhttp::field::content_type);
  for (auto it = types; it != typesEnd; ++it) {
    // Applies even when the Origin was accepted above.
    if (formType(it->value()))
      return web::plainError(
          403, "Forbidden: a web form's Content-Type; send the request without a Content-Type");
  }
  return std::nullopt;
}

}  // namespace ops
