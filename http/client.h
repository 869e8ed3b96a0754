// The outgoing HTTP client: GET requests over libcurl's multi interface on a
// thread of the client's own, one time limit for the whole exchange, redirects
// followed under our own rules, a check of every address a connection is made
// to, and bounds on how many exchanges run and wait at once: per host first
// asked, per peer address (one server under many names is one server), in
// all, and in lanes of places kept apart for chosen exchanges. A peer whose
// exchanges keep running into the time limit is refused for a back-off. The
// first client made starts libcurl for the whole process (curl_global_init),
// once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "common/error.h"
#include "http/client_options.h"

namespace web {

struct ClientResponse {
  long status = 0;
  // The final answer's header fields in the order received.
  Headers headers;
  // At most bodyCap bytes of the final answer's body.
  std::string body;
  // True when the body went on past bodyCap; the rest was not read.
  bool bodyCapped = false;
  // Set when the answer's header arrived but its body broke off (the time
  // limit, a lost connection); body then holds what arrived before.
  std::optional<Error> bodyError;

  // The value of the first header field of that name (any letter case).
  std::optional<std::string_view> header(std::string_view name) const;
};

// A client made once and used by any number of threads at once. Its exchanges
// run on one thread of its own, which waits on all their sockets at once, so
// a waiting exchange holds no thread; open connections, names and TLS
// sessions are kept for later exchanges. Cookies are never kept, certificates
// are verified, proxies in the environment are ignored (the connection check
// must see the real peer). Destroying the client abandons the exchanges still
// running or waiting: their callbacks are destroyed without being called.
class Client {
 public:
  // The descriptors one running exchange holds at the most: its socket and,
  // while a name is resolved, the resolver's pair or a connection kept for
  // later.
  static constexpr size_t kFilesPerExchange = 2;
  // Those of a client with these options, at the most: its exchanges that
  // run at once, in the common places and in each lane.
  static size_t filesAtMost(const ClientOptions& options);

  explicit Client(ClientOptions options);
  ~Client();

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends a GET request with the given header fields and returns the final
  // answer of any status. Fails, with an error naming the URL (its password
  // hidden) and the cause, when no answer arrives: the URL is malformed or not
  // http or https, a header name or value holds a control character (a value
  // may hold tabs), the name does not resolve, the connection is refused by the
  // peer or by allowConnect, the TLS handshake or certificate check fails, the
  // time limit passes before the answer's header is complete, a redirect is
  // malformed, leaves http and https or exceeds maxRedirects.
  // Also fails when the exchange can neither start nor wait (the bounds).
  // Blocks the calling thread: not for the callbacks of startGet.
  Result<ClientResponse> get(const std::string& url, const Headers& headers = {}) const;

  // What get() returns, handed to the callback of startGet.
  using Done = std::move_only_function<void(Result<ClientResponse>)>;

  // Starts the exchange get() would make and returns at once; its time limit
  // runs from this call. `done` is called once, with get()'s result, on one of
  // the client's callback threads (never the thread that drives the
  // exchanges, so it may block briefly; but see callbackThreads = 0).
  void startGet(std::string url, Headers headers, Done done) const;
  // The same in the places of the lane of that name (ClientOptions::lanes).
  void startGet(std::string url, Headers headers, Done done, std::string_view lane) const;

  const ClientOptions& options() const { return options_; }

  // What the client is doing, read without a lock: the exchanges running and
  // waiting for a slot now (lanes included), those refused so far for the
  // bounds, and those refused so far for a peer's back-off.
  struct Activity {
    size_t running = 0;
    size_t waiting = 0;
    uint64_t refused = 0;
    uint64_t backedOff = 0;
  };
  Activity activity() const;

 private:
  struct Shared;
  struct Exchange;

  ClientOptions options_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace web
