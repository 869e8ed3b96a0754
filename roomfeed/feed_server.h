// The feed server: the rooms, their two reading tasks and the HTTP routes that
// serve each room's subs and users documents.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/periodic.h"
#include "http/listener.h"
#include "http/router.h"
#include "roomconfig/roomconfig.h"
#include "roomfeed/room.h"

namespace roomfeed {

struct Options {
  std::filesystem::path DataDir = "..";  // configuration and databases
  std::string Address;                   // listen address; empty: all interfaces
  uint16_t Port = 9080;                  // 0: any free port (tests)
  std::chrono::steady_clock::duration Period = std::chrono::seconds(30);  // between reads
};

class FeedServer {
 public:
  // Loads the configurations, sets up every room that gets a slug, starts the
  // rooms' reads and registers the routes, logging each room. Fails only when
  // no configuration loads; the error is that of loading.
  static Result<std::unique_ptr<FeedServer>> create(const Options& options);

  // Starts listening; fails with the listener's error text.
  Status listen();
  // Serves until stop().
  void run();
  void stop();

  uint16_t port() const;
  // The address as logged in the start line (":9080").
  std::string listenText() const;
  const std::vector<std::unique_ptr<Room>>& rooms() const { return rooms_; }

 private:
  explicit FeedServer(const Options& options)
      : options_(options), listener_(options.Address, options.Port) {}
  web::Router routes();

  Options options_;
  std::vector<roomconfig::Config> configs_;
  std::vector<std::unique_ptr<Room>> rooms_;
  std::vector<std::unique_ptr<periodic::Task>> tasks_;
  web::Listener listener_;
};

}  // namespace roomfeed
