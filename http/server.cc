// The HTTP server: the listener, the per-connection coroutine and the worker
// pools for Blocking and Outgoing handlers.
#include "http/server.h"

#include <sched.h>

#include <sys/resource.h>
#include <sys/sendfile.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "common/log.h"
#include "http/wire.h"

namespace web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kHeaderLimit = 64 * 1024;
constexpr size_t kBodyChunk = 64 * 1024;
// Connections taken from the listening socket at one wake-up of the accept loop.
constexpr size_t kAcceptBatch = 256;
// What the quick path reads at most when a header did not fit in the first read.
constexpr size_t kQuickRead = 4096;
// After the last answer on a connection the server waits this long at most
// for the client to close its side (see lingerAndClose).
constexpr auto kLinger = std::chrono::seconds(5);

// Why reading a request stopped: the connection just ends, or it gets an
// error answer first.
enum class ReadFailure { None, Silent, BadRequest, HeaderTooLarge, MissingHost };

ReadFailure classify(const error_code& ec) {
  if (ec == bhttp::error::header_limit) return ReadFailure::HeaderTooLarge;
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message)
    return ReadFailure::Silent;
  if (&ec.category() == &bhttp::make_error_code(bhttp::error::bad_target).category())
    return ReadFailure::BadRequest;
  return ReadFailure::Silent;  // time-outs, resets, a closed socket
}

Response failureAnswer(ReadFailure failure) {
  switch (failure) {
    case ReadFailure::HeaderTooLarge:
      return plainError(431, "431 Request Header Fields Too Large");
    case ReadFailure::MissingHost:
      return plainError(400, "400 Bad Request: missing required Host header");
    default:
      return plainError(400, "400 Bad Request");
  }
}

// The text of an exception in flight, for the log.
std::string exceptionText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void logHandlerFailure(const Request& req, const std::exception_ptr& error) {
  logging::logf("Handler for {} {} failed: {}", std::string_view(req.method_string()),
                std::string_view(req.target()), exceptionText(error));
}

Response callHandler(const Route& route, const Request& req) {
  try {
    return std::visit(
        [&](const auto& kind) -> Response {
          if constexpr (std::is_same_v<std::decay_t<decltype(kind)>, Deferred>) {
            return plainError(500, "500 Internal Server Error");
          } else {
            return kind.run(req);
          }
        },
        route.handler);
  } catch (...) {
    logHandlerFailure(req, std::current_exception());
    return plainError(500, "500 Internal Server Error");
  }
}

// A coroutine that escaped with an exception is logged; serving goes on.
void logEscaped(std::exception_ptr error) {
  if (error) logging::logf("HTTP connection ended by an exception: {}", exceptionText(error));
}

std::string listenText(const ServerOptions& options) {
  bool v6 = options.address.find(':') != std::string::npos;
  return fmt::format("listen tcp {}{}{}:{}", v6 ? "[" : "", options.address, v6 ? "]" : "",
                     options.port);
}

// "Address already in use" -> "address already in use", as such texts read
// inside a longer message.
std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// The CPUs this process may run on (fewer than the machine's when it is pinned
// with taskset or a cgroup), one I/O thread each.
unsigned usableCpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

struct Server::Impl {
  struct Connection;

  Impl(const ServerOptions& o, Router r)
      : options(o),
        router(std::move(r)),
        workers(o.workerThreads != 0 ? o.workerThreads : workerThreadsFor(usableCpus())),
        pool(workers) {}

  ServerOptions options;
  Router router;
  size_t connectionCap = 0;
  // The open connections, and of them those waiting for a request, longest
  // waiting first. Declared before the contexts, whose end ends the sessions
  // that still count themselves here.
  std::mutex connectionsMutex;
  size_t openConnections = 0;  // guarded by connectionsMutex
  // Threaded through the connections themselves, so that a connection joins
  // and leaves it without allocating.
  struct WaitingList {
    Connection* oldest = nullptr;
    Connection* newest = nullptr;
    void pushBack(Connection& conn);
    void erase(Connection& conn);
  };
  WaitingList waitingQueue;  // guarded by connectionsMutex
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::optional<tcp::acceptor> acceptor;
  // Declared after the contexts so that it is joined before they go: a job
  // that finishes posts its answer back to a context.
  unsigned workers;
  asio::thread_pool pool;  // Blocking handlers
  // Outgoing handlers: made at the first such request.
  std::once_flag outgoingMade;
  std::optional<asio::thread_pool> outgoingPool;
  std::atomic<size_t> nextContext{0};
  uint16_t port = 0;

  Status bind(const tcp::endpoint& endpoint, bool dualStack);
  asio::awaitable<void> acceptLoop();
  // Serves a connection just accepted on the thread of `context`.
  void start(tcp::socket socket, asio::io_context& context);
  // A request read from a connection: the request to route, an error answer
  // after which the connection closes, or nothing (the connection just ends).
  struct Incoming {
    enum Outcome { Closed, Refused, Ready } outcome = Closed;
    Request request;
    Target target;
    bool keepAlive = false;
    Response answer;
  };
  // Counts a new connection in, as waiting; closes the connections that have
  // waited longest while more than the cap are open.
  void admit(const std::shared_ptr<Connection>& conn);
  // The connection starts or stops waiting for a request. stopWaiting() is
  // false when it was closed for the cap meanwhile.
  void startWaiting(Connection& conn);
  bool stopWaiting(Connection& conn);
  void release(Connection& conn);

