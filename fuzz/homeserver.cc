// The homeserver address check against libcurl's reading of the same text:
// the check never accepts an address whose host libcurl reads as an IP
// address in a refused range, in whatever form it is written ("0x7f.1" is
// 127.0.0.1 to libcurl). Names are judged when a connection is made
// (allowHomeserverConnect).
#include <curl/curl.h>

#include <cstdint>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "ballotbox/matrix/homeserver.h"
#include "fuzz/check.h"

namespace {

// libcurl's host of the text, IPv6 without brackets; empty when libcurl does
// not read the text as a URL with a host. libcurl gives an IPv6 zone apart
// from the host, so a "%" left in the host is part of a name ("10.0.0.1%").
std::string curlHost(const std::string& text) {
  CURLU* url = curl_url();
  std::string host;
  if (curl_url_set(url, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(url, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
      host = part;
      curl_free(part);
    }
  }
  curl_url_cleanup(url);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(fuzz::asText(data, size));
  if (!matrix::validateHomeserverURL(text)) return 0;
  if (text.find('\0') != std::string::npos) return 0;  // libcurl reads C strings
  const std::string host = curlHost(text);
  if (host.empty() || matrix::isLocalException(host)) return 0;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(host, ec);
  if (ec || !matrix::isRefusedAddress(address)) return 0;

  // libcurl would reach a refused address: the check must not have accepted.
  std::fprintf(stderr, "accepted %s, which libcurl reads as host %s\n", text.c_str(), host.c_str());
  FUZZ_CHECK(false);
  return 0;
}
