// The homeserver address check and the homeserver client's connection rule.
#include "ballotbox/matrix/homeserver.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/url_view.hpp>

namespace matrix {
namespace {

namespace ip = boost::asio::ip;

unsigned char uc(char c) { return static_cast<unsigned char>(c); }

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

// Whether c may stand unescaped in a registered name: unreserved or a
// sub-delimiter.
bool isRegNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Reads a host part whose host is a registered name, "name" or "name:port",
// into that text and the name with its percent-escapes decoded.
std::optional<std::pair<std::string, std::string>> readRegName(std::string hostAndPort) {
  const std::string_view text = hostAndPort;
  const size_t colon = text.find(':');
  const std::string_view name = text.substr(0, colon);
  const std::string_view port =
      colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  for (char c : name) {
    if (c != '%' && !isRegNameChar(c)) return std::nullopt;
  }
  auto escaped = boost::urls::make_pct_string_view(name);
  if (!escaped) return std::nullopt;
  std::string decoded = escaped->decode();
  return std::pair{std::move(hostAndPort), std::move(decoded)};
}

// Whether a label of a host is written as a number in one of the forms that
// inet_aton, libcurl and browsers read: decimal digits, octal (a leading 0) or
// hexadecimal (0x or 0X and hex digits, or none). Digits out of their base
// ("08") still look like a number: a reader refuses them as an address, never
// takes them for a name.
bool looksNumeric(std::string_view label) {
  if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
    return std::ranges::all_of(label.substr(2), [](char c) { return std::isxdigit(uc(c)); });
  }
  return !label.empty() && std::ranges::all_of(label, [](char c) { return c >= '0' && c <= '9'; });
}

// The value of a label that looksNumeric, in its base, or none when a digit is
// out of its base or the value is beyond `most`.
std::optional<uint64_t> labelValue(std::string_view label, uint64_t most) {
  unsigned base = 10;
  if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
    base = 16;
    label.remove_prefix(2);
  } else if (label.size() >= 2 && label[0] == '0') {
    base = 8;
    label.remove_prefix(1);
  }
  uint64_t value = 0;
  for (char c : label) {
    const unsigned digit =
        std::isdigit(uc(c)) ? unsigned(c - '0') : unsigned(std::tolower(uc(c)) - 'a' + 10);
    if (digit >= base) return std::nullopt;
    value = value * base + digit;
    if (value > most) return std::nullopt;
  }
  return value;
}

