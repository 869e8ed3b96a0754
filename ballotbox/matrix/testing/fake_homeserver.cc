// The test homeserver: Asio coroutines on one thread, Beast for reading
// requests, answers written as raw bytes so they can be cut short or stalled.
#include "ballotbox/matrix/testing/fake_homeserver.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

namespace matrix::testkit {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

// Runs a scriptable HTTP or HTTPS server on a background thread. The constructor binds and listens
// before it starts that thread, so clients can connect as soon as it returns. From there
// acceptLoop spawns one session per connection, session adds TLS when configured, and serve
// repeatedly reads a request, gets a Reply from answer and writes it out. The test's threads and
// the server thread share the reply maps, the discovery document and the request log under mtx.
// Options, TLS context and port are set before the thread starts and only read afterwards, so they
// need no lock.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string errorJson(std::string_view code, std::string_view message) {
  return boost::json::serialize(boost::json::object{{"errcode", code}, {"error", message}});
}

std::string serialize(const Reply& reply) {
  std::string raw =
      "HTTP/1.1 " + std::to_string(reply.status) + " " +
      std::string(beast::http::obsolete_reason(static_cast<beast::http::status>(reply.status))) +
      "\r\n";
  bool hasLength = false;
  for (const auto& [name, value] : reply.headers) {
    raw += name + ": " + value + "\r\n";
    // A Content-Length scripted in the reply wins, in any letter case, so a test can announce a
    // length that does not match the body.
    hasLength = hasLength || equalsIgnoreCase(name, "content-length");
  }
  if (!hasLength) {
    // With stallBody a 5-byte body is announced as 4101 bytes, so the client keeps waiting for
    // 4096 bytes that do not come.
    size_t announced = reply.body.size() + (reply.stallBody ? 4096 : 0);
    raw += "Content-Length: " + std::to_string(announced) + "\r\n";
  }
  raw += "\r\n";
  raw += reply.body;
  return raw;
}

}  // namespace

std::optional<std::string> SeenRequest::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (equalsIgnoreCase(field, name)) return value;
  }
  return std::nullopt;
}