  asio::awaitable<void> session(std::shared_ptr<Connection> conn);
  // What a connection does after a request: wait for the next, linger and
  // close, or just end.
  enum class Next { Request, Linger, End };
  // Reads, answers and writes one request whose first bytes have arrived. Its
  // frame holds the request and the answer, so they go when it returns.
  asio::awaitable<Next> serveRequest(Connection& conn);
  // The answer of a Deferred handler that the quick path started: given while
  // it ran, or later, from any thread, to writePending once it waits.
  struct DeferredAnswer {
    std::mutex mutex;
    std::optional<Response> early;  // given before anyone waited
    std::move_only_function<void(Response)> waiter;
  };
  // A request of the quick path whose answer must wait: for a route that
  // answers elsewhere, or for the socket (the rest goes out in writePending).
  struct Pending {
    Request request;
    const Route* route = nullptr;              // a route whose answer comes from elsewhere
    std::shared_ptr<DeferredAnswer> deferred;  // its answer, for a Deferred one started
    Response answer;
    unsigned version = 11;
    bool head = false;
    bool keepAlive = false;
    wire::Lent<std::string> header;
    bool withBody = false;
    size_t written = 0;  // of the header and body, sent already
  };
  // Serves a request that is already buffered whole, with no body or a body
  // of known length through the cap (the steady path of a kept-alive client),
  // without a coroutine of its own: parsed, and for a quick route answered
  // and written in this turn of the thread. Gives nothing, and leaves the
  // connection as it was, for any other request, which serveRequest reads as
  // usual. Sets `pending` when the answer comes from another thread or must
  // wait for the socket; its Next is then writePending's.
  std::optional<Next> serveQuick(Connection& conn, std::unique_ptr<Pending>& pending);
  // Composes the answer's header and writes what the socket takes now; true
  // when that was all.
  bool writeAtOnce(Connection& conn, Pending& p);
  // Starts a Deferred route's handler on the request; true when it answered
  // at once, its answer then in p.answer.
  bool startDeferred(Pending& p);
  asio::awaitable<Next> writePending(Connection& conn, Pending& pending);
  asio::awaitable<Incoming> readRequest(Connection& conn);
  // Reads the body into `body` through the cap. Gives the failure's text when
  // reading stopped short, and whether the body went past the cap.
  asio::awaitable<std::pair<std::optional<std::string>, bool>> readBody(
      Connection& conn, bhttp::request_parser<bhttp::buffer_body>& parser, std::string& body);
  // The answer of a handler that runs elsewhere (Blocking, Outgoing, Deferred).
  asio::awaitable<Response> answerElsewhere(const Route& route, const Request& req);
  // Writes the answer as it goes out to a request of `version`: the header
  // composed by wire::composeHeader and the body (string and shared bytes),
  // in one gathered write.
  asio::awaitable<bool> writeAnswer(Connection& conn, Response& res, unsigned version, bool head,
                                    bool keepAlive);
  // Writes an answer that is written in steps (a file part, a streamed part):
  // as writeAnswer, then the file's pieces, then the streamed pieces. False
  // when the connection must end: a write failed or timed out, the file ended
  // before a piece did, or the streamed part did not come to its size.
  asio::awaitable<bool> writeAnswerInSteps(Connection& conn, Response& res, unsigned version,
                                           bool head, bool keepAlive);
  asio::awaitable<Response> runOnPool(asio::thread_pool& jobs, const Route& route,
                                      const Request& req);
  asio::awaitable<Response> runDeferred(const Route& route, const Request& req);
  asio::thread_pool& outgoing();
};

Status Server::Impl::bind(const tcp::endpoint& endpoint, bool dualStack) {
  error_code ec;
  tcp::acceptor a(*contexts[0]);
  auto failed = [&](std::string_view op) {
    return fail(fmt::format("{}: {}: {}", listenText(options), op, lowerFirst(ec.message())));
  };
  if (a.open(endpoint.protocol(), ec); ec) return failed("socket");
  if (dualStack) {
    if (a.set_option(asio::ip::v6_only(false), ec); ec) return failed("setsockopt");
  }
  if (a.set_option(tcp::acceptor::reuse_address(true), ec); ec) return failed("setsockopt");
  if (a.bind(endpoint, ec); ec) return failed("bind");
  if (a.listen(tcp::acceptor::max_listen_connections, ec); ec) return failed("listen");
  port = a.local_endpoint(ec).port();
  acceptor.emplace(std::move(a));
  return {};
}

