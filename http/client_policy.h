// The outgoing client's rules for what it sends: URLs as libcurl reads them,
// the caller's header fields checked and turned into libcurl's lists, and
// which fields a redirect's hop still carries. No I/O here.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "http/client_options.h"

namespace web::internal {

// Starts libcurl once per process; every later call gives the first result.
Status curlGlobalInit();

// A URL as libcurl reads it, with the parts the redirect loop needs.
struct UrlParts {
  std::string url;
  std::string scheme;  // lower case
  std::string host;    // IPv6 without brackets
};

// Parses url, relative to base when base is given. Fails with "invalid URL"
// (or "out of memory").
Result<UrlParts> parseUrl(const std::string& url, const std::string* base = nullptr);

// The URL for error texts: a password in it is replaced by "xxxxx".
std::string redacted(const std::string& url);

// Fails with "invalid header field name" for a name that is not a token, or
// "invalid header field value for NAME" for a value holding a control byte.
Status checkHeaders(const Headers& headers);

bool isRedirectStatus(long status);

// Whether host is parent or a name below it ("a.example.org" below
// "example.org"); an IPv6 text is never below anything.
bool isDomainOrSubdomain(const std::string& host, const std::string& parent);

struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

// Appends a copy of line; fails with "out of memory".
Status append(CurlList& list, const char* line);

// The header lines of a first hop, as libcurl takes them; the sensitive
// fields (Authorization, WWW-Authenticate, Cookie, Cookie2) only when
// sendSensitive. None when out of memory.
std::optional<CurlList> firstFields(const Headers& headers, bool sendSensitive);

// The header lines of a redirect's hop: those of the hop before, less the
// sensitive fields unless sendSensitive. None when out of memory.
std::optional<CurlList> fieldsAfterRedirect(const curl_slist* previous, bool sendSensitive);

}  // namespace web::internal