// A host that libcurl, the system's resolver (inet_aton) or a browser may take
// for an IPv4 address although it is not a plain dotted quad: its last label
// (a trailing dot aside) looks like a number. Returns whether it is one, and
// in `address` the address it reads as in inet_aton's way (one to four
// numbers, the last filling the bytes left: "10.1" is 10.0.0.1, "167837700"
// is 10.1.0.4), or none when it reads as no address.
bool isOtherIPv4Form(std::string_view host, std::optional<ip::address_v4>& address) {
  if (host.ends_with('.')) host.remove_suffix(1);
  const size_t lastDot = host.rfind('.');
  const std::string_view last = lastDot == std::string_view::npos ? host : host.substr(lastDot + 1);
  if (!looksNumeric(last)) return false;
  address.reset();
  std::vector<std::string_view> labels;
  for (size_t start = 0;;) {
    const size_t dot = host.find('.', start);
    labels.push_back(host.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (labels.size() > 4) return true;
  uint32_t value = 0;
  for (size_t i = 0; i < labels.size(); ++i) {
    const bool isLast = i + 1 == labels.size();
    // The last number fills the bytes the others left.
    const unsigned bytes = isLast ? unsigned(5 - labels.size()) : 1;
    const uint64_t most = (uint64_t{1} << (8 * bytes)) - 1;
    if (!looksNumeric(labels[i])) return true;
    auto part = labelValue(labels[i], most);
    if (!part) return true;
    value = isLast ? value | uint32_t(*part) : value | uint32_t(*part) << (8 * (3 - i));
  }
  address = ip::address_v4(value);
  return true;
}

}  // namespace

Result<ParsedURL> parseURL(std::string_view raw) {
  namespace urls = boost::urls;
  // A URI reference rather than a URI, so that a bare host name parses (as a
  // path without a scheme) and fails on the scheme, not as unreadable.
  auto parsed = urls::parse_uri_reference(raw);
  if (!parsed) return fail(std::string(kInvalidURL));
  const urls::url_view& url = *parsed;
  ParsedURL out{url.scheme_id(), url.has_authority(), std::string(url.encoded_host_and_port()),
                url.host_address()};
  // After an authority the path is empty or begins with "/". Boost.URL 1.81
  // takes a leading dotted quad for the whole host and what follows it for a
  // path ("10.0.0.1.nip.io" as 10.0.0.1 and ".nip.io"); it also lets a port's
  // stray characters pass as a path ("host:80x" as port 80 and path "x").
  std::string_view path = url.encoded_path();
  if (!url.has_authority() || path.empty() || path.starts_with('/')) return out;
  if (url.host_type() != urls::host_type::ipv4 || url.has_port()) {
    return fail(std::string(kInvalidURL));
  }
  auto host =
      readRegName(std::string(url.encoded_host()) + std::string(path.substr(0, path.find('/'))));
  if (!host) return fail(std::string(kInvalidURL));
  out.hostAndPort = std::move(host->first);
  out.hostName = std::move(host->second);
  return out;
}

Status validateHomeserverURL(std::string_view raw) {
  ASSIGN_OR_RETURN(auto url, parseURL(raw));
  if (url.scheme != boost::urls::scheme::https && url.scheme != boost::urls::scheme::http) {
    return fail(std::string(kSchemeNotHTTP));
  }
  if (!url.hasAuthority || url.hostAndPort.empty()) return fail(std::string(kNoHost));
  // The host name has its percent-escapes decoded, so an escaped address is
  // judged as the address it spells.
  if (isLocalException(url.hostName)) return {};
  boost::system::error_code ec;
  const ip::address address = ip::make_address(url.hostName, ec);
  if (!ec) {
    if (isRefusedAddress(address)) return fail(std::string(kInternalAddress));
    return {};
  }
  // An address in another form than the plain one is refused, so that no
  // reader of the URL takes for an address what the check took for a name.
  std::optional<ip::address_v4> other;
  if (isOtherIPv4Form(url.hostName, other)) {
    if (other && isRefusedAddress(ip::address(*other))) return fail(std::string(kInternalAddress));
    return fail(std::string(kNumericHost));
  }
  return {};  // a name: names are not resolved here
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

std::string homeserverLane(std::string_view homeserver) {
  while (homeserver.ends_with('/')) homeserver.remove_suffix(1);
  return std::string(homeserver);
}

web::ClientOptions homeserverClientOptions(std::optional<std::string> caBundle,
                                           const std::vector<std::string>& roomHomeservers) {
  web::ClientOptions options;
  options.timeout = std::chrono::seconds(10);
  options.followRedirects = true;
  options.maxRedirects = 10;
  options.caBundle = std::move(caBundle);
  options.bodyCap = 1 << 20;
  options.allowConnect = allowHomeserverConnect;
  options.maxRunningPerHost = kRunningPerHost;
  options.maxWaitingPerHost = kWaitingPerHost;
  options.maxRunningPerPeer = kRunningPerPeer;
  options.maxWaitingPerPeer = kWaitingPerPeer;
  options.maxRunning = kRunning;
  options.maxWaiting = kWaiting;
  options.timeoutsBeforeBackOff = kTimeoutsBeforeBackOff;
  options.peerBackOff = kPeerBackOff;
  for (const std::string& homeserver : roomHomeservers) {
    std::string lane = homeserverLane(homeserver);
    if (std::ranges::any_of(options.lanes, [&](auto& l) { return l.name == lane; })) continue;
    options.lanes.push_back({std::move(lane), kLaneRunning, kLaneWaiting});
  }
  // The sign-in's steps chain exchanges and queue the session's write: each
  // callback is quick, so one thread serves them all.
  options.callbackThreads = 1;
  options.threadName = "homeserver";
  return options;
}

}  // namespace matrix
