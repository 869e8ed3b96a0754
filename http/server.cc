// The HTTP server: the listening socket, the accept loop, the I/O threads
// and the worker pool, and the server's lifetime. A connection is served by
// session.cc.
#include "http/server.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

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
#include <boost/system/system_error.hpp>

#include "common/cpus.h"
#include "common/log.h"
#include "common/threads.h"
#include "http/connection.h"
#include "http/session.h"

namespace web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using internal::exceptionText;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Connections taken from the listening socket at one wake-up of the accept loop.
constexpr size_t kAcceptBatch = 256;
// The most connections taken from the listening socket's queue when a graceful
// stop begins: the most a queue holds by default (SOMAXCONN).
constexpr size_t kQueuedAtDrain = 4096;

// A coroutine that escaped with an exception is logged; serving goes on.
void logEscaped(std::exception_ptr error) {
  if (error) logging::error("HTTP connection ended by an exception: {}", exceptionText(error));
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

}  // namespace

struct Server::Impl {
  Impl(const ServerOptions& o, Router r)
      : options(o),
        workers(o.workerThreads != 0         ? o.workerThreads
                : r.uses(Dispatch::Blocking) ? workerThreadsFor(cpus::usable())
                                             : 0),
        routes(std::move(r)),
        pool(workers, o.threadPrefix + "worker"),
        serving{options, routes, connections, pool, draining} {}

  ServerOptions options;
  // The open connections. Declared before the contexts, whose end ends the
  // sessions that still count themselves here.
  internal::ConnectionTable connections;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::optional<tcp::acceptor> acceptor;
  // Declared after the contexts so that it is joined before they go: a job
  // that finishes posts its answer back to a context.
  unsigned workers;
  RouteTable routes;
  threads::NamedPool pool;  // Blocking handlers
  std::atomic<bool> draining{false};
  internal::Serving serving;
  std::atomic<size_t> nextContext{0};
  uint16_t port = 0;
  // Kept open for the accept that finds no descriptor and no connection to
  // close: given up for the moment it takes to accept and close the new
  // connection. -1 when it could not be opened.
  int spare = -1;
  // Failed accepts not yet logged, and when the last line was written.
  uint64_t acceptFailures = 0;
  std::optional<internal::Clock::time_point> lastAcceptLine;
  // What the accept loop waits on while a connection closed for a descriptor
  // is being closed on its thread.
  std::optional<asio::steady_timer> victimClosed;

  ~Impl() {
    if (spare >= 0) ::close(spare);
  }

  Status bind(const tcp::endpoint& endpoint, bool dualStack);
  // Takes over a listening socket passed in (ServerOptions::socket).
  Status adopt(int fd);
  // On the accept loop's thread: takes the connections waiting in the
  // listening socket's queue, closes it, and ends the wait of every
  // connection that waits for a request (internal::endWaitForDrain).
  void drainOnAcceptThread();
  asio::awaitable<void> acceptLoop();
  // After an accept failed with `failed`: logs it at most once a second, and
  // when it found no descriptor frees one.
  asio::awaitable<void> acceptFailed(error_code failed);
  void logAcceptFailure(const error_code& failed);
  // Serves a connection just accepted on the thread of `context`.
  void start(tcp::socket socket, asio::io_context& context);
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

Status Server::Impl::adopt(int fd) {
  error_code ec;
  auto failed = [&](std::string_view op) {
    ::close(fd);
    return fail(
        fmt::format("listen on the passed socket {}: {}: {}", fd, op, lowerFirst(ec.message())));
  };
  sockaddr_storage local{};
  socklen_t size = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
    ec = error_code(errno, boost::system::system_category());
    return failed("getsockname");
  }
  tcp::acceptor a(*contexts[0]);
  if (a.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec); ec)
    return failed("assign");
  port = a.local_endpoint(ec).port();
  acceptor.emplace(std::move(a));
  return {};
}

