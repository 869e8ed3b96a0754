// The outgoing HTTP client over libcurl: one handle per call from a pool, our
// own redirect loop (so sensitive headers can be dropped per hop), and the
// connection check on opened and reused connections.
#include "http/client.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

namespace web {
namespace {

constexpr std::size_t kMaxIdleHandles = 16;
constexpr std::string_view kSensitiveHeaders[] = {"authorization", "www-authenticate", "cookie",
                                                  "cookie2"};

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerCase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lowerAscii);
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerAscii(x) == lowerAscii(y);
         });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

Status curlGlobalInit() {
  static const Status status = []() -> Status {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return fail("libcurl failed to start");
    return {};
  }();
  return status;
}

// A URL as libcurl reads it, with the parts the redirect loop needs.
struct UrlParts {
  std::string url;
  std::string scheme;
  std::string host;  // IPv6 without brackets
};

std::string takeCurlString(char* text) {
  std::string out = text ? text : "";
  curl_free(text);
  return out;
}

// Parses url, relative to base when base is given.
Result<UrlParts> parseUrl(const std::string& url, const std::string* base = nullptr) {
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
    parts.scheme = lowerCase(takeCurlString(text));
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

// The URL for error texts: a password in it is replaced by "xxxxx".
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

// Whether name is an RFC 9110 token, as a header field name must be.
bool isToken(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return std::isalnum(byte) || (byte != 0 && std::strchr("!#$%&'*+-.^_`|~", byte) != nullptr);
  });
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

// Whether host is parent or a name below it ("a.example.org" below
// "example.org"); an IPv6 text is never below anything.
bool isDomainOrSubdomain(const std::string& host, const std::string& parent) {
  if (host == parent) return true;
  if (host.find_first_of(":%") != std::string::npos) return false;
  return host.size() > parent.size() && host.ends_with(parent) &&
         host[host.size() - parent.size() - 1] == '.';
}

struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

Status append(CurlList& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (!grown) return fail("out of memory");
  list.release();
  list.reset(grown);
  return {};
}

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

  void startHop() {
    status = 0;
    headersDone = redirecting = bodyCapped = false;
    location.reset();
    headers.clear();
    body.clear();
  }

  bool allow(const boost::asio::ip::address& address, unsigned short port) {
    if (options->allowConnect({requestHost, address, port})) return true;
    refusal = fmt::format("connection to {} port {} refused: address not allowed",
                          address.to_string(), port);
    return false;
  }
};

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
  if (trim(line).empty()) {
    if (t.status >= 100 && t.status < 200) return length;  // an interim answer
    t.headersDone = true;
    if (t.options->followRedirects && isRedirectStatus(t.status) && t.location) {
      t.redirecting = true;  // its body is of no use: stop here
      return 0;
    }
    return length;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t.headers.empty()) {
    t.headers.back().value += ' ';
    t.headers.back().value += trim(line);
    return length;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  Header header{std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))};
  if (!t.location && equalsIgnoreCase(header.name, "location")) t.location = header.value;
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

curl_socket_t onOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* target) {
  auto& t = *static_cast<Transfer*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN) {
    // The address behind target is as long as addrlen says; copy it out
    // rather than cast, as sockaddr itself is shorter and less aligned.
    sockaddr_storage storage{};
    std::memcpy(&storage, &target->addr, std::min<size_t>(target->addrlen, sizeof storage));
    bool allowed = false;
    if (target->family == AF_INET) {
      sockaddr_in in{};
      std::memcpy(&in, &storage, sizeof in);
      boost::asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &in.sin_addr, bytes.size());
      allowed = t.allow(boost::asio::ip::address_v4(bytes), ntohs(in.sin_port));
    } else if (target->family == AF_INET6) {
      sockaddr_in6 in6{};
      std::memcpy(&in6, &storage, sizeof in6);
      boost::asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
      allowed =
          t.allow(boost::asio::ip::address_v6(bytes, in6.sin6_scope_id), ntohs(in6.sin6_port));
    } else {
      t.refusal = "connection refused: not an IP address";
    }
    if (!allowed) return CURL_SOCKET_BAD;
  }
  return socket(target->family, target->socktype | SOCK_CLOEXEC, target->protocol);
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

}  // namespace

struct Client::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex poolMtx;
  std::vector<CURL*> idle;
  CurlList resolve;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks.at(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks.at(data).unlock();
  }

  ~Shared() {
    for (CURL* handle : idle) curl_easy_cleanup(handle);
    if (share) curl_share_cleanup(share);
  }

  CURL* take() {
    {
      std::lock_guard lock(poolMtx);
      if (!idle.empty()) {
        CURL* handle = idle.back();
        idle.pop_back();
        return handle;
      }
    }
    return curl_easy_init();
  }

  // Clears the handle's settings (no pointer into a finished call survives)
  // and keeps it, with its open connections, for a later call.
  void give(CURL* handle) {
    curl_easy_reset(handle);
    std::lock_guard lock(poolMtx);
    if (idle.size() < kMaxIdleHandles) {
      idle.push_back(handle);
      return;
    }
    curl_easy_cleanup(handle);
  }
};

