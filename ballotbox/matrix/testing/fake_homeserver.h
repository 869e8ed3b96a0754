// A Matrix homeserver stand-in for tests: a real HTTP or HTTPS server on a
// loopback port that answers whoami per access token, serves a client
// discovery document, and answers any path with a scripted reply (errors,
// odd bodies, slow or stalled answers, redirects).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ballotbox/matrix/testing/test_tls.h"

namespace matrix::testkit {

inline constexpr std::string_view kWhoamiPath = "/_matrix/client/v3/account/whoami";
inline constexpr std::string_view kDiscoveryPath = "/.well-known/matrix/client";

using Fields = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it.
struct SeenRequest {
  std::string method;
  std::string target;  // as sent, query included
  std::string path;    // target without its query
  Fields headers;

  // The first field of that name (any letter case).
  std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
  int status = 200;
  Fields headers;  // Content-Length is added unless given here
  std::string body;
  // Nothing of the answer is sent before this has passed.
  std::chrono::milliseconds delay{0};
  // Announces a body longer than `body`, sends `body`, then holds the
  // connection open until the server is destroyed.
  bool stallBody = false;
};

// A reply with Content-Type application/json.
Reply jsonReply(int status, std::string body);
// A redirect to location.
Reply redirectReply(std::string location, int status = 302);

using Handler = std::function<Reply(const SeenRequest&)>;

struct FakeHomeserverOptions {
  // The homeserver's base path: whoami is answered at pathPrefix + kWhoamiPath.
  std::string pathPrefix = {};
  // Serves HTTPS with this identity when set.
  std::optional<TlsIdentity> tls = {};
  std::string address = "127.0.0.1";
};

// Listens on a free port of options.address as soon as it is made and answers
// on its own thread until destroyed. Answers, in this order: a route set with
// route() for the request's path; whoami (per token, 401 M_MISSING_TOKEN or
// M_UNKNOWN_TOKEN otherwise); the discovery document once set; else 404.
// Safe to configure while it serves. Handlers run on the server's thread and
// should not block. Names below localhost ("sub.localhost") reach a loopback
// server too, which gives redirects to a subdomain without name resolution.
// Throws when it cannot listen (no such address).
class FakeHomeserver {
 public:
  explicit FakeHomeserver(FakeHomeserverOptions options = {});
  ~FakeHomeserver();

  FakeHomeserver(const FakeHomeserver&) = delete;
  FakeHomeserver& operator=(const FakeHomeserver&) = delete;

  unsigned short port() const;
  // "127.0.0.1:<port>" ("[::1]:<port>" for an IPv6 address): the authority
  // part of every URL of this server.
  std::string serverName() const;
  // "http://" or "https://", the server name, then path.
  std::string url(std::string_view path = "") const;
  // url(pathPrefix): what a client names as the homeserver.
  std::string baseUrl() const;

  // whoami answers 200 {"user_id":userId} for this token.
  void addUser(const std::string& accessToken, const std::string& userId);
  // whoami answers reply for this token.
  void setWhoamiReply(const std::string& accessToken, Reply reply);
  // kDiscoveryPath answers {"m.homeserver":{"base_url":homeserverBaseUrl}}.
  void setDiscovery(const std::string& homeserverBaseUrl);
  // Requests for exactly this path (query ignored) go to handler.
  void route(const std::string& path, Handler handler);

  std::vector<SeenRequest> requests() const;
  // Connections accepted so far.
  int connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace matrix::testkit
