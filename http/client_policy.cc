// The outgoing client's URL, header and redirect rules.
#include "http/client_policy.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

#include "common/ascii.h"

namespace web::internal {

namespace {

constexpr std::string_view kSensitiveHeaders[] = {"authorization", "www-authenticate", "cookie",
                                                  "cookie2"};

std::string takeCurlString(char* text) {
  std::string out = text ? text : "";
  curl_free(text);
  return out;
}

// Whether name is an RFC 9110 token, as a header field name must be.
bool isToken(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return std::isalnum(byte) || (byte != 0 && std::strchr("!#$%&'*+-.^_`|~", byte) != nullptr);
  });
}

bool isSensitive(std::string_view name) {
  return std::any_of(
      std::begin(kSensitiveHeaders), std::end(kSensitiveHeaders),
      [&](std::string_view sensitive) { return ascii::equalsIgnoreCase(sensitive, name); });
}

}  // namespace

Status curlGlobalInit() {
  static const Status status = []() -> Status {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return fail("libcurl failed to start");
    return {};
  }();
  return status;
}

Result<UrlParts> parseUrl(const std::string& url, const std::string* base) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle) return fail("out of memory");
  if (base && curl_url_set(handle.get(), CURLUPART_URL, base->c_str(), 0) != CURLUE_OK) {
    return fail("invalid URL");
  }
  if (curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return fail("invalid URL");
  }
  UrlParts parts;
  char* text = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return fail("invalid URL");
  parts.url = takeCurlString(text);
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &text, 0) == CURLUE_OK) {
    parts.scheme = ascii::lower(takeCurlString(text));
  }
  if (curl_url_get(handle.get(), CURLUPART_HOST, &text, 0) == CURLUE_OK) {
    parts.host = takeCurlString(text);
  }
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  if (parts.host.empty()) return fail("invalid URL");
  return parts;
}

std::string redacted(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  char* text = nullptr;
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
                     CURLUE_OK) {
    return "(malformed URL)";
  }
  if (curl_url_get(handle.get(), CURLUPART_PASSWORD, &text, 0) == CURLUE_OK) {
    curl_free(text);
    curl_url_set(handle.get(), CURLUPART_PASSWORD, "xxxxx", 0);
  }
  if (curl_url_get(handle.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return "(malformed URL)";
  return takeCurlString(text);
}

Status checkHeaders(const Headers& headers) {
  for (const Header& header : headers) {
    if (!isToken(header.name)) return fail("invalid header field name");
    for (char c : header.value) {
      auto byte = static_cast<unsigned char>(c);
      if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
        return fail(fmt::format("invalid header field value for {}", header.name));
      }
    }
  }
  return {};
}

bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isDomainOrSubdomain(const std::string& host, const std::string& parent) {
  if (host == parent) return true;
  if (host.find_first_of(":%") != std::string::npos) return false;
  return host.size() > parent.size() && host.ends_with(parent) &&
         host[host.size() - parent.size() - 1] == '.';
}

Status append(CurlList& list, const char* line) {
  curl_slist* grown = curl_slist_append(list.get(), line);
  if (!grown) return fail("out of memory");
  list.release();
  list.reset(grown);
  return {};
}

std::optional<CurlList> firstFields(const Headers& headers, bool sendSensitive) {
  CurlList fields;
  for (const Header& header : headers) {
    if (!sendSensitive && isSensitive(header.name)) continue;
    // "Name:" alone would tell libcurl to leave the field out; "Name;" sends it empty.
    std::string line;
    line.reserve(header.name.size() + 2 + header.value.size());
    line.append(header.name).append(header.value.empty() ? ";" : ": ").append(header.value);
    if (!append(fields, line.c_str())) return std::nullopt;
  }
  return fields;
}

std::optional<CurlList> fieldsAfterRedirect(const curl_slist* previous, bool sendSensitive) {
  CurlList fields;
  for (const curl_slist* item = previous; item; item = item->next) {
    std::string_view line = item->data;
    if (!sendSensitive && isSensitive(line.substr(0, line.find_first_of(":;")))) continue;
    if (!append(fields, item->data)) return std::nullopt;
  }
  return fields;
}

}  // namespace web::internal