Client::Client(ClientOptions options)
    : options_(std::move(options)), shared_(std::make_unique<Shared>()) {
  if (!curlGlobalInit()) return;  // every call reports it
  // Without a share handle every call resolves names and starts TLS afresh,
  // which is slower but still correct.
  if (CURLSH* share = curl_share_init()) {
    shared_->share = share;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, shared_.get());
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  for (const std::string& entry : options_.resolve) {
    if (!append(shared_->resolve, entry)) break;
  }
}

Client::~Client() = default;

Result<ClientResponse> Client::get(const std::string& url, const Headers& headers) const {
  auto failAt = [](const std::string& at, std::string_view detail) {
    return fail(fmt::format("GET {}: {}", redacted(at), detail));
  };
  if (auto started = curlGlobalInit(); !started) return failAt(url, started.error().message());
  if (auto valid = checkHeaders(headers); !valid) return failAt(url, valid.error().message());
  auto first = parseUrl(url);
  if (!first) return failAt(url, "invalid URL");
  if (first->scheme != "http" && first->scheme != "https") {
    return failAt(url, "only http and https URLs are supported");
  }

  CURL* handle = shared_->take();
  if (!handle) return failAt(url, "out of memory");
  struct Lease {
    Shared* shared;
    CURL* handle;
    ~Lease() { shared->give(handle); }
  } lease{shared_.get(), handle};

  Transfer t;
  t.options = &options_;
  t.requestHost = first->host;
  char errorText[CURL_ERROR_SIZE] = "";
  if (shared_->share) curl_easy_setopt(handle, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_PROXY, "");
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options_.caBundle) curl_easy_setopt(handle, CURLOPT_CAINFO, options_.caBundle->c_str());
  if (shared_->resolve) curl_easy_setopt(handle, CURLOPT_RESOLVE, shared_->resolve.get());
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &t);
  if (options_.allowConnect) {
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &onOpenSocket);
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, &onPrereq);
    curl_easy_setopt(handle, CURLOPT_PREREQDATA, &t);
  }

  const auto deadline = std::chrono::steady_clock::now() + options_.timeout;
  const std::string firstHost = lowerCase(first->host);
  bool sendSensitive = true;
  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) {
      return failAt(current, fmt::format("time limit of {} ms reached", options_.timeout.count()));
    }
    CurlList fields;
    for (const Header& header : headers) {
      bool sensitive =
          std::any_of(std::begin(kSensitiveHeaders), std::end(kSensitiveHeaders),
                      [&](std::string_view name) { return equalsIgnoreCase(name, header.name); });
      if (sensitive && !sendSensitive) continue;
      // "Name:" alone would tell libcurl to leave the field out; "Name;" sends it empty.
      if (!append(fields,
                  header.value.empty() ? header.name + ";" : header.name + ": " + header.value)) {
        return failAt(current, "out of memory");
      }
    }
    curl_easy_setopt(handle, CURLOPT_URL, current.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, fields.get());
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(remaining.count()));
    errorText[0] = '\0';
    t.refusal.reset();
    t.startHop();
    const CURLcode code = curl_easy_perform(handle);
    auto cause = [&]() -> std::string {
      if (t.refusal && (code == CURLE_COULDNT_CONNECT || code == CURLE_ABORTED_BY_CALLBACK)) {
        return *t.refusal;
      }
      return errorText[0] ? errorText : curl_easy_strerror(code);
    };

    if (t.redirecting) {
      if (redirects >= options_.maxRedirects) {
        return failAt(current, fmt::format("stopped after {} redirects", options_.maxRedirects));
      }
      auto next = parseUrl(*t.location, &current);
      if (!next) return failAt(current, "malformed redirect location");
      if (next->scheme != "http" && next->scheme != "https") {
        return failAt(current, "redirect to a URL that is not http or https refused");
      }
      if (!isDomainOrSubdomain(lowerCase(next->host), firstHost)) sendSensitive = false;
      current = std::move(next->url);
      continue;
    }
    if (code != CURLE_OK && !t.headersDone) return failAt(current, cause());

    ClientResponse response;
    response.status = t.status;
    response.headers = std::move(t.headers);
    response.body = std::move(t.body);
    response.bodyCapped = t.bodyCapped;
    if (code != CURLE_OK && !t.bodyCapped) {
      response.bodyError = Error(fmt::format("GET {}: {}", redacted(current), cause()));
    }
    return response;
  }
}

std::optional<std::string_view> ClientResponse::header(std::string_view name) const {
  for (const Header& field : headers) {
    if (equalsIgnoreCase(field.name, name)) return field.value;
  }
  return std::nullopt;
}

}  // namespace web
