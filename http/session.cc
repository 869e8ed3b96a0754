// A connection's requests through one pipeline of steps that are done at once
// when they can be: read, dispatch, answer.
#include "http/session.h"

#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/read_size.hpp>

#include "common/log.h"
#include "http/answer_writer.h"
#include "http/forwarded_prefix.h"
#include "http/request_reader.h"
#include "http/wire.h"

namespace web::internal {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// What a request's header is read in at once, without waiting, when its first
// bytes did not hold it whole: the rest is most likely in the socket already.
constexpr size_t kQuickRead = 4096;

void logHandlerFailure(const Request& req, const std::exception_ptr& error) {
  logging::error("Handler for {} {} failed: {}", std::string_view(req.method_string()),
                 std::string_view(req.target()), exceptionText(error));
}

Response callHandler(const Handler& run, const Request& req) {
  try {
    return run(req);
  } catch (...) {
    logHandlerFailure(req, std::current_exception());
    return plainError(500, "500 Internal Server Error");
  }
}

// An answer made elsewhere (on a pool, or later by a Deferred handler): given
// once, from any thread, and taken on the connection's thread: at once when it
// came before anyone waits, else posted to the waiting connection's queue.
class AnswerSlot {
 public:
  void give(Response res) {
    std::unique_lock lock(mutex_);
    if (!waiter_) {
      early_ = std::move(res);
      return;
    }
    auto waiter = std::move(waiter_);
    lock.unlock();
    waiter(std::move(res));
  }

  std::optional<Response> takeEarly() {
    std::lock_guard lock(mutex_);
    return std::exchange(early_, std::nullopt);
  }

  // The answer, handed to the calling coroutine's thread.
  static asio::awaitable<Response> await(std::shared_ptr<AnswerSlot> slot) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(Response)>(
        [slot = std::move(slot)](auto handler) {
          auto executor = asio::get_associated_executor(handler);
          auto resume = [executor, handler = std::move(handler)](Response res) mutable {
            asio::post(executor, [handler = std::move(handler), res = std::move(res)]() mutable {
              std::move(handler)(std::move(res));
            });
          };
          std::unique_lock lock(slot->mutex_);
          if (slot->early_) {
            Response res = std::move(*std::exchange(slot->early_, std::nullopt));
            lock.unlock();
            resume(std::move(res));
            return;
          }
          slot->waiter_ = std::move(resume);
        },
        asio::use_awaitable);
  }

 private:
  std::mutex mutex_;
  std::optional<Response> early_;  // given before anyone waited
  std::move_only_function<void(Response)> waiter_;
};

// What a connection does after a request: read the next, linger and close,
// or just end.
enum class Next { Request, Linger, End };

// One request from its first bytes to the end of its answer. Lent from the
// thread, so that the steady path allocates none.
struct Exchange {
  enum class Step { Header, Body, Dispatch, Write, Done };
  Step step = Step::Header;
  std::optional<RequestReader> reader;
  bool triedRead = false;    // the socket was read once without waiting
  bool headerTimed = false;  // the header's time limit runs
  Request request;
  Response answer;
  unsigned version = 11;
  bool head = false;
  bool keepAlive = false;
  std::shared_ptr<AnswerSlot> later;  // where an answer made elsewhere arrives
  AnswerWriter writer;
  Next next = Next::End;  // at Step::Done

  void reset() {
    step = Step::Header;
    reader.reset();
    triedRead = headerTimed = false;
    // Made anew, not assigned: an assignment would keep a large body's
    // block in the lent record.
    std::destroy_at(&request);
    std::construct_at(&request);
    std::destroy_at(&answer);
    std::construct_at(&answer);
    version = 11;
    head = keepAlive = false;
    later.reset();
    writer = {};
    next = Next::End;
  }
};

// What the request in progress waits for, if anything.
enum class Wait { Nothing, HeaderBytes, Body, Answer, Write };

}  // namespace
}  // namespace web::internal

namespace web::wire {
template <>
struct Keeping<internal::Exchange> {
  static bool keep(const internal::Exchange&) { return true; }
  static void clear(internal::Exchange& ex) { ex.reset(); }
};
}  // namespace web::wire

