// Tests of the counting of requests by route, over real HTTP on a side server.
#include "ops/request_metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "http/testing.h"
#include "ops/side_server.h"

namespace ops {
namespace {

// Each kind of handler is counted by the status it answered, a deferred one
// when its reply is called, also with the 500 of a reply dropped unanswered;
// a name wrapped twice (two listeners with the same table, the same route of
// two rooms) counts into one figure; every listed code of every route is
// there at 0 before its first answer, and a code not listed counts as
// "other".
TEST(RequestMetricsTest, EachKindOfHandlerCountedByRouteNameAndStatus) {
  RequestMetrics requests;
  metrics::Registry registry;
  requests.addTo(registry, "demo");
  auto table = [&requests] {
    web::Router router;
    for (const char* room : {"/movies", "/books"}) {
      router.handle(std::string(room) + "/inline",
                    requests.wrap("inline", web::RouteHandler(web::Inline([](const web::Request&) {
                                    return web::textResponse(200, "text/plain", "ok");
                                  }))));
    }
    router.handle(
        "/blocking",
        requests.wrap("blocking", web::RouteHandler(web::Blocking([](const web::Request&) {
                        return web::plainError(403, "no");
                      }))));
    router.handle(
        "/later",
        requests.wrap("later",
                      web::RouteHandler(web::Deferred([](const web::Request&, web::Reply reply) {
                        std::thread([r = std::move(reply)]() mutable {
                          r(web::textResponse(201, "text/plain", "made"));
                        }).detach();
                      }))));
    router.handle(
        "/dropped",
        requests.wrap("dropped",
                      web::RouteHandler(web::Deferred([](const web::Request&, web::Reply) {}))));
    return router;
  };
  auto first = SideServer::start(sideServerOptions("127.0.0.1", 0, "ops "), table());
  auto second = SideServer::start(sideServerOptions("127.0.0.1", 0, "ops "), table());
  ASSERT_TRUE(first && second);
  const std::string before = registry.expose();
  for (const char* line : {
           "demo_http_requests_total{route=\"inline\",code=\"200\"} 0\n",
           "demo_http_requests_total{route=\"blocking\",code=\"403\"} 0\n",
           "demo_http_requests_total{route=\"dropped\",code=\"other\"} 0\n",
           "demo_http_request_duration_seconds_count{route=\"later\"} 0\n",
       }) {
    EXPECT_NE(before.find(line), std::string::npos) << line << "\nin\n" << before;
  }

  for (uint16_t port : {(*first)->port(), (*second)->port()}) {
    EXPECT_EQ(web::testing::get(port, "/movies/inline").status, 200);
    EXPECT_EQ(web::testing::get(port, "/books/inline").status, 200);
    EXPECT_EQ(web::testing::get(port, "/blocking").status, 403);
    EXPECT_EQ(web::testing::get(port, "/later").status, 201);
    EXPECT_EQ(web::testing::get(port, "/dropped").status, 500);
  }
  EXPECT_EQ(web::testing::get((*first)->port(), "/nowhere").status,
            404);  // no handler: not counted

  const std::string text = registry.expose();
  for (const char* line : {
           "demo_http_requests_total{route=\"inline\",code=\"200\"} 4\n",
           "demo_http_requests_total{route=\"blocking\",code=\"403\"} 2\n",
           "demo_http_requests_total{route=\"later\",code=\"other\"} 2\n",
           "demo_http_requests_total{route=\"dropped\",code=\"500\"} 2\n",
           "demo_http_requests_total{route=\"dropped\",code=\"404\"} 0\n",
           "demo_http_request_duration_seconds_count{route=\"later\"} 2\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
  }
  EXPECT_EQ(text.find("nowhere"), std::string::npos);
  EXPECT_EQ(text.find("movies"), std::string::npos);
  // The answers changed the figures, never the series.
  auto series = [](const std::string& exposed) {
    std::vector<std::string> names;
    for (size_t at = 0; at < exposed.size();) {
      size_t end = exposed.find('\n', at);
      std::string line = exposed.substr(at, end - at);
      if (!line.empty() && line[0] != '#') names.push_back(line.substr(0, line.rfind(' ')));
      at = end + 1;
    }
    return names;
  };
  EXPECT_EQ(series(text), series(before));
}

}  // namespace
}  // namespace ops
