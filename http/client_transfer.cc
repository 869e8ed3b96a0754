// The outgoing client's transfer callbacks and connection check.
#include "http/client_transfer.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "common/ascii.h"
#include "http/client_policy.h"

namespace web::internal {

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    t.startHop();
    auto space = line.find(' ');
    if (space != std::string_view::npos) {
      for (size_t i = space + 1;
           i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
        t.status = t.status * 10 + (line[i] - '0');
      }
    }
    return length;
  }
  if (t.headersDone) return length;  // trailer fields
  if (ascii::trim(line, " \t\r\n").empty()) {
    if (t.status >= 100 && t.status < 200) return length;  // an interim answer
    t.headersDone = true;
    if (t.options->followRedirects && isRedirectStatus(t.status) && t.location) {
      t.redirecting = true;  // its body is of no use: stop here
      return 0;
    }
    t.reserveAnnouncedBody();
    return length;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t.headers.empty()) {
    t.headers.back().value += ' ';
    t.headers.back().value += ascii::trim(line, " \t\r\n");
    return length;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  Header header{std::string(line.substr(0, colon)),
                std::string(ascii::trim(line.substr(colon + 1), " \t\r\n"))};
  if (!t.location && ascii::equalsIgnoreCase(header.name, "location")) t.location = header.value;
  t.headers.push_back(std::move(header));
  return length;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  const size_t room = t.options->bodyCap - t.body.size();
  if (length > room) {
    t.body.append(data, room);
    t.bodyCapped = true;
    return 0;  // ends the transfer: the rest is not wanted
  }
  t.body.append(data, length);
  return length;
}

// The address and port a socket is about to connect to; none for a family
// other than IPv4 and IPv6.
std::optional<std::pair<boost::asio::ip::address, unsigned short>> peerOf(
    const curl_sockaddr& target) {
  // The address behind target is as long as addrlen says; copy it out rather
  // than cast, as sockaddr itself is shorter and less aligned.
  sockaddr_storage storage{};
  std::memcpy(&storage, &target.addr, std::min<size_t>(target.addrlen, sizeof storage));
  if (target.family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, &storage, sizeof in);
    boost::asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &in.sin_addr, bytes.size());
    return std::pair{boost::asio::ip::address(boost::asio::ip::address_v4(bytes)),
                     ntohs(in.sin_port)};
  }
  if (target.family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, &storage, sizeof in6);
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
    return std::pair{
        boost::asio::ip::address(boost::asio::ip::address_v6(bytes, in6.sin6_scope_id)),
        ntohs(in6.sin6_port)};
  }
  return std::nullopt;
}

int onPrereq(void* user, char* primaryIp, char*, int primaryPort, int) {
  auto& t = *static_cast<Transfer*>(user);
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(primaryIp ? primaryIp : "", ec);
  if (ec) {
    t.refusal = "connection refused: peer address unknown";
    return CURL_PREREQFUNC_ABORT;
  }
  return t.allow(address, static_cast<unsigned short>(primaryPort)) ? CURL_PREREQFUNC_OK
                                                                    : CURL_PREREQFUNC_ABORT;
}

}  // namespace web::internal