Reply jsonReply(int status, std::string body) {
  return Reply{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

Reply redirectReply(std::string location, int status) {
  return Reply{status, {{"Location", std::move(location)}}, ""};
}

// The acceptor is built from io, so io must stay declared before it; that order also destroys the
// acceptor first.
struct FakeHomeserver::Impl {
  FakeHomeserverOptions options;
  asio::io_context io;
  std::optional<asio::ssl::context> tls;
  tcp::acceptor acceptor{io};
  unsigned short port = 0;
  std::thread thread;

  mutable std::mutex mtx;
  std::map<std::string, Reply> whoami;
  std::map<std::string, Handler> routes;
  std::optional<std::string> discovery;
  std::vector<SeenRequest> seen;
  std::atomic<int> connections{0};

  Reply answer(const SeenRequest& request) {
    std::unique_lock lock(mtx);
    // Logged before any answer is chosen, so requests() also shows requests that end in an error,
    // a delay or a stall.
    seen.push_back(request);
    if (auto route = routes.find(request.path); route != routes.end()) {
      // The handler is copied and the lock released before the call. The handler may itself call
      // route() or requests(), which would deadlock on this non-recursive mutex, and route() may
      // replace the map entry while the copy runs.
      Handler handler = route->second;
      lock.unlock();
      return handler(request);
    }
    if (request.path == options.pathPrefix + std::string(kWhoamiPath)) {
      auto authorization = request.header("Authorization");
      if (!authorization || !authorization->starts_with("Bearer ")) {
        return jsonReply(401, errorJson("M_MISSING_TOKEN", "Missing access token"));
      }
      // Skips the 7 characters of "Bearer "; what remains must equal a registered token exactly.
      auto known = whoami.find(authorization->substr(7));
      if (known == whoami.end()) {
        return jsonReply(401, errorJson("M_UNKNOWN_TOKEN", "Unrecognised access token"));
      }
      return known->second;
    }
    // Until a discovery document is set, this path falls through to the 404 below.
    if (request.path == kDiscoveryPath && discovery) return jsonReply(200, *discovery);
    return jsonReply(404, errorJson("M_UNRECOGNIZED", "Unrecognized request"));
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream) {
    // Lives across requests because a read may take in bytes of the next request; those stay here
    // for the next parser. The parser itself serves one message and is made anew each round.
    beast::flat_buffer buffer;
    for (;;) {
      beast::http::request_parser<beast::http::string_body> parser;
      parser.body_limit(1 << 20);
      // Room for long access tokens. No more: Beast throws, from outside the
      // coroutine, on a field longer than 64 KiB; past this limit the read
      // fails and the connection ends.
      parser.header_limit(64 * 1024);
      co_await beast::http::async_read(stream, buffer, parser, asio::use_awaitable);
      const auto& message = parser.get();
      SeenRequest request;
      request.method = std::string(message.method_string());
      request.target = std::string(message.target());
      // Without a '?' find returns npos and substr keeps the whole target; "/a?b=1" becomes "/a".
      request.path = request.target.substr(0, request.target.find('?'));
      for (const auto& field : message) {
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      Reply reply = answer(request);
      // Waiting on a timer suspends only this connection's coroutine. A sleep would block the
      // single thread and with it all other connections.
      if (reply.delay.count() > 0) {
        asio::steady_timer timer(io, reply.delay);
        co_await timer.async_wait(asio::use_awaitable);
      }
      // The serialized string is a temporary that lives until the whole co_await expression ends,
      // so the buffer stays valid during the write.
      co_await asio::async_write(stream, asio::buffer(serialize(reply)), asio::use_awaitable);
      if (reply.stallBody) {
        // Keeps the connection open without sending more; stopping io in the destructor abandons
        // the wait.
        asio::steady_timer timer(io, std::chrono::hours(1));
        co_await timer.async_wait(asio::use_awaitable);
      }
      if (!message.keep_alive()) co_return;
    }
  }

  // Takes the socket by value so that the coroutine owns it, and leaving the coroutine closes the
  // connection. An exception thrown by a route's handler also ends up in the catch below: the
  // client then sees the connection close without an answer.
  asio::awaitable<void> session(tcp::socket socket) {
    try {
      if (tls) {
        asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        co_await serve(stream);
      } else {
        co_await serve(socket);
      }
    } catch (const std::exception&) {
      // The peer went away or spoke nonsense: this connection is over.
    }
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      // as_tuple delivers the error as a value instead of throwing, so one failed accept does not
      // end the loop.
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) continue;
      // Counted before the TLS handshake, so a client that rejects the certificate still counts as
      // a connection.
      ++connections;
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }
};

FakeHomeserver::FakeHomeserver(FakeHomeserverOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (impl_->options.tls) {
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(impl_->options.tls->certificatePem));
    impl_->tls->use_private_key(asio::buffer(impl_->options.tls->privateKeyPem),
                                asio::ssl::context::pem);
  }
  // Port 0 lets the system pick a free port; the real number is read back after bind.
  tcp::endpoint endpoint(asio::ip::make_address(impl_->options.address), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Queued before the thread starts: run() returns at once when io has no work.
  asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeHomeserver::~FakeHomeserver() {
  // stop() makes run() return without finishing pending waits. The join must come before impl_ is
  // destroyed, since the thread still uses it and destroying a joinable std::thread terminates the
  // program.
  impl_->io.stop();
  impl_->thread.join();
}

unsigned short FakeHomeserver::port() const { return impl_->port; }

std::string FakeHomeserver::serverName() const {
  const std::string& address = impl_->options.address;
  // Only an IPv6 address contains a colon; it needs brackets to keep it apart from the port, as in
  // "[::1]:8080".
  bool v6 = address.find(':') != std::string::npos;
  return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(impl_->port);
}

std::string FakeHomeserver::url(std::string_view path) const {
  return (impl_->tls ? "https://" : "http://") + serverName() + std::string(path);
}

std::string FakeHomeserver::baseUrl() const { return url(impl_->options.pathPrefix); }

void FakeHomeserver::addUser(const std::string& accessToken, const std::string& userId) {
  setWhoamiReply(accessToken,
                 jsonReply(200, boost::json::serialize(boost::json::object{{"user_id", userId}})));
}

void FakeHomeserver::setWhoamiReply(const std::string& accessToken, Reply reply) {
  std::lock_guard lock(impl_->mtx);
  impl_->whoami[accessToken] = std::move(reply);
}

void FakeHomeserver::setDiscovery(const std::string& homeserverBaseUrl) {
  std::lock_guard lock(impl_->mtx);
  impl_->discovery = boost::json::serialize(
      boost::json::object{{"m.homeserver", boost::json::object{{"base_url", homeserverBaseUrl}}}});
}

void FakeHomeserver::route(const std::string& path, Handler handler) {
  std::lock_guard lock(impl_->mtx);
  impl_->routes[path] = std::move(handler);
}

std::vector<SeenRequest> FakeHomeserver::requests() const {
  std::lock_guard lock(impl_->mtx);
  return impl_->seen;
}

int FakeHomeserver::connections() const { return impl_->connections.load(); }

}  // namespace matrix::testkit