void Server::Impl::drainOnAcceptThread() {
  if (acceptor && acceptor->is_open()) {
    // The connections the kernel has queued came before the stop: they are
    // served, their requests answered. (A passed socket stays open in the
    // service manager, which queues later ones for the next process.)
    error_code ec;
    acceptor->non_blocking(true, ec);
    for (size_t i = 0; i < kQueuedAtDrain; ++i) {
      asio::io_context& next = *contexts[nextContext % contexts.size()];
      tcp::socket more(next);
      if (acceptor->accept(more, ec); ec) break;
      ++nextContext;
      start(std::move(more), next);
    }
    acceptor->close(ec);  // the accept loop ends
  }
  for (auto& conn : connections.waitingNow()) {
    auto executor = conn->socket.get_executor();
    asio::post(executor, [this, conn = std::move(conn)] {
      if (connections.waiting(*conn)) internal::endWaitForDrain(*conn);
    });
  }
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
      co_await acceptFailed(failed);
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

void Server::Impl::logAcceptFailure(const error_code& failed) {
  ++acceptFailures;
  auto now = internal::Clock::now();
  if (lastAcceptLine && now - *lastAcceptLine < std::chrono::seconds(1)) return;
  if (acceptFailures == 1) {
    logging::error("HTTP accept failed: {}", failed.message());
  } else {
    logging::error("HTTP accept failed: {} ({} times since the last such line)", failed.message(),
                   acceptFailures);
  }
  lastAcceptLine = now;
  acceptFailures = 0;
}

asio::awaitable<void> Server::Impl::acceptFailed(error_code failed) {
  logAcceptFailure(failed);
  bool noDescriptor = failed == boost::system::errc::too_many_files_open ||
                      failed == boost::system::errc::too_many_files_open_in_system;
  if (noDescriptor) {
    if (auto victim = connections.evictWaiting()) {
      // Accepting again waits until its thread has closed it, or 50 ms at most.
      if (!victimClosed) victimClosed.emplace(acceptor->get_executor());
      asio::steady_timer& closed = *victimClosed;
      closed.expires_after(std::chrono::milliseconds(50));
      auto executor = victim->socket.get_executor();
      asio::post(executor, [victim = std::move(victim), &closed] {
        error_code ignored;
        victim->socket.close(ignored);
        asio::post(closed.get_executor(), [&closed] { closed.cancel(); });
      });
      co_await closed.async_wait(kTuple);
      co_return;
    }
    if (spare < 0) spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (spare >= 0) {
      // Nothing to close: the connection is taken and closed, so that its
      // client learns at once instead of waiting in the queue.
      ::close(spare);
      error_code ec;
      tcp::socket refused(acceptor->get_executor());
      acceptor->accept(refused, ec);
      refused.close(ec);
      spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (spare >= 0) co_return;
    }
  }
  // Out of memory, or no spare descriptor: wait a little instead of spinning.
  asio::steady_timer pause(acceptor->get_executor(), std::chrono::milliseconds(50));
  co_await pause.async_wait(kTuple);
}

void Server::Impl::start(tcp::socket socket, asio::io_context& context) {
  auto conn = std::make_shared<internal::Connection>(std::move(socket));
  connections.admit(conn);
  asio::co_spawn(context, internal::serveConnection(serving, std::move(conn)), logEscaped);
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  stop();
  // Handlers still queued are dropped; running ones are waited for.
  impl_->pool.stop();
  impl_->pool.join();
}

Result<std::unique_ptr<Server>> Server::listen(const ServerOptions& options, Router router) {
  auto impl = std::make_unique<Impl>(options, std::move(router));
  impl->connections.setCap(options.maxConnections);  // else set when run() starts
  impl->spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  rlimit limit{};
  const uint64_t files = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
  unsigned threads =
      options.ioThreads != 0 ? options.ioThreads : ioThreadsFor(cpus::usable(), files);
  for (unsigned i = 0; i < threads; ++i) {
    impl->contexts.push_back(std::make_unique<asio::io_context>(1));
    impl->guards.push_back(asio::make_work_guard(*impl->contexts.back()));
    // A timer makes the loop's reactor (its epoll, timer and wake-up
    // descriptors) now rather than at its first connection, so that the
    // descriptors counted when serving starts include them.
    asio::steady_timer reactorMade(*impl->contexts.back());
  }

  Status bound;
  if (options.socket >= 0) {
    bound = impl->adopt(options.socket);
  } else if (options.address.empty()) {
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
  RETURN_IF_ERROR(bound);
  asio::co_spawn(*impl->contexts[0], impl->acceptLoop(), logEscaped);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

uint16_t Server::port() const { return impl_->port; }

void Server::replaceRoutes(Router router) { impl_->routes.replace(std::move(router)); }

size_t Server::openConnections() const { return impl_->connections.open(); }

size_t Server::connectionCap() const { return impl_->connections.cap(); }

size_t Server::postToEachIoThread(const std::function<void()>& job) const {
  for (const auto& context : impl_->contexts) asio::post(*context, job);
  return impl_->contexts.size();
}

namespace {

// The I/O context that the calling thread runs, if it runs one.
thread_local asio::io_context* runningContext = nullptr;

}  // namespace

void afterQueuedWork(std::move_only_function<void()> f) {
  if (runningContext == nullptr) return f();
  asio::post(*runningContext, std::move(f));
}

Status Server::chooseConnectionCap() {
  if (impl_->options.maxConnections != 0 || impl_->connections.cap() != 0) return {};
  // Counted now, when the program has opened what it holds while it serves
  // (databases, listeners, clients, threads' event loops), and before any
  // connection is accepted.
  rlimit limit{};
  const uint64_t files = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
  const uint64_t open = openDescriptors();
  const size_t cap = connectionCapFor(files, open, impl_->options.programFiles);
  if (cap < kFewestConnections) {
    // Room for kFewestConnections, and as many again for the program's files.
    return fail(fmt::format(
        "the limit of {} open files leaves room for {} connections, fewer than {}: raise it to "
        "at least {} (ulimit -n, or LimitNOFILE= for a systemd service)",
        files, cap, kFewestConnections, open + 2 * kFewestConnections));
  }
  if (cap < kWellServedConnections) {
    // The least limit whose cap keeps the whole reserve beside 16.
    uint64_t enough = open + impl_->options.programFiles + 32 + kWellServedConnections;
    while (enough - open - impl_->options.programFiles - std::max<uint64_t>(32, enough / 16) <
           kWellServedConnections)
      ++enough;
    logging::warning(
        "Connections capped at {} by the limit of {} open files ({} open, the rest kept for the "
        "program's own files): raise it to at least {} for {} or more",
        cap, files, open, enough, kWellServedConnections);
  }
  impl_->connections.setCap(cap);
  return {};
}

void Server::run() {
  if (auto chosen = chooseConnectionCap(); !chosen) {
    logging::error("Cannot serve: {}", chosen.error().message());
    return;
  }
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
        logging::error("HTTP I/O loop caught an exception: {}",
                       exceptionText(std::current_exception()));
      }
    }
  };
  const std::string& prefix = impl_->options.threadPrefix;
  std::vector<std::jthread> ioThreads;
  for (size_t i = 1; i < impl_->contexts.size(); ++i) {
    ioThreads.emplace_back([&serve, &prefix, i, context = impl_->contexts[i].get()] {
      threads::nameThis(fmt::format("{}io {}", prefix, i));
      serve(*context);
    });
  }
  // The main thread keeps the program's name, which ps and systemd show.
  if (::gettid() != ::getpid()) threads::nameThis(prefix + "io 0");
  serve(*impl_->contexts[0]);
  stop();
}

