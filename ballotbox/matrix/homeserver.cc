// The homeserver address check and the homeserver client's connection rule.
#include "ballotbox/matrix/homeserver.h"

#include <chrono>
#include <string>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace matrix {
namespace {

namespace ip = boost::asio::ip;

bool isRefusedV4(const ip::address_v4& address) {
  const auto b = address.to_bytes();
  return b[0] == 10 ||                             // private 10/8
         (b[0] == 172 && (b[1] & 0xf0) == 16) ||   // private 172.16/12
         (b[0] == 192 && b[1] == 168) ||           // private 192.168/16
         b[0] == 127 ||                            // loopback 127/8
         (b[0] == 169 && b[1] == 254) ||           // link-local 169.254/16
         (b[0] == 224 && b[1] == 0 && b[2] == 0);  // link-local multicast 224.0.0/24
}

// The IPv4 address an IPv4 or IPv4-mapped IPv6 address stands for.
std::optional<ip::address_v4> asV4(const ip::address& address) {
  if (address.is_v4()) return address.to_v4();
  if (address.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  return std::nullopt;
}

bool isLoopback(const ip::address& address) {
  if (auto v4 = asV4(address)) return v4->to_bytes()[0] == 127;
  return address.to_v6().is_loopback();
}

bool isUnspecified(const ip::address& address) {
  if (auto v4 = asV4(address)) return v4->is_unspecified();
  return address.to_v6().is_unspecified();
}

}  // namespace

Status validateHomeserverURL(std::string_view raw) {
  namespace urls = boost::urls;
  // A URI reference rather than a URI, so that a bare host name parses (as a
  // path without a scheme) and fails on the scheme, not as unreadable.
  auto parsed = urls::parse_uri_reference(raw);
  if (!parsed) return fail(std::string(kInvalidURL));
  const urls::url_view& url = *parsed;
  // After an authority the path is empty or begins with "/". Boost.URL 1.81
  // lets a port's stray characters pass as a path ("host:80x" as port 80 and
  // path "x"), so that rule is applied here.
  if (url.has_authority() && !url.encoded_path().empty() && !url.encoded_path().starts_with('/')) {
    return fail(std::string(kInvalidURL));
  }
  if (url.scheme_id() != urls::scheme::https && url.scheme_id() != urls::scheme::http) {
    return fail(std::string(kSchemeNotHTTP));
  }
  if (!url.has_authority() || url.encoded_host_and_port().empty()) {
    return fail(std::string(kNoHost));
  }
  // The host without brackets and port, percent-escapes decoded, so an
  // escaped address is judged as the address it spells.
  const std::string host = url.host_address();
  if (isLocalException(host)) return {};
  boost::system::error_code ec;
  const ip::address address = ip::make_address(host, ec);
  if (ec) return {};  // a name: names are not resolved here
  if (isRefusedAddress(address)) return fail(std::string(kInternalAddress));
  return {};
}

bool isRefusedAddress(const ip::address& address) {
  if (auto v4 = asV4(address)) return isRefusedV4(*v4);
  const ip::address_v6 v6 = address.to_v6();
  const auto b = v6.to_bytes();
  return (b[0] & 0xfe) == 0xfc ||                    // private fc00::/7
         v6.is_loopback() ||                         // ::1
         (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) ||  // link-local fe80::/10
         (b[0] == 0xff && (b[1] & 0x0f) == 0x02);    // multicast of link-local scope
}

bool isLocalException(std::string_view host) {
  return host == kLoopbackHostName || host == "127.0.0.1" || host == "::1";
}

bool allowHomeserverConnect(const web::ConnectAttempt& attempt) {
  if (isUnspecified(attempt.address)) return false;
  if (isLocalException(attempt.requestHost) && isLoopback(attempt.address)) return true;
  return !isRefusedAddress(attempt.address);
}

web::ClientOptions homeserverClientOptions(std::optional<std::string> caBundle) {
  web::ClientOptions options;
  options.timeout = std::chrono::seconds(10);
  options.followRedirects = true;
  options.maxRedirects = 10;
  options.caBundle = std::move(caBundle);
  options.bodyCap = 1 << 20;
  options.allowConnect = allowHomeserverConnect;
  return options;
}

}  // namespace matrix
