// What libcurl calls back during one outgoing exchange: the answer's header
// lines and body gathered hop by hop, and the connection check and the peer's
// admission on every address a connection is opened or reused to.
#pragma once

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>

#include "common/ascii.h"
#include "http/client_options.h"

namespace web::internal {

// The state of one call, handed to libcurl's callbacks.
struct Transfer {
  const ClientOptions* options = nullptr;
  std::string requestHost;
  // The hop in progress.
  long status = 0;
  bool headersDone = false;
  bool redirecting = false;  // stopped at the end of a redirect's header
  std::optional<std::string> location;
  Headers headers;
  std::string body;
  bool bodyCapped = false;
  std::optional<std::string> refusal;
  // When set, asked after the connection check about every address a
  // connection is opened or reused to; false makes the exchange fail (or
  // wait) without anything sent on that connection, the cause in refusal.
  std::function<bool(const boost::asio::ip::address&)> admitPeer;

  void startHop() {
    status = 0;
    headersDone = redirecting = bodyCapped = false;
    location.reset();
    headers.clear();
    body.clear();
  }

  // Once the answer's header is in: room for the body its Content-Length
  // announces, up to bodyCap, so that a large body is read into one buffer
  // instead of buffers that double (the last copy twice the body). Room is
  // only reserved: pages that no byte reaches cost nothing. Nothing is
  // reserved when the length is missing or malformed, or the room cannot be
  // had.
  void reserveAnnouncedBody() {
    for (const Header& h : headers) {
      if (!ascii::equalsIgnoreCase(h.name, "content-length")) continue;
      size_t announced = 0;
      auto [end, ec] = std::from_chars(h.value.data(), h.value.data() + h.value.size(), announced);
      if (ec != std::errc() || end != h.value.data() + h.value.size()) return;
      try {
        body.reserve(std::min(announced, options->bodyCap));
      } catch (const std::exception&) {
        // Read as it comes instead.
      }
      return;
    }
  }

  bool allow(const boost::asio::ip::address& address, unsigned short port) {
    if (options->allowConnect && !options->allowConnect({requestHost, address, port})) {
      refusal = fmt::format("connection to {} port {} refused: address not allowed",
                            address.to_string(), port);
      return false;
    }
    return !admitPeer || admitPeer(address);
  }
};

// CURLOPT_HEADERFUNCTION with a Transfer: gathers the status and fields of
// the hop; stops the transfer (returns 0) at the end of a redirect's header
// when redirects are followed.
size_t onHeader(char* data, size_t size, size_t count, void* user);

// CURLOPT_WRITEFUNCTION with a Transfer: the body through the cap; stops
// the transfer there.
size_t onBody(char* data, size_t size, size_t count, void* user);

// The address and port a socket is about to connect to; none for a family
// other than IPv4 and IPv6.
std::optional<std::pair<boost::asio::ip::address, unsigned short>> peerOf(
    const curl_sockaddr& target);

// CURLOPT_PREREQFUNCTION with a Transfer: the connection check (and the
// peer's admission) before a request is written on a connection, new or
// reused.
int onPrereq(void* user, char* primaryIp, char*, int primaryPort, int);

}  // namespace web::internal
