// Telling the service manager (systemd) how the program is: ready once it
// listens, and alive for as long as it answers on its port.
//
// What this changes about the process, only when systemd asked for it in the
// environment: a datagram to $NOTIFY_SOCKET when the program is ready, and,
// when the unit sets WatchdogSec= ($WATCHDOG_USEC), one periodic task on the
// shared task loop (common/periodic.h) that every half interval opens a
// connection to the program's own port on 127.0.0.1, asks for "/" and, when an
// answer comes, sends "WATCHDOG=1". The environment is left as it is. Without
// those variables nothing is sent, no task runs and no connection is made.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/periodic.h"

namespace service {

// Sends "READY=1" to the service manager. Does nothing when the program was
// not started by one with Type=notify (no $NOTIFY_SOCKET); a failure to send is
// logged and otherwise ignored, since serving goes on either way.
void notifyReady();

// Feeds the service manager's watchdog while `alive` says the program works.
class Watchdog {
 public:
  // Starts pinging every half of the interval that $WATCHDOG_USEC gives (when
  // $WATCHDOG_PID is set, only in that process): each run calls `alive` with a
  // time limit of a quarter of the interval and sends "WATCHDOG=1" when it
  // returns true; when it returns false, a line is logged and nothing is sent,
  // so that after a whole interval without an answer systemd ends the program
  // (and restarts it, with Restart=on-failure). Returns null when no watchdog
  // is asked for.
  static std::unique_ptr<Watchdog> startIfAsked(
      std::function<bool(std::chrono::milliseconds)> alive);

  // The interval $WATCHDOG_USEC asks for in this process, or zero.
  static std::chrono::microseconds askedInterval();

 private:
  explicit Watchdog(std::unique_ptr<periodic::Task> task) : task_(std::move(task)) {}
  std::unique_ptr<periodic::Task> task_;
};

// Whether an HTTP server answers on 127.0.0.1:`port` within `limit`: a
// connection is made, "GET /" is written and the first bytes of an answer
// ("HTTP/") arrive. Any status counts: it is the serving loop that is asked
// about, not a route.
bool answersHttp(uint16_t port, std::chrono::milliseconds limit);

}  // namespace service
