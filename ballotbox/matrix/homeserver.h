// The check of a Matrix homeserver's base address before the server contacts
// it, and the rule for the connections the homeserver client opens.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/url/scheme.hpp>

#include "common/error.h"
#include "http/client.h"

namespace matrix {

// The loopback host's name, one of the three hosts of the local machine that
// the address check accepts as written.
inline constexpr std::string_view kLoopbackHostName = "localhost";

// The texts validateHomeserverURL fails with, in the order its rules run.
inline constexpr std::string_view kInvalidURL = "invalid URL";
inline constexpr std::string_view kSchemeNotHTTP = "URL must use https or http scheme";
inline constexpr std::string_view kNoHost = "URL must have a host";
inline constexpr std::string_view kInternalAddress =
    "requests to private/internal addresses are not allowed";
inline constexpr std::string_view kNumericHost =
    "an IP address must be written as four decimal numbers, or in brackets for IPv6";

// A URL as the generic syntax of RFC 3986 reads it: the parts the address
// check and the authority check look at.
struct ParsedURL {
  boost::urls::scheme scheme = boost::urls::scheme::none;  // any letter case
  bool hasAuthority = false;
  // What stands between "//" and the path, user information excluded, port
  // included, as written.
  std::string hostAndPort;
  // The host without port and IPv6 brackets, percent-escapes decoded.
  std::string hostName;
};

// Reads a URI reference (nothing trimmed). A host is an IPv4 address only
// when all of it is a dotted quad, so "10.0.0.1.nip.io" and "127.0.0.1." are
// names here. Fails with kInvalidURL when raw is no URI reference: control
// characters or spaces, a port that is not all digits, an unclosed IPv6
// bracket, a host character outside the registered-name set, ...
Result<ParsedURL> parseURL(std::string_view raw);

// Checks a homeserver base address without resolving any name. Returns nothing
// when it is acceptable, otherwise an error whose text is exactly:
//   kInvalidURL       parseURL fails;
//   kSchemeNotHTTP    the scheme is neither http nor https (any letter case);
//   kNoHost           there is no host part, or it is empty;
//   kInternalAddress  the host is an IP address for which isRefusedAddress holds,
//                     unless the host is exactly "localhost", "127.0.0.1" or "::1";
//                     also a host in another form of IPv4 (below) that reads as
//                     such an address;
//   kNumericHost      the host is written in another form of IPv4 than the
//                     dotted quad of decimal numbers: its last label, a
//                     trailing dot aside, is a number in decimal, octal
//                     (0-prefixed) or hexadecimal (0x) ("10.1", "167837700",
//                     "10.1.2.0x4", "010.0.0.1", "1.2.3.4.", "1.2.3.4.5"), as
//                     libcurl, inet_aton and browsers may read as an address.
Status validateHomeserverURL(std::string_view raw);

// Whether an address lies in a range closed to homeserver requests: private
// (10/8, 172.16/12, 192.168/16, fc00::/7), loopback (127/8, ::1), link-local
// unicast (169.254/16, fe80::/10) or link-local multicast (224.0.0.0/24,
// ff02::/16 and every IPv6 multicast of link-local scope). An IPv4-mapped IPv6
// address (::ffff:a.b.c.d) is judged by its IPv4 part.
bool isRefusedAddress(const boost::asio::ip::address& address);

// Whether a host, as written in a URL (IPv6 without brackets), is exactly one
// of the three names of the local machine: "localhost", "127.0.0.1", "::1".
bool isLocalException(std::string_view host);

// The connection rule of the homeserver client, for the address a connection
// actually reaches (after name resolution and on every redirect hop): refused
// are the ranges of isRefusedAddress and the unspecified addresses (0.0.0.0
// and ::, which the kernel takes for the local machine); loopback addresses
// are allowed again when the URL first asked was literally on one of the
// local exceptions.
bool allowHomeserverConnect(const web::ConnectAttempt& attempt);

// How many homeserver exchanges run and wait at once, per host, per peer
// address and in all. A homeserver that never answers holds only its own
// address's few slots however many names point at it, and a sign-in beyond
// the bounds is answered at once instead of queued with its access token.
inline constexpr std::size_t kRunningPerHost = 4;
inline constexpr std::size_t kWaitingPerHost = 4;
inline constexpr std::size_t kRunningPerPeer = 4;
inline constexpr std::size_t kWaitingPerPeer = 4;
inline constexpr std::size_t kRunning = 64;
inline constexpr std::size_t kWaiting = 64;
// An address (an IPv6 one by its /64) whose last 4 exchanges in a row ended
// at the time limit (a full round of its running places) is refused for 30
// s: a sign-in there is answered at once meanwhile, and a server that keeps
// stalling holds its places at most 10 s in every 40.
inline constexpr int kTimeoutsBeforeBackOff = 4;
inline constexpr std::chrono::milliseconds kPeerBackOff = std::chrono::seconds(30);
// Each homeserver that a room's configuration names has a lane of its own:
// 32 exchanges running and 64 waiting that no exchange with another
// homeserver takes, bound by none of the bounds above.
inline constexpr std::size_t kLaneRunning = 32;
inline constexpr std::size_t kLaneWaiting = 64;

// The lane of the homeserver at this base address: the address without its
// trailing "/", so that every way the sign-in page may write it meets one lane.
std::string homeserverLane(std::string_view homeserver);

// The options of the one client that talks to homeservers: 10 s for each whole
// exchange, at most 10 redirects, the body read up to 1 MiB, every connection
// checked with allowHomeserverConnect, the bounds and back-off above, a lane
// for each of roomHomeservers (the rooms' configured homeservers, any
// repeated once), four threads for the work after an exchange. caBundle
// replaces the system's trusted certificates (tests use their own).
web::ClientOptions homeserverClientOptions(std::optional<std::string> caBundle = std::nullopt,
                                           const std::vector<std::string>& roomHomeservers = {});

}  // namespace matrix
