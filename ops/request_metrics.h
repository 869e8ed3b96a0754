// Requests counted by route and status, with their latency, by wrapping each
// handler where a program builds its route table.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/handler.h"
#include "http/router.h"
#include "http/server.h"
#include "metrics/metrics.h"

namespace ops {

// Called after each answer of a handler with its status and the time from
// the handler's call to the answer (for a deferred handler, to its reply).
using Observer = std::function<void(unsigned status, std::chrono::nanoseconds took)>;

// The handler, calling `seen` after each answer.
web::Handler observed(web::Handler handler, Observer seen);
web::DeferredHandler observed(web::DeferredHandler handler, Observer seen);
// The same for a route's handler of any kind, which keeps where it runs.
web::RouteHandler observed(web::RouteHandler handler, Observer seen);

// The requests of every route of a program's table, by the route's name: the
// same route of every room ("getVotes" of /movies/getVotes, /books/getVotes
// and the one room's /getVotes) counts into one figure, so the series do not
// grow with the rooms. Routes are wrapped at start-up; a name wrapped again
// (another room, a second listener with the same table) counts into the same
// figures. Counting is relaxed atomics only.
class RequestMetrics {
 public:
  web::Handler wrap(const std::string& route, web::Handler handler);
  web::DeferredHandler wrap(const std::string& route, web::DeferredHandler handler);
  web::RouteHandler wrap(const std::string& route, web::RouteHandler handler);

  // Adds <prefix>_http_requests_total{route,code}, every code of
  // metrics::CodeCounts from the start and "other" for the rest, and
  // <prefix>_http_request_duration_seconds{route}, the routes by the names
  // they were wrapped with. Requests answered before any handler (a
  // redirect, a 404, a method the route does not take) are not counted.
  void addTo(metrics::Registry& registry, const std::string& prefix) const;

 private:
  struct RouteStats {
    explicit RouteStats(std::string route) : Route(std::move(route)) {}
    std::string Route;
    metrics::CodeCounts Codes;
    metrics::Histogram Seconds;
  };
  RouteStats& stats(const std::string& route);
  Observer observer(const std::string& route);

  // Added to at start-up and by reloads, while scrapes read them.
  mutable std::mutex mtx_;
  std::vector<std::unique_ptr<RouteStats>> routes_;       // guarded by mtx_
  std::unordered_map<std::string, RouteStats*> byRoute_;  // guarded by mtx_
};

// Adds <prefix>_http_open_connections{listener} and
// <prefix>_http_connection_cap{listener} for each named server; a null server
// (not listening) is left out.
struct NamedServer {
  std::string Listener;
  std::function<const web::Server*()> Find;  // the server, or null
};
void addConnectionMetrics(metrics::Registry& registry, const std::string& prefix,
                          std::vector<NamedServer> servers);

}  // namespace ops
