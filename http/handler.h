// What a route's handler is: where it runs (the three dispatch kinds), the
// answer a deferred one gives later, and the way for deferred handlers to
// group the work of requests that arrive together.
#pragma once

#include <functional>
#include <utility>
#include <variant>

#include "http/message.h"

namespace web {

// Where a handler runs. Inline handlers are quick and run on the I/O thread
// that read the request. Blocking handlers may wait on a database for a few
// seconds and run on the worker pool, so they never stall other connections.
// Deferred handlers start their work and return at once; the answer comes
// later through a Reply, so a waiting request (on a database, on another
// server) holds no thread.
enum class Dispatch { Inline, Blocking, Deferred };

// The answer to one deferred request. Call it once, from any thread; a Reply
// destroyed without being called answers 500 "500 Internal Server Error".
class Reply {
 public:
  using Send = std::move_only_function<void(Response)>;
  Reply() = default;
  explicit Reply(Send send) : send_(std::move(send)) {}
  Reply(Reply&&) = default;
  Reply& operator=(Reply&& other) noexcept;
  ~Reply();

  // Hands the answer to the connection. Later calls do nothing.
  void operator()(Response res);

 private:
  Send send_;
};

// A Deferred handler: runs on the I/O thread that read the request, so it must
// not block. The request stays valid until the reply is called.
using DeferredHandler = std::function<void(const Request&, Reply)>;

// A route's one handler, by where it runs (see Dispatch):
//   web::Blocking(bind(room, getVotes))
template <Dispatch where>
struct RunsOn {
  explicit RunsOn(Handler h) : run(std::move(h)) {}
  Handler run;
};
using Inline = RunsOn<Dispatch::Inline>;
using Blocking = RunsOn<Dispatch::Blocking>;
struct Deferred {
  explicit Deferred(DeferredHandler h) : run(std::move(h)) {}
  DeferredHandler run;
};
// In the order of Dispatch.
using RouteHandler = std::variant<Inline, Blocking, Deferred>;

inline Dispatch dispatchOf(const RouteHandler& h) { return static_cast<Dispatch>(h.index()); }

// Whether the handler holds no function.
bool isEmpty(const RouteHandler& h);

// Runs `f` on the calling I/O thread of a server once the work already queued
// there has run, the requests read before it among it: the way for Deferred
// handlers to do the work of requests that arrived together at once. Off an
// I/O thread (also on one that ran a server and returned from it), `f` runs
// now.
void afterQueuedWork(std::move_only_function<void()> f);

}  // namespace web
