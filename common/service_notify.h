// Telling the service manager (systemd) how the program is: ready once it
// listens, alive for as long as each of its parts takes work, and stopping;
// and the listening sockets it passes (socket units).
//
// What this changes about the process, only when systemd asked for it in the
// environment: a datagram to $NOTIFY_SOCKET when the program is ready and when
// it begins to stop, $LISTEN_PID, $LISTEN_FDS and $LISTEN_FDNAMES taken out
// of the environment once the sockets they pass are taken, and,
// when the unit sets WatchdogSec= ($WATCHDOG_USEC), one thread of the
// watchdog's own ("watchdog") that every half interval asks the program's
// parts whether they work (Watchdog below) and, when every one does, sends
// "WATCHDOG=1". Without those variables nothing is sent, no thread runs and
// nothing is asked.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace service {

// Sends "READY=1" to the service manager. Does nothing when the program was
// not started by one with Type=notify (no $NOTIFY_SOCKET); a failure to send is
// logged and otherwise ignored, since serving goes on either way.
void notifyReady();

// Sends "STOPPING=1": the program has begun to stop. The same when no service
// manager listens.
void notifyStopping();

// A listening socket that the service manager opened and passed to this
// process (a socket unit's ListenStream=), with the unit's
// FileDescriptorName= ("public", "operator"; the unit's own name, as
// "ballotbox.socket", when it sets none).
struct PassedSocket {
  int fd = -1;
  std::string name;
};

// The listening TCP sockets passed to this process ($LISTEN_FDS from
// descriptor 3 on, when $LISTEN_PID is this process), in the order passed,
// each marked close-on-exec; the variables are taken out of the environment,
// so a second call finds none. A passed descriptor that is not a listening
// TCP socket is logged, closed and left out. Empty when none were passed.
std::vector<PassedSocket> takePassedSockets();
// Sends "RELOADING=1" with "MONOTONIC_USEC=" (the monotonic clock now) as a
// reload begins; notifyReady() says that it ended. The same conditions.
void notifyReloading();

// One part of the program that the watchdog asks at each round. Set one of the
// two ways.
struct Check {
  // Threads that take queued work and must never block long (an HTTP
  // server's I/O threads, the vote writers): hands `job` to each of them, to
  // run there after the work queued before it, and returns how many it went
  // to. The part works when each has run its job within the round.
  std::function<size_t(std::function<void()> job)> postToEach;
  // What the log line calls those threads: "I/O threads", "vote writers".
  std::string threads;

  // Or a question answered on the watchdog's thread within `limit`: empty
  // when the part works, else what is wrong ("the server did not answer
  // within 7500 ms"). For a part whose work may rightly wait long on a
  // neighbour, so that a job queued there could not show whether it works
  // (the task pool: periodic::stuckRuns).
  std::function<std::string(std::chrono::milliseconds limit)> ask;
};

// Feeds the service manager's watchdog while every part of the program works.
//
// The watchdog has a thread and timer of its own, which no other work of the
// program can hold: a feed fetch, a bot database read or a homeserver
// exchange that waits never delays it. Every half of the interval a round
// begins: each postToEach check gets a job for each of its threads, each ask
// check is asked, and the round waits until every job has run, for at most a
// quarter of the interval. When all have run and every answer is empty it
// sends "WATCHDOG=1" at once; otherwise it logs what did not answer and sends
// nothing, so that a part stalled for a whole interval gets the program ended
// (and restarted, with Restart=on-failure). A part stalled at any moment lets
// at most the round already under way ping after it. A part with a thread
// that has not run its job of an earlier round gets no new jobs (they would
// only pile up there) and counts as not answering until that one has run.
class Watchdog {
 public:
  // Starts the rounds at the interval that $WATCHDOG_USEC gives (when
  // $WATCHDOG_PID is set, only in that process), the first at once. Returns
  // null when no watchdog is asked for; then nothing is asked of `checks`.
  static std::unique_ptr<Watchdog> startIfAsked(std::vector<Check> checks);

  // The interval $WATCHDOG_USEC asks for in this process, or zero.
  static std::chrono::microseconds askedInterval();

  // Ends the rounds and waits for the thread; jobs still queued in the parts
  // run later and do nothing.
  ~Watchdog();

  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  struct Impl;

 private:
  explicit Watchdog(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether an HTTP server answers on 127.0.0.1:`port` within `limit`: a
// connection is made, "GET /" is written and the first bytes of an answer
// ("HTTP/") arrive. Any status counts: it is the serving loop that is asked
// about, not a route.
bool answersHttp(uint16_t port, std::chrono::milliseconds limit);

// answersHttp as a watchdog check: "the server did not answer within N ms"
// when it does not.
Check answersHttpCheck(uint16_t port);

}  // namespace service
