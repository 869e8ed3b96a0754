// Counting requests by route.
#include "ops/request_metrics.h"

#include <string_view>
#include <type_traits>
#include <variant>

#include "http/server.h"

namespace ops {

// Times handlers and counts their answers by route name, and reports those figures with each
// listener's connections to the metrics registry. A wrap() looks up or creates the route's
// figures, makes an observer that points at them, and returns the handler inside a function that
// reports status and elapsed time to that observer. The functions given to the registry read the
// same figures at scrape time, so routes wrapped after addTo() still appear. A mutex guards the
// list of routes, not the counting, and the RequestMetrics must outlive its wrapped handlers and
// the registry's use of it.
web::Handler observed(web::Handler handler, Observer seen) {
  return [handler = std::move(handler), seen = std::move(seen)](const web::Request& req) {
    const auto start = std::chrono::steady_clock::now();
    web::Response res = handler(req);
    seen(res.result_int(), std::chrono::steady_clock::now() - start);
    return res;
  };
}

// The reply may be called after the handler has returned, on another thread, so each request's
// reply holds its own share of the one observer.
web::DeferredHandler observed(web::DeferredHandler handler, Observer seen) {
  auto shared = std::make_shared<Observer>(std::move(seen));
  return [handler = std::move(handler), shared](const web::Request& req, web::Reply reply) {
    const auto start = std::chrono::steady_clock::now();
    // A reply dropped unanswered answers 500 through this one too, counted.
    handler(req, web::Reply([shared, start, reply = std::move(reply)](web::Response res) mutable {
              (*shared)(res.result_int(), std::chrono::steady_clock::now() - start);
              // Counted before it is sent: a client that has its answer finds it in the next
              // scrape.
              reply(std::move(res));
            }));
  };
}

web::RouteHandler observed(web::RouteHandler handler, Observer seen) {
  return std::visit(
      [&seen](auto& h) -> web::RouteHandler {
        using Kind = std::decay_t<decltype(h)>;
        // The type of h.run picks the overload above, and building the same Kind again keeps where
        // the handler runs. Moving `seen` is fine, as visit calls this once.
        return Kind(observed(std::move(h.run), std::move(seen)));
      },
      handler);
}

RequestMetrics::RouteStats& RequestMetrics::stats(const std::string& route) {
  std::lock_guard lock(mtx_);
  if (auto it = byRoute_.find(route); it != byRoute_.end()) return *it->second;
  // Held by pointer so that the reference returned, and the one in byRoute_, stay valid when the
  // vector grows.
  RouteStats& added = *routes_.emplace_back(std::make_unique<RouteStats>(route));
  byRoute_.emplace(route, &added);
  return added;
}

Observer RequestMetrics::observer(const std::string& route) {
  RouteStats* s = &stats(route);
  // Holds the figures themselves, so counting a request needs neither a lookup by name nor mtx_.
  return [s](unsigned status, std::chrono::nanoseconds took) {
    s->Codes.add(status);
    s->Seconds.observe(took);
  };
}

web::Handler RequestMetrics::wrap(const std::string& route, web::Handler handler) {
  return observed(std::move(handler), observer(route));
}

web::DeferredHandler RequestMetrics::wrap(const std::string& route, web::DeferredHandler handler) {
  return observed(std::move(handler), observer(route));
}

web::RouteHandler RequestMetrics::wrap(const std::string& route, web::RouteHandler handler) {
  return observed(std::move(handler), observer(route));
}

void RequestMetrics::addTo(metrics::Registry& registry, const std::string& prefix) const {
  registry.add(prefix + "_http_requests_total",
               "Requests answered by each route's handler, by route name and status code "
               "(\"other\" for a code not listed).",
               metrics::Type::Counter, [this](metrics::Samples& out) {
                 std::lock_guard lock(mtx_);
                 for (const auto& r : routes_) {
                   for (const auto& [code, n] : r->Codes.snapshot()) {
                     // Code 0 stands for the codes not listed: a 201 shows as code="other".
                     const std::string text = code == 0 ? "other" : std::to_string(code);
                     out.add({{"route", r->Route}, {"code", text}}, static_cast<double>(n));
                   }
                 }
               });
  registry.add(prefix + "_http_request_duration_seconds",
               "Time from a request's handler being called to its answer, by route name.",
               metrics::Type::Histogram, [this](metrics::Samples& out) {
                 std::lock_guard lock(mtx_);
                 for (const auto& r : routes_) out.histogram({{"route", r->Route}}, r->Seconds);
               });
}

void addConnectionMetrics(metrics::Registry& registry, const std::string& prefix,
                          std::vector<NamedServer> servers) {
  auto shared = std::make_shared<std::vector<NamedServer>>(std::move(servers));
  registry.add(
      prefix + "_http_open_connections", "Connections open now, by listener.", metrics::Type::Gauge,
      [shared](metrics::Samples& out) {
        for (const NamedServer& s : *shared) {
          // Asked at each scrape, so a listener that starts later appears then.
          if (const web::Server* server = s.Find())
            out.add({{"listener", s.Listener}}, static_cast<double>(server->openConnections()));
        }
      });
  registry.add(
      prefix + "_http_connection_cap",
      "Connections a listener holds open at most; past it the longest idle go first.",
      metrics::Type::Gauge, [shared](metrics::Samples& out) {
        for (const NamedServer& s : *shared) {
          if (const web::Server* server = s.Find())
            out.add({{"listener", s.Listener}}, static_cast<double>(server->connectionCap()));
        }
      });
}

}  // namespace ops