asio::awaitable<void> Server::Impl::acceptLoop() {
  // The listening socket is non-blocking, so that after each wake-up the loop
  // takes every connection already waiting (up to kAcceptBatch) at once: one
  // accept per turn of this thread's queue would leave a burst of new
  // connections waiting behind all the requests the thread serves meanwhile.
  error_code ec;
  acceptor->non_blocking(true, ec);
  for (;;) {
    asio::io_context& target = *contexts[nextContext++ % contexts.size()];
    auto [failed, socket] = co_await acceptor->async_accept(target, kTuple);
    if (failed == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    if (failed) {
      // Out of descriptors or memory: wait a little instead of spinning.
      logging::logf("HTTP accept failed: {}", failed.message());
      asio::steady_timer pause(acceptor->get_executor(), std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
      continue;
    }
    start(std::move(socket), target);
    for (size_t i = 1; i < kAcceptBatch; ++i) {
      asio::io_context& next = *contexts[nextContext % contexts.size()];
      tcp::socket more(next);
      // would_block ends the batch; another failure shows again at the next
      // async_accept, which reports it.
      if (acceptor->accept(more, ec); ec) break;
      ++nextContext;
      start(std::move(more), next);
    }
  }
}

void Server::Impl::start(tcp::socket socket, asio::io_context& context) {
  auto conn = std::make_shared<Connection>(std::move(socket));
  admit(conn);
  asio::co_spawn(context, session(std::move(conn)), logEscaped);
}

asio::awaitable<Response> Server::Impl::runOnPool(asio::thread_pool& jobs, const Route& route,
                                                  const Request& req) {
  // The job runs on the pool; its answer is handed back on this connection's
  // executor, where the coroutine resumes.
  return asio::async_initiate<decltype(asio::use_awaitable), void(Response)>(
      [&jobs, &route, &req](auto handler) {
        auto executor = asio::get_associated_executor(handler);
        asio::post(jobs, [&route, &req, executor, handler = std::move(handler)]() mutable {
          Response res = callHandler(route, req);
          asio::post(executor, [handler = std::move(handler), res = std::move(res)]() mutable {
            std::move(handler)(std::move(res));
          });
        });
      },
      asio::use_awaitable);
}

asio::thread_pool& Server::Impl::outgoing() {
  std::call_once(outgoingMade, [this] {
    outgoingPool.emplace(options.outgoingThreads != 0 ? options.outgoingThreads : workers);
  });
  return *outgoingPool;
}

asio::awaitable<Response> Server::Impl::runDeferred(const Route& route, const Request& req) {
  // The handler starts its work on this thread; the reply, from whatever
  // thread finishes the work, is handed back to this connection's executor.
  return asio::async_initiate<decltype(asio::use_awaitable), void(Response)>(
      [&route, &req](auto handler) {
        auto executor = asio::get_associated_executor(handler);
        Reply reply([executor, handler = std::move(handler)](Response res) mutable {
          asio::post(executor, [handler = std::move(handler), res = std::move(res)]() mutable {
            std::move(handler)(std::move(res));
          });
        });
        try {
          std::get<Deferred>(route.handler).run(req, std::move(reply));
        } catch (...) {
          // The reply, if the handler still held it, has answered 500.
          logHandlerFailure(req, std::current_exception());
        }
      },
      asio::use_awaitable);
}

namespace {

// The framing of a request body must be one the server and every proxy before
// it read alike (RFC 9112 section 6.3): a Transfer-Encoding is taken only as a
// single field "chunked" on an HTTP/1.1 request without a Content-Length. Any
// other Transfer-Encoding could make the body's bytes a second request.
bool ambiguousFraming(const bhttp::request_parser<bhttp::buffer_body>::value_type& header) {
  size_t codings = header.count(bhttp::field::transfer_encoding);
  if (codings == 0) return false;
  return codings != 1 || header.version() < 11 || header.count(bhttp::field::content_length) != 0 ||
         !beast::iequals(header[bhttp::field::transfer_encoding], "chunked");
}

// The text a handler sees in bodyError for a body that could not be read.
std::string bodyFailureText(const error_code& ec, std::chrono::milliseconds deadline) {
  if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream)
    return "connection closed before the end of the request body";
  if (ec == beast::error::timeout)
    return fmt::format("request body not complete within {}", deadline);
  if (&ec.category() == &bhttp::make_error_code(bhttp::error::bad_chunk).category())
    return "malformed chunked request body: " + ec.message();
  return "reading request body: " + ec.message();
}

using Clock = std::chrono::steady_clock;

// A connection's read buffer, lent from its thread while bytes of a request
// are buffered.
using ReadBuffer = wire::Lent<beast::flat_buffer>;

}  // namespace

namespace wire {
// Read buffers are kept while not grown past 16 KiB (one that held a huge
// header is freed instead).
template <>
struct Keeping<beast::flat_buffer> {
  static bool keep(const beast::flat_buffer& b) { return b.capacity() <= 16 * 1024; }
  static void clear(beast::flat_buffer& b) { b.clear(); }
};
}  // namespace wire

// One connection's state. An idle connection holds the socket, its deadline
// timer and this record, no read buffer.
struct Server::Impl::Connection : std::enable_shared_from_this<Connection> {
  explicit Connection(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
  tcp::socket socket;
  ReadBuffer buffer;  // empty while nothing is buffered between requests
  // Where an idle connection reads the first bytes of its next request. A
  // read, unlike a bare wait for readability, needs no change of the socket's
  // epoll registration, and a small request arrives here whole.
  std::array<char, 256> firstBytes;
  bool first = true;  // no request read yet
  // The current step's time limit (see setDeadline); max: none.
  Clock::time_point deadline = Clock::time_point::max();
  bool cancelOnly = false;  // at the deadline only stop the read (the body's limit)
  bool timedOut = false;    // the deadline passed during the current step
  // When the timer fires (max: not armed), and which arming is current.
  asio::steady_timer timer;
  Clock::time_point armedFor = Clock::time_point::max();
  unsigned armings = 0;
  // Guarded by the server's connectionsMutex.
  bool waiting = false;
  bool evicted = false;                // closed for the cap; no longer counted
  Connection* olderWaiting = nullptr;  // neighbours in the waiting queue
  Connection* newerWaiting = nullptr;
};

namespace {

using Connection = Server::Impl::Connection;

void arm(Connection& conn, Clock::time_point at);

// The timer fired: the step past its deadline is ended (the socket closed, or
// for a body only the read stopped); a deadline moved later is waited for.
void onTimer(const std::weak_ptr<Connection>& weak, unsigned arming, error_code ec) {
  auto conn = weak.lock();
  if (ec || !conn || conn->armings != arming) return;
  conn->armedFor = Clock::time_point::max();
  if (conn->deadline == Clock::time_point::max()) return;
  if (Clock::now() < conn->deadline) return arm(*conn, conn->deadline);
  conn->timedOut = true;
  error_code ignored;
  if (conn->cancelOnly) {
    conn->socket.cancel(ignored);
  } else {
    conn->socket.close(ignored);
  }
}

void arm(Connection& conn, Clock::time_point at) {
  conn.armedFor = at;
  unsigned arming = ++conn.armings;
  conn.timer.expires_at(at);
  conn.timer.async_wait(
      [weak = conn.weak_from_this(), arming](error_code ec) { onTimer(weak, arming, ec); });
}

// Gives the connection's next step `limit` from now. The timer is moved only
// when it would fire too late; a timer that fires early finds the later
// deadline and waits again, so the steady path of a kept-alive connection
// sets no timer per request.
void setDeadline(Connection& conn, std::chrono::milliseconds limit, bool cancelOnly = false) {
  conn.deadline = Clock::now() + limit;
  conn.cancelOnly = cancelOnly;
  conn.timedOut = false;
  if (conn.armedFor > conn.deadline) arm(conn, conn.deadline);
}

// The next step has no time limit (a handler at work).
void clearDeadline(Connection& conn) {
  conn.deadline = Clock::time_point::max();
  conn.timedOut = false;
}

// Ends a connection after its last answer: the sending side is shut first and
// what the client still sends is read and dropped until it closes, for at most
// kLinger. Closing with unread data would reset the connection, and the
// client could lose the answer before reading it. What is read goes to a
// buffer of the thread, shared by its lingering connections.
asio::awaitable<void> lingerAndClose(Connection& conn) {
  thread_local std::array<char, 16 * 1024> scratch;
  error_code ec;
  conn.socket.shutdown(tcp::socket::shutdown_send, ec);
  setDeadline(conn, std::chrono::duration_cast<std::chrono::milliseconds>(kLinger));
  while (!ec && !conn.timedOut) {
    auto [readError, n] = co_await conn.socket.async_read_some(asio::buffer(scratch), kTuple);
    ec = readError;
  }
  conn.socket.close(ec);
}

}  // namespace

void Server::Impl::WaitingList::pushBack(Connection& conn) {
  conn.olderWaiting = newest;
  conn.newerWaiting = nullptr;
  (newest != nullptr ? newest->newerWaiting : oldest) = &conn;
  newest = &conn;
}

void Server::Impl::WaitingList::erase(Connection& conn) {
  (conn.olderWaiting != nullptr ? conn.olderWaiting->newerWaiting : oldest) = conn.newerWaiting;
  (conn.newerWaiting != nullptr ? conn.newerWaiting->olderWaiting : newest) = conn.olderWaiting;
  conn.olderWaiting = conn.newerWaiting = nullptr;
}

void Server::Impl::admit(const std::shared_ptr<Connection>& conn) {
  std::vector<std::shared_ptr<Connection>> victims;
  {
    std::lock_guard lock(connectionsMutex);
    ++openConnections;
    conn->waiting = true;
    waitingQueue.pushBack(*conn);
    while (openConnections > connectionCap && waitingQueue.oldest != nullptr) {
      Connection* oldest = waitingQueue.oldest;
      waitingQueue.erase(*oldest);
      oldest->waiting = false;
      oldest->evicted = true;
      --openConnections;
      victims.push_back(oldest->shared_from_this());
    }
  }
  // Each socket is closed on its own connection's thread, where its reads run.
  for (auto& victim : victims) {
    auto executor = victim->socket.get_executor();
    asio::post(executor, [victim = std::move(victim)] {
      error_code ignored;
      victim->socket.close(ignored);
    });
  }
}

void Server::Impl::startWaiting(Connection& conn) {
  std::lock_guard lock(connectionsMutex);
  if (conn.evicted || conn.waiting) return;
  conn.waiting = true;
  waitingQueue.pushBack(conn);
}

bool Server::Impl::stopWaiting(Connection& conn) {
  std::lock_guard lock(connectionsMutex);
  if (conn.waiting) {
    waitingQueue.erase(conn);
    conn.waiting = false;
  }
  return !conn.evicted;
}

void Server::Impl::release(Connection& conn) {
  std::lock_guard lock(connectionsMutex);
  if (conn.evicted) return;
  if (conn.waiting) waitingQueue.erase(conn);
  conn.waiting = false;
  conn.evicted = true;
  --openConnections;
}

asio::awaitable<Server::Impl::Incoming> Server::Impl::readRequest(Connection& conn) {
  const ServerOptions& o = options;
  Incoming in;
  // A fresh connection's header time runs from the accept.
  if (!conn.first) setDeadline(conn, o.headerTimeout);
  conn.first = false;

  bhttp::request_parser<bhttp::buffer_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  auto [headerError, headerBytes] =
      co_await bhttp::async_read_header(conn.socket, *conn.buffer, parser, kTuple);
  if (!stopWaiting(conn)) co_return in;
  if (headerError) {
    ReadFailure failure = classify(headerError);
    if (failure == ReadFailure::Silent) co_return in;
    in.outcome = Incoming::Refused;
    in.answer = failureAnswer(failure);
    co_return in;
  }
  // The parser takes HTTP/1.0 and 1.1 only; 1.1 requires exactly one Host.
  const auto& header = parser.get();
  std::optional<Target> target;
  if (header.version() >= 11 && header.count(bhttp::field::host) != 1) {
    in.outcome = Incoming::Refused;
    in.answer = failureAnswer(ReadFailure::MissingHost);
    co_return in;
  }
  if (auto parsed = parseTarget(header.target()); parsed && !ambiguousFraming(header)) {
    in.target = std::move(*parsed);
  } else {
    in.outcome = Incoming::Refused;
    in.answer = failureAnswer(ReadFailure::BadRequest);
    co_return in;
  }

  std::string body;
  bool complete = true;
  if (!parser.is_done()) {
    if (header.version() >= 11 && beast::iequals(header[bhttp::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      setDeadline(conn, o.ioTimeout);
      auto [ec, n] = co_await asio::async_write(conn.socket, asio::buffer(kContinue), kTuple);
      if (ec) co_return in;
    }
    auto [failure, cut] = co_await readBody(conn, parser, body);
    in.request.bodyError = std::move(failure);
    complete = !in.request.bodyError && !cut;
  }
  in.request.base() = std::move(parser.get().base());
  in.request.body() = std::move(body);
  // After a body that was cut or broke off, where the next request would begin is unknown.
  in.keepAlive = in.request.keep_alive() && complete;
  in.outcome = Incoming::Ready;
  co_return in;
}

asio::awaitable<std::pair<std::optional<std::string>, bool>> Server::Impl::readBody(
    Connection& conn, bhttp::request_parser<bhttp::buffer_body>& parser, std::string& body) {
  const ServerOptions& o = options;
  // One deadline for the whole body, however it trickles in. It only stops
  // the read, so that the handler's answer can still be sent.
  setDeadline(conn, o.bodyTimeout, true);
  // A Content-Length body gets its block once, at its size through the cap;
  // each read then asks for no more than the length still announces, so the
  // block never grows.
  if (auto length = parser.content_length()) {
    body.reserve(static_cast<size_t>(std::min<uint64_t>(*length, o.bodyCap + 1)));
  }
  // Through the cap: one byte beyond it shows that there is more.
  while (!parser.is_done()) {
    size_t old = body.size();
    size_t chunk = std::min(kBodyChunk, o.bodyCap + 1 - old);
    if (auto announced = parser.content_length_remaining()) {
      chunk = static_cast<size_t>(std::clamp<uint64_t>(*announced, 1, chunk));
    }
    body.resize(old + chunk);
    parser.get().body().data = body.data() + old;
    parser.get().body().size = chunk;
    error_code ec;
    if (!conn.timedOut) {
      auto [readError, n] =
          co_await bhttp::async_read_some(conn.socket, *conn.buffer, parser, kTuple);
      ec = readError;
    }
    body.resize(old + chunk - parser.get().body().size);
    if (conn.timedOut && !parser.is_done()) ec = beast::error::timeout;
    if (ec && ec != bhttp::error::need_buffer) {
      co_return std::pair{std::optional(bodyFailureText(ec, o.bodyTimeout)), false};
    }
    if (body.size() > o.bodyCap) {
      body.resize(o.bodyCap);
      co_return std::pair{std::optional<std::string>(), true};
    }
  }
  co_return std::pair{std::optional<std::string>(), false};
}

asio::awaitable<Response> Server::Impl::answerElsewhere(const Route& route, const Request& req) {
  switch (route.dispatch()) {
    case Dispatch::Blocking:
      co_return co_await runOnPool(pool, route, req);
    case Dispatch::Outgoing:
      co_return co_await runOnPool(outgoing(), route, req);
    case Dispatch::Deferred:
      co_return co_await runDeferred(route, req);
    case Dispatch::Inline:
      break;
  }
  co_return callHandler(route, req);
}

namespace {

// The header and, when it follows, the body as one gathered write.
std::array<asio::const_buffer, 3> answerBuffers(const std::string& header, const Response& res,
                                                bool withBody) {
  if (!withBody) return {asio::buffer(header), asio::const_buffer(), asio::const_buffer()};
  auto body = wire::bodyBuffers(res);
  return {asio::buffer(header), body[0], body[1]};
}

}  // namespace

asio::awaitable<bool> Server::Impl::writeAnswer(Connection& conn, Response& res, unsigned version,
                                                bool head, bool keepAlive) {
  auto header = wire::Lent<std::string>::take();
  bool withBody = wire::composeHeader(res, version, head, keepAlive, *header);
  setDeadline(conn, options.ioTimeout);
  auto [ec, written] =
      co_await asio::async_write(conn.socket, answerBuffers(*header, res, withBody), kTuple);
  co_return !ec;
}

namespace {

// One sendfile(2) call moves at most this much, so that a fast reader of a
// large file lets the thread's other connections have their turn between
// calls.
constexpr int64_t kSendfileChunk = 1 << 20;

// Sends `length` bytes of `file` from `offset` straight from the page cache to
// the socket. False when the socket fails, its waits are cancelled, or the
// file ends first: it shrank since it was opened, and the length announced can
// no longer be kept.
asio::awaitable<bool> sendFileRange(tcp::socket& socket, int file, int64_t offset, int64_t length) {
  error_code ec;
  socket.native_non_blocking(true, ec);
  if (ec) co_return false;
  auto position = static_cast<off_t>(offset);
  while (length > 0) {
    ssize_t n = ::sendfile(socket.native_handle(), file, &position,
                           static_cast<size_t>(std::min(length, kSendfileChunk)));
    if (n > 0) {
      length -= n;
      co_await asio::post(socket.get_executor(), asio::use_awaitable);
      continue;
    }
    if (n == 0) co_return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
    auto [waitError] = co_await socket.async_wait(tcp::socket::wait_write, kTuple);
    if (waitError) co_return false;
  }
  co_return true;
}

}  // namespace

asio::awaitable<bool> Server::Impl::writeAnswerInSteps(Connection& conn, Response& res,
                                                       unsigned version, bool head,
                                                       bool keepAlive) {
  auto header = wire::Lent<std::string>::take();
  bool withBody = wire::composeHeader(res, version, head, keepAlive, *header);
  // One deadline for the whole answer, as for any other: at it the socket is
  // closed, which also ends sendfile's waits.
  setDeadline(conn, options.ioTimeout);

  // The header, the string body and the shared bytes, then each stretch of
  // the file and its text, then the streamed pieces.
  if (auto [ec, n] =
          co_await asio::async_write(conn.socket, answerBuffers(*header, res, withBody), kTuple);
      ec)
    co_return false;
  if (!withBody) co_return true;
  if (res.file) {
    const FilePart& part = *res.file;
    for (const FilePart::Piece& piece : part.pieces) {
      if (!co_await sendFileRange(conn.socket, part.file->fd(), piece.offset, piece.length))
        co_return false;
      if (piece.after.empty()) continue;
      if (auto [ec, n] = co_await asio::async_write(conn.socket, asio::buffer(piece.after), kTuple);
          ec)
        co_return false;
    }
  }
  if (res.stream) {
    // One string holds each piece in turn, so the part costs the memory of its
    // largest piece.
    StreamedPart& part = *res.stream;
    std::string piece;
    for (int64_t left = part.size; left > 0;) {
      piece.clear();
      part.next(piece);  // an exception ends the connection, logged (logEscaped)
      // Bytes short of the length announced, or past it, cannot be sent.
      if (piece.empty() || static_cast<int64_t>(piece.size()) > left) co_return false;
      left -= static_cast<int64_t>(piece.size());
      if (auto [ec, n] = co_await asio::async_write(conn.socket, asio::buffer(piece), kTuple); ec)
        co_return false;
    }
  }
  co_return true;
}

asio::awaitable<void> Server::Impl::session(std::shared_ptr<Connection> shared) {
  Connection& conn = *shared;
  error_code ignored;
  conn.socket.set_option(tcp::no_delay(true), ignored);
  // The quick path's reads and writes must never block the thread.
  conn.socket.non_blocking(true, ignored);
  struct Release {
    Impl& impl;
    Connection& conn;
    ~Release() { impl.release(conn); }
  } counted{*this, conn};
  setDeadline(conn, options.headerTimeout);
  for (;;) {
    startWaiting(conn);
    if (!conn.buffer || conn.buffer->size() == 0) {
      // Nothing buffered: wait for the next request's first bytes holding no
      // read buffer, then move them into one.
      conn.buffer.giveBack();
      if (!conn.first) setDeadline(conn, options.idleTimeout);
      auto [ec, n] = co_await conn.socket.async_read_some(asio::buffer(conn.firstBytes), kTuple);
      if (ec || n == 0) co_return;
      conn.buffer = ReadBuffer::take();
      conn.buffer->commit(
          asio::buffer_copy(conn.buffer->prepare(n), asio::buffer(conn.firstBytes, n)));
    }
    std::unique_ptr<Pending> pending;
    std::optional<Next> quick = serveQuick(conn, pending);
    Next next;
    if (pending) {
      next = co_await writePending(conn, *pending);
    } else if (quick) {
      next = *quick;
    } else {
      next = co_await serveRequest(conn);
    }
    pending.reset();
    if (next == Next::End) co_return;
    if (next == Next::Linger) {
      conn.buffer.giveBack();
      co_await lingerAndClose(conn);
      co_return;
    }
  }
}

asio::awaitable<Server::Impl::Next> Server::Impl::serveRequest(Connection& conn) {
  Incoming in = co_await readRequest(conn);
  if (in.outcome == Incoming::Closed) co_return Next::End;
  bool keepAlive = false;
  bool written = false;
  if (in.outcome == Incoming::Refused) {
    written = co_await writeAnswer(conn, in.answer, 11, false, false);
  } else {
    clearDeadline(conn);
    Router::Decision decision = router.decide(in.target, in.request.method());
    if (!decision.route) {
      in.answer = std::move(decision.answer);
    } else if (decision.route->dispatch() == Dispatch::Inline) {
      // A quick handler answers here, without a coroutine of its own.
      in.answer = callHandler(*decision.route, in.request);
    } else {
      in.answer = co_await answerElsewhere(*decision.route, in.request);
    }
    keepAlive = in.keepAlive;
    unsigned version = in.request.version();
    bool head = in.request.method() == bhttp::verb::head;
    if (in.answer.writtenInSteps()) {
      written = co_await writeAnswerInSteps(conn, in.answer, version, head, keepAlive);
    } else {
      written = co_await writeAnswer(conn, in.answer, version, head, keepAlive);
    }
  }
  if (!written) co_return Next::End;
  co_return keepAlive ? Next::Request : Next::Linger;
}

namespace {

// The length of a body the quick path can take as it stands in the buffer
// after its header: one of a known length through the cap, not waiting for a
// "100 Continue". Nothing for any other.
std::optional<size_t> plainBodyLength(bhttp::request_parser<bhttp::buffer_body>& parser,
                                      size_t cap) {
  if (parser.is_done()) return 0;
  auto length = parser.content_length();
  if (!length || *length > cap || parser.get().count(bhttp::field::expect) != 0) return {};
  return static_cast<size_t>(*length);
}

}  // namespace

std::optional<Server::Impl::Next> Server::Impl::serveQuick(Connection& conn,
                                                           std::unique_ptr<Pending>& pending) {
  beast::flat_buffer& buffer = *conn.buffer;
  bhttp::request_parser<bhttp::buffer_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  error_code ec;
  size_t used = parser.put(buffer.data(), ec);
  auto wholeHere = [&] {
    if (!parser.is_header_done()) return false;
    auto length = plainBodyLength(parser, options.bodyCap);
    return length && buffer.size() - used >= *length;
  };
  if ((ec == bhttp::error::need_more || (!ec && !wholeHere())) &&
      buffer.size() == conn.firstBytes.size()) {
    // The first read filled its small array: the rest of the request is most
    // likely waiting in the socket already.
    error_code readError;
    size_t n = conn.socket.read_some(buffer.prepare(kQuickRead), readError);
    buffer.commit(n);
    if (readError || n == 0) return std::nullopt;
    if (ec) used = parser.put(buffer.data(), ec);
  }
  if (ec || !wholeHere()) return std::nullopt;
  // Anything to refuse is left to serveRequest, which answers it.
  const auto& header = parser.get();
  if (header.version() >= 11 && header.count(bhttp::field::host) != 1) return std::nullopt;
  if (ambiguousFraming(header)) return std::nullopt;
  auto target = parseTarget(header.target());
  if (!target) return std::nullopt;
  Router::Decision decision = router.decide(*target, header.method());

  size_t bodyLength = *plainBodyLength(parser, options.bodyCap);
  conn.first = false;
  if (!stopWaiting(conn)) return Next::End;
  clearDeadline(conn);
  // The request and its answer stay on this stack unless they must wait.
  Pending p;
  Request& request = p.request;
  request.base() = std::move(parser.get().base());
  request.body().assign(static_cast<const char*>(buffer.data().data()) + used, bodyLength);
  buffer.consume(used + bodyLength);
  p.keepAlive = request.keep_alive();
  p.version = request.version();
  p.head = request.method() == bhttp::verb::head;
  if (decision.route != nullptr && decision.route->dispatch() != Dispatch::Inline) {
    // Its answer comes from elsewhere: writePending waits for it.
    p.route = decision.route;
    pending = std::make_unique<Pending>(std::move(p));
    if (decision.route->dispatch() != Dispatch::Deferred || !startDeferred(*pending))
      return Next::End;
    // A Deferred handler that answered at once: written at once, as a quick one.
    Pending& held = *pending;
    held.route = nullptr;
    Next next = held.keepAlive ? Next::Request : Next::Linger;
    if (!held.answer.writtenInSteps() && writeAtOnce(conn, held)) pending.reset();
    return next;
  }
  p.answer = decision.route != nullptr ? callHandler(*decision.route, request)
                                       : std::move(decision.answer);
  Next next = p.keepAlive ? Next::Request : Next::Linger;
  if (p.answer.writtenInSteps() || !writeAtOnce(conn, p))
    pending = std::make_unique<Pending>(std::move(p));
  return next;
}

bool Server::Impl::writeAtOnce(Connection& conn, Pending& p) {
  p.header = wire::Lent<std::string>::take();
  p.withBody = wire::composeHeader(p.answer, p.version, p.head, p.keepAlive, *p.header);
  auto buffers = answerBuffers(*p.header, p.answer, p.withBody);
  error_code ec;
  p.written = conn.socket.write_some(buffers, ec);
  if (ec) p.written = 0;  // would_block, or a failure that the async write reports
  return p.written == asio::buffer_size(buffers);
}

bool Server::Impl::startDeferred(Pending& p) {
  p.deferred = std::make_shared<DeferredAnswer>();
  Reply reply([slot = p.deferred](Response res) {
    std::unique_lock lock(slot->mutex);
    if (!slot->waiter) {
      slot->early = std::move(res);
      return;
    }
    auto waiter = std::move(slot->waiter);
    lock.unlock();
    waiter(std::move(res));
  });
  try {
    std::get<Deferred>(p.route->handler).run(p.request, std::move(reply));
  } catch (...) {
    // The reply, if the handler still held it, has answered 500.
    logHandlerFailure(p.request, std::current_exception());
  }
  std::unique_lock lock(p.deferred->mutex);
  if (!p.deferred->early) return false;
  p.answer = std::move(*p.deferred->early);
  lock.unlock();
  p.deferred.reset();
  return true;
}

namespace {

// The answer of a Deferred handler already started, handed to this
// connection's thread.
asio::awaitable<Response> awaitDeferred(std::shared_ptr<Server::Impl::DeferredAnswer> slot) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(Response)>(
      [slot = std::move(slot)](auto handler) {
        auto executor = asio::get_associated_executor(handler);
        auto resume = [executor, handler = std::move(handler)](Response res) mutable {
          asio::post(executor, [handler = std::move(handler), res = std::move(res)]() mutable {
            std::move(handler)(std::move(res));
          });
        };
        std::unique_lock lock(slot->mutex);
        if (slot->early) {
          Response res = std::move(*slot->early);
          lock.unlock();
          resume(std::move(res));
          return;
        }
        slot->waiter = std::move(resume);
      },
      asio::use_awaitable);
}

}  // namespace

asio::awaitable<Server::Impl::Next> Server::Impl::writePending(Connection& conn, Pending& p) {
  if (p.route != nullptr) {
    // Each co_await in a statement of its own: GCC 12 mishandles the
    // temporaries of co_await inside a conditional expression.
    if (p.deferred) {
      p.answer = co_await awaitDeferred(std::move(p.deferred));
    } else {
      p.answer = co_await answerElsewhere(*p.route, p.request);
    }
    if (!p.answer.writtenInSteps() && writeAtOnce(conn, p))
      co_return p.keepAlive ? Next::Request : Next::Linger;
  }
  bool written = false;
  if (p.answer.writtenInSteps()) {
    written = co_await writeAnswerInSteps(conn, p.answer, p.version, p.head, p.keepAlive);
  } else {
    setDeadline(conn, options.ioTimeout);
    beast::buffers_suffix rest(answerBuffers(*p.header, p.answer, p.withBody));
    rest.consume(p.written);
    auto [ec, n] = co_await asio::async_write(conn.socket, rest, kTuple);
    written = !ec;
  }
  if (!written) co_return Next::End;
  co_return p.keepAlive ? Next::Request : Next::Linger;
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  stop();
  // Handlers still queued are dropped; running ones are waited for.
  impl_->pool.stop();
  // After this no request makes the Outgoing pool; one being made is waited for.
  std::call_once(impl_->outgoingMade, [] {});
  if (impl_->outgoingPool) impl_->outgoingPool->stop();
  impl_->pool.join();
  if (impl_->outgoingPool) impl_->outgoingPool->join();
}

Result<std::unique_ptr<Server>> Server::listen(const ServerOptions& options, Router router) {
  auto impl = std::make_unique<Impl>(options, std::move(router));
  impl->connectionCap = options.maxConnections;
  if (impl->connectionCap == 0) {
    rlimit limit{};
    uint64_t files = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
    impl->connectionCap = connectionCapFor(files);
  }
  unsigned threads = options.ioThreads != 0 ? options.ioThreads : usableCpus();
  for (unsigned i = 0; i < threads; ++i) {
    impl->contexts.push_back(std::make_unique<asio::io_context>(1));
    impl->guards.push_back(asio::make_work_guard(*impl->contexts.back()));
  }

  Status bound;
  if (options.address.empty()) {
    // All interfaces: IPv6 accepting IPv4 too, or IPv4 alone where the host has no IPv6.
    bound = impl->bind(tcp::endpoint(tcp::v6(), options.port), true);
    if (!bound && bound.error().message().find("address already in use") == std::string::npos) {
      bound = impl->bind(tcp::endpoint(tcp::v4(), options.port), false);
    }
  } else {
    error_code ec;
    auto address = asio::ip::make_address(options.address, ec);
    if (ec) return fail(fmt::format("{}: invalid IP address", listenText(options)));
    bound = impl->bind(tcp::endpoint(address, options.port), false);
  }
  if (!bound) return std::unexpected(bound.error());
  asio::co_spawn(*impl->contexts[0], impl->acceptLoop(), logEscaped);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

uint16_t Server::port() const { return impl_->port; }

namespace {

// The I/O context that the calling thread runs, if it runs one.
thread_local asio::io_context* runningContext = nullptr;

}  // namespace

void afterQueuedWork(std::move_only_function<void()> f) {
  if (runningContext == nullptr) return f();
  asio::post(*runningContext, std::move(f));
}

void Server::run() {
  auto serve = [](asio::io_context& context) {
    // Only while this thread runs the context: afterwards (the server may be
    // gone) afterQueuedWork runs its work at once again.
    struct Running {
      asio::io_context* before;
      ~Running() { runningContext = before; }
    } running{std::exchange(runningContext, &context)};
    for (;;) {
      try {
        context.run();
        return;
      } catch (...) {
        // A stray exception must not end serving; go on with the next handler.
        logging::logf("HTTP I/O loop caught an exception: {}",
                      exceptionText(std::current_exception()));
      }
    }
  };
  std::vector<std::jthread> threads;
  for (size_t i = 1; i < impl_->contexts.size(); ++i) {
    threads.emplace_back([&serve, context = impl_->contexts[i].get()] { serve(*context); });
  }
  serve(*impl_->contexts[0]);
  stop();
}

void Server::stop() {
  for (auto& context : impl_->contexts) context->stop();
}

unsigned workerThreadsFor(unsigned cpus) { return 2 * std::max(1u, cpus) + 2; }

size_t connectionCapFor(uint64_t openFileLimit) {
  uint64_t reserve = std::max<uint64_t>(64, openFileLimit / 8);
  uint64_t cap = openFileLimit > reserve ? openFileLimit - reserve : 0;
  return static_cast<size_t>(std::clamp<uint64_t>(cap, 16, std::numeric_limits<size_t>::max()));
}

void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace web