namespace web::internal {

namespace {

Wait finish(Exchange& ex, Next next) {
  ex.next = next;
  ex.step = Exchange::Step::Done;
  return Wait::Nothing;
}

// After an answer written whole: the one place that chooses between the next
// request and the end of the connection.
Wait answered(Exchange& ex) { return finish(ex, ex.keepAlive ? Next::Request : Next::Linger); }

// Runs a Blocking handler on `jobs`; its answer arrives in ex.later.
void runOn(asio::thread_pool& jobs, const Handler& run, Exchange& ex) {
  ex.later = std::make_shared<AnswerSlot>();
  asio::post(jobs,
             [&run, &req = ex.request, slot = ex.later] { slot->give(callHandler(run, req)); });
}

// Starts a Deferred handler; true when it answered at once, into ex.answer,
// else its answer arrives in ex.later.
bool startDeferred(const DeferredHandler& run, Exchange& ex) {
  ex.later = std::make_shared<AnswerSlot>();
  Reply reply([slot = ex.later](Response res) { slot->give(std::move(res)); });
  try {
    run(ex.request, std::move(reply));
  } catch (...) {
    // The reply, if the handler still held it, has answered 500.
    logHandlerFailure(ex.request, std::current_exception());
  }
  std::optional<Response> now = ex.later->takeEarly();
  if (!now) return false;
  ex.answer = std::move(*now);
  ex.later.reset();
  return true;
}

// Runs the route's handler where its kind says. True when the answer is in
// ex.answer now (an Inline handler, a Deferred one that answered at once);
// false when it will arrive in ex.later.
bool dispatch(const Serving& serving, const Route& route, Exchange& ex) {
  return std::visit(
      [&](const auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, Inline>) {
          ex.answer = callHandler(kind.run, ex.request);
          return true;
        } else if constexpr (std::is_same_v<Kind, Blocking>) {
          runOn(serving.blocking, kind.run, ex);
          return false;
        } else {
          return startDeferred(kind.run, ex);
        }
      },
      route.handler);
}

// Reads what the socket holds now into the buffer, once per request: the
// first bytes of a request that did not hold all of it most likely have the
// rest right behind them. False when nothing was read (tried already, nothing
// there yet, or the read failed: the awaited read that follows reports it).
bool readNow(Connection& conn, Exchange& ex) {
  if (ex.triedRead) return false;
  ex.triedRead = true;
  error_code ec;
  size_t n = conn.socket.read_some(conn.buffer->prepare(kQuickRead), ec);
  conn.buffer->commit(n);
  return !ec && n != 0;
}

// A whole request to its answer: the screen's, the router's (a redirect, a
// 404) or its route's handler's. True when the answer is in ex.answer now;
// false when it will arrive in ex.later.
bool route(const Serving& serving, Connection& conn, Exchange& ex) {
  clearDeadline(conn);
  ex.version = ex.request.version();
  ex.head = ex.request.method() == bhttp::verb::head;
  std::optional<Response> refused;
  if (serving.options.screen) refused = serving.options.screen(ex.request);
  Router::Decision decision;
  const Router& router = serving.routes.current(conn.routes);
  if (!refused) decision = router.decide(ex.reader->target(), ex.request.method());
  ex.reader.reset();
  ex.step = Exchange::Step::Write;
  if (refused) {
    ex.answer = std::move(*refused);
    return true;
  }
  if (!decision.route) {
    ex.answer = std::move(decision.answer);
    if (router.carriesForwardedPrefix()) carryForwardedPrefix(ex.request, ex.answer);
    return true;
  }
  return dispatch(serving, *decision.route, ex);
}

// Does the steps of the request that can be done now, with the bytes already
// buffered and what the socket takes at once; gives what the next step must
// wait for, or Nothing when the request is over (ex.next says what follows).
Wait advance(const Serving& serving, Connection& conn, Exchange& ex) {
  using Step = Exchange::Step;
  for (;;) {
    switch (ex.step) {
      case Step::Header: {
        if (!ex.reader) ex.reader.emplace();
        RequestReader::Step read = ex.reader->read(*conn.buffer);
        if (read == RequestReader::Step::NeedMore) {
          if (readNow(conn, ex)) continue;
          serving.connections.headerBegun(conn);
          return Wait::HeaderBytes;
        }
        if (!serving.connections.headerDone(conn)) return finish(ex, Next::End);
        conn.first = false;
        if (read == RequestReader::Step::Refuse) {
          ex.answer = ex.reader->refusal();
          ex.step = Step::Write;  // as HTTP/1.1, closing
        } else {
          ex.step = Step::Body;
        }
        continue;
      }
      case Step::Body:
        switch (ex.reader->takeWhole(*conn.buffer, serving.options.bodyCap, ex.request)) {
          case RequestReader::Body::Taken:
            break;
          case RequestReader::Body::Short:
            if (readNow(conn, ex)) continue;
            return Wait::Body;
          case RequestReader::Body::Awaited:
            return Wait::Body;
        }
        ex.keepAlive = ex.request.keep_alive();
        ex.step = Step::Dispatch;
        continue;
      case Step::Dispatch:
        if (!route(serving, conn, ex)) return Wait::Answer;
        continue;
      case Step::Write:
        // A graceful stop under way: this answer is the connection's last.
        if (serving.draining.load(std::memory_order_relaxed)) ex.keepAlive = false;
        if (ex.writer.start(conn.socket, ex.answer, ex.version, ex.head, ex.keepAlive))
          return answered(ex);
        return Wait::Write;
      case Step::Done:
        return Wait::Nothing;
    }
  }
}

// Waits for what advance() could not do at once, and does it.
asio::awaitable<void> awaitStep(const Serving& serving, Connection& conn, Exchange& ex, Wait wait) {
  switch (wait) {
    case Wait::HeaderBytes: {
      // A fresh connection's header time runs from the accept, a kept-alive
      // one's from the first byte of its request.
      if (!conn.first && !ex.headerTimed) setDeadline(conn, serving.options.headerTimeout);
      ex.headerTimed = true;
      auto space = conn.buffer->prepare(boost::beast::read_size(*conn.buffer, 65536));
      auto [ec, n] = co_await conn.socket.async_read_some(space, kTuple);
      if (ec || n == 0) {
        finish(ex, Next::End);
        co_return;
      }
      conn.buffer->commit(n);
      co_return;
    }
    case Wait::Body: {
      serving.connections.bodyBegun(conn);
      std::optional<bool> mayContinue =
          co_await ex.reader->readBody(conn, serving.options, ex.request);
      // A body closed for the cap is not handled.
      if (!serving.connections.bodyDone(conn) || !mayContinue) {
        finish(ex, Next::End);
        co_return;
      }
      ex.keepAlive = ex.request.keep_alive() && *mayContinue;
      ex.step = Exchange::Step::Dispatch;
      co_return;
    }
    case Wait::Answer:
      ex.answer = co_await AnswerSlot::await(std::move(ex.later));
      co_return;
    case Wait::Write: {
      bool written = co_await ex.writer.rest(conn, ex.answer, serving.options.ioTimeout);
      if (!written) {
        finish(ex, Next::End);
        co_return;
      }
      answered(ex);
      co_return;
    }
    case Wait::Nothing:
      break;
  }
}

// What a waiting connection's socket holds now, read into its first bytes
// without waiting; 0 when nothing is there (or the read failed).
size_t readWaitingNow(Connection& conn) {
  error_code ec;
  size_t n = conn.socket.read_some(asio::buffer(conn.firstBytes), ec);
  return ec ? 0 : n;
}

}  // namespace