void Server::beginDrain() {
  if (impl_->draining.exchange(true)) return;
  asio::post(*impl_->contexts[0], [impl = impl_.get()] { impl->drainOnAcceptThread(); });
}

size_t Server::awaitDrained(std::chrono::steady_clock::time_point deadline) const {
  for (;;) {
    const size_t open = impl_->connections.open();
    if (open == 0 || std::chrono::steady_clock::now() >= deadline) return open;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Server::stop() {
  for (auto& context : impl_->contexts) context->stop();
}

unsigned workerThreadsFor(unsigned cpus) { return threads::half(cpus, 2, 8); }

unsigned ioThreadsFor(unsigned cpus, uint64_t openFileLimit) {
  const uint64_t affordable = std::max<uint64_t>(1, openFileLimit / 16);
  return static_cast<unsigned>(std::min<uint64_t>(std::max(cpus, 1u), affordable));
}

size_t connectionCapFor(uint64_t openFileLimit, uint64_t openFiles, uint64_t programFiles) {
  const uint64_t margin = std::max<uint64_t>(32, openFileLimit / 16);
  const uint64_t left = openFileLimit > openFiles ? openFileLimit - openFiles : 0;
  const uint64_t reserve = programFiles + margin;
  uint64_t cap = left > reserve ? left - reserve : 0;
  if (cap < kWellServedConnections) cap = std::min<uint64_t>(kWellServedConnections, left / 2);
  return static_cast<size_t>(std::min<uint64_t>(cap, std::numeric_limits<size_t>::max()));
}

std::string startFailureText(const std::exception& error) {
  std::string text = fmt::format("Failed to start: {}", error.what());
  // Asio throws Boost's system_error, the standard library its own.
  const auto* std = dynamic_cast<const std::system_error*>(&error);
  const auto* boost = dynamic_cast<const boost::system::system_error*>(&error);
  const bool outOfFiles =
      (std != nullptr && std->code() == std::errc::too_many_files_open) ||
      (boost != nullptr && boost->code() == boost::system::errc::too_many_files_open);
  if (outOfFiles) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
      text += fmt::format(
          ": the limit of {} open files is too low to start; raise it (ulimit -n, or "
          "LimitNOFILE= for a systemd service)",
          limit.rlim_cur);
    }
  }
  return text;
}

size_t openDescriptors() {
  std::error_code ec;
  std::filesystem::directory_iterator fds("/proc/self/fd", ec);
  if (!ec) {
    // The listing's own descriptor is among those listed.
    size_t n = 0;
    for (; fds != std::filesystem::directory_iterator(); fds.increment(ec)) {
      if (ec) break;
      ++n;
    }
    if (!ec) return n > 0 ? n - 1 : 0;
  }
  // Without /proc: each descriptor number asked about, up to a bound.
  rlimit limit{};
  int highest = ::getrlimit(RLIMIT_NOFILE, &limit) == 0
                    ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 16))
                    : 1024;
  size_t n = 0;
  for (int fd = 0; fd < highest; ++fd) n += ::fcntl(fd, F_GETFD) != -1 ? 1 : 0;
  return n;
}

void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace web
