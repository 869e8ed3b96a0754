// The path router: exact routes, subtree routes ending in "/", the longest
// match winning, and the trailing-slash and clean-path redirects.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/beast/http/verb.hpp>

#include "common/string_hash.h"
#include "http/handler.h"
#include "http/message.h"

namespace web {

// The methods a route takes: one method, or every method.
using Method = std::optional<boost::beast::http::verb>;
inline constexpr Method kAnyMethod = std::nullopt;

struct Route {
  std::string pattern;
  RouteHandler handler{Inline(nullptr)};
  // A route that names its one method has every other answered 405 "Method
  // not allowed" before its handler runs (HEAD is not GET here); a route of
  // every method leaves the method to its handler.
  Method method = kAnyMethod;

  Dispatch dispatch() const { return dispatchOf(handler); }
};

// The router's decision for one request path.
struct RouteChoice {
  // The route whose handler answers; null for a redirect or when no route
  // matches (answered 404 "404 page not found").
  const Route* route = nullptr;
  // When not empty: answer 301 Moved Permanently with this Location.
  std::string location;
};

// A table of routes, filled before it is served and read without locks
// afterwards (a reload publishes a new one: RouteTable).
// Routes restrict no host; each may name the one method it takes.
class Router {
 public:
  Router() = default;
  Router(Router&&) = default;
  Router& operator=(Router&&) = default;

  // Registers a route. A pattern ending in "/" is a subtree route answering its
  // own path and every path below it; any other pattern answers exactly its
  // path. `only` names the one method the route takes, or none for every
  // method. A pattern that is empty, does not start with "/" or is registered
  // already, or an empty handler, is a programming error: the process ends
  // with a message on standard error.
  void handle(std::string pattern, RouteHandler h, Method only = kAnyMethod);
  // The same for a handler that runs where `d` says (not Deferred), and for a
  // Deferred one.
  void handle(std::string pattern, Handler h, Dispatch d = Dispatch::Inline,
              Method only = kAnyMethod);
  void handleDeferred(std::string pattern, DeferredHandler h, Method only = kAnyMethod);

  // Chooses for a percent-decoded request path and its raw query, in order:
  // a path that is not clean ("." or ".." segments, "//", no leading "/")
  // redirects to its cleaned form, except that a cleaned path P for which only
  // P + "/" is registered redirects straight to P + "/"; a clean such P
  // redirects to P + "/"; otherwise the exact route of the path, else the
  // longest subtree route that is a prefix of it, else no route. Redirects keep
  // the query.
  RouteChoice choose(std::string_view path, std::string_view rawQuery) const;

  // Answers a request that needs no handler (a redirect, a 404, a method the
  // route does not take, 405, or a target that cannot be read, 400) and
  // otherwise returns the route to run. Exactly one of the two results is set.
  struct Decision {
    const Route* route = nullptr;
    Response answer;
  };
  Decision decide(const Request& req) const;
  // The same for a target already read and the request's method (never
  // answered 400).
  Decision decide(const Target& target, boost::beast::http::verb method) const;

  // Whether any route's handler runs where `d` says.
  bool uses(Dispatch d) const;
  // Whether `pattern` is registered.
  bool has(std::string_view pattern) const { return exact(pattern) != nullptr; }

  // Whether the router's own redirects (of decide) carry the request's
  // X-Forwarded-Prefix (http/forwarded_prefix.h); off unless asked.
  void carryForwardedPrefix(bool carry) { carriesPrefix_ = carry; }
  bool carriesForwardedPrefix() const { return carriesPrefix_; }

 private:
  const Route* exact(std::string_view path) const;
  void add(Route r);

  // Every route by its pattern; subtree routes also in subtrees_, longest first.
  std::unordered_map<std::string, std::unique_ptr<Route>, StringHash, std::equal_to<>> routes_;
  std::vector<const Route*> subtrees_;
  bool carriesPrefix_ = false;
};

// The routes a server serves, replaced whole while it serves. Each
// connection holds the table it last read (a Held) and, per request, reads
// one counter to see whether a newer table was published: the hot path takes
// no lock and touches no shared count. A request keeps the table it was
// routed with, and everything its handlers hold, until its answer is given.
class RouteTable {
 public:
  struct Held {
    std::shared_ptr<const Router> routes;
    uint64_t version = 0;
  };

  explicit RouteTable(Router router)
      : current_(std::make_shared<const Router>(std::move(router))) {}
  RouteTable(const RouteTable&) = delete;
  RouteTable& operator=(const RouteTable&) = delete;

  // Publishes `router`: each connection's next request is routed by it.
  void replace(Router router);
  // The current routes, held in `held`; read afresh only when `held` is not
  // the latest.
  const Router& current(Held& held) const {
    const uint64_t version = version_.load(std::memory_order_acquire);
    if (held.routes == nullptr || held.version != version) refresh(held);
    return *held.routes;
  }

 private:
  void refresh(Held& held) const;

  mutable std::mutex mtx_;
  std::shared_ptr<const Router> current_;  // guarded by mtx_
  std::atomic<uint64_t> version_{1};       // written under mtx_
};

// The path as Go's path.Clean makes it, rooted at "/", with a trailing "/" kept
// when the path had one: "" -> "/", "a/b" -> "/a/b", "/a/./b/../c/" -> "/a/c/",
// "//x" -> "/x", "/.." -> "/".
std::string cleanPath(std::string_view path);

}  // namespace web