void endWaitForDrain(Connection& conn) {
  if (conn.first) {
    setDeadline(conn, kFirstRequestWhileDraining);
    return;
  }
  error_code ignored;
  conn.socket.cancel(ignored);
}

std::string exceptionText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

asio::awaitable<void> serveConnection(const Serving& serving, std::shared_ptr<Connection> shared) {
  Connection& conn = *shared;
  error_code ignored;
  conn.socket.set_option(tcp::no_delay(true), ignored);
  // The steps done at once read and write without waiting: they must never
  // block the thread.
  conn.socket.non_blocking(true, ignored);
  struct Release {
    ConnectionTable& table;
    Connection& conn;
    ~Release() { table.release(conn); }
  } counted{serving.connections, conn};
  setDeadline(conn, serving.options.headerTimeout);
  for (;;) {
    serving.connections.startWaiting(conn);
    if (!conn.buffer || conn.buffer->size() == 0) {
      // Nothing buffered: wait for the next request's first bytes holding no
      // read buffer, then move them into one.
      conn.buffer.giveBack();
      size_t n = 0;
      if (serving.draining.load()) {
        // A graceful stop: a kept-alive connection serves only a request that
        // is there already; a fresh one waits a moment for its first.
        if (!conn.first) {
          n = readWaitingNow(conn);
          if (n == 0) co_return;
        } else {
          setDeadline(conn, kFirstRequestWhileDraining);
        }
      } else if (!conn.first) {
        setDeadline(conn, serving.options.idleTimeout);
      }
      if (n == 0) {
        auto [ec, got] =
            co_await conn.socket.async_read_some(asio::buffer(conn.firstBytes), kTuple);
        // The wait that a graceful stop ended (endWaitForDrain): bytes that
        // came meanwhile are still served.
        if (ec == asio::error::operation_aborted && serving.draining.load() && !conn.timedOut)
          got = readWaitingNow(conn);
        else if (ec)
          got = 0;
        if (got == 0) co_return;
        n = got;
      }
      conn.buffer = ReadBuffer::take();
      conn.buffer->commit(
          asio::buffer_copy(conn.buffer->prepare(n), asio::buffer(conn.firstBytes, n)));
    }
    auto ex = wire::Lent<Exchange>::take();
    for (Wait wait; (wait = advance(serving, conn, *ex)) != Wait::Nothing;) {
      co_await awaitStep(serving, conn, *ex, wait);
    }
    Next next = ex->next;
    ex.giveBack();
    if (next == Next::End) co_return;
    if (next == Next::Linger) {
      conn.buffer.giveBack();
      co_await lingerAndClose(conn);
      co_return;
    }
  }
}

}  // namespace web::internal
