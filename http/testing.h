// Test helpers: a small blocking HTTP client over loopback, a raw-socket
// connection for hand-written bytes, and a server running on its own thread.
// Every call has a time limit, so a test that goes wrong fails instead of
// hanging.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "http/server.h"

namespace web::testing {

using Fields = std::vector<std::pair<std::string, std::string>>;

// One answer as received. status 0 means no answer arrived; error says why.
struct Reply {
  unsigned status = 0;
  unsigned version = 0;  // 11 for HTTP/1.1, 10 for HTTP/1.0
  Fields headers;
  std::string body;
  std::string error;

  // The first header field of that name (any letter case), "" when absent.
  std::string header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (boost::beast::iequals(key, name)) return value;
    }
    return {};
  }
  bool has(std::string_view name) const {
    for (const auto& field : headers) {
      if (boost::beast::iequals(field.first, name)) return true;
    }
    return false;
  }
};

namespace detail {

// Runs the io_context until the operation started by `start` completes; the
// stream's time limit ends it otherwise.
template <class Start>
boost::system::error_code await(boost::asio::io_context& ioc, Start start) {
  boost::system::error_code result;
  bool done = false;
  start([&](boost::system::error_code ec, auto&&...) {
    result = ec;
    done = true;
  });
  ioc.restart();
  while (!done && ioc.run_one() != 0) {
  }
  return result;
}

}  // namespace detail

// How a test sends the bytes of its requests: in one write, or cut after
// every line end ("\r\n": the start line, each field, the header's end, each
// chunk line), each piece a write of its own a moment after the one before,
// so that the server finds the request incomplete at every boundary between
// its fields. A table of requests runs both ways: the server must answer
// alike, however a request arrives.
enum class Sending { Whole, ByLine };
inline constexpr Sending kBothWays[] = {Sending::Whole, Sending::ByLine};
inline const char* sendingName(Sending how) {
  return how == Sending::Whole ? "sent whole" : "sent line by line";
}

// A client connection to 127.0.0.1:port that stays open across requests
// (keep-alive) until the server closes it.
class Connection {
 public:
  explicit Connection(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10))
      : stream_(ioc_), timeout_(timeout) {
    namespace asio = boost::asio;
    stream_.expires_after(timeout_);
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    connectError_ = detail::await(ioc_, [&](auto done) { stream_.async_connect(endpoint, done); });
  }

  bool connected() const { return !connectError_; }

  // Sends one request (HTTP/1.1 unless `version` says 10) and reads its answer.
  // Host is set unless the fields name one; Content-Length follows the body.
  Reply request(boost::beast::http::verb method, std::string target, std::string body = {},
                const Fields& fields = {}, unsigned version = 11) {
    namespace bhttp = boost::beast::http;
    Reply reply;
    if (connectError_) {
      reply.error = "connect: " + connectError_.message();
      return reply;
    }
    bhttp::request<bhttp::string_body> req{method, target, version};
    bool hasHost = false;
    for (const auto& [name, value] : fields) {
      req.insert(name, value);
      hasHost = hasHost || boost::beast::iequals(name, "host");
    }
    if (!hasHost) req.set(bhttp::field::host, "127.0.0.1");
    req.body() = std::move(body);
    if (!req.body().empty() || method == bhttp::verb::post || method == bhttp::verb::put)
      req.prepare_payload();
    stream_.expires_after(timeout_);
    if (auto ec = detail::await(ioc_, [&](auto done) { bhttp::async_write(stream_, req, done); })) {
      reply.error = "write: " + ec.message();
      return reply;
    }
    return readReply(method == bhttp::verb::head);
  }

  Reply get(std::string target, const Fields& fields = {}) {
    return request(boost::beast::http::verb::get, std::move(target), {}, fields);
  }

  // Reads one more answer (for requests sent with sendRaw).
  Reply readReply(bool head = false) {
    namespace bhttp = boost::beast::http;
    Reply reply;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.skip(head);
    stream_.expires_after(timeout_);
    if (auto ec = detail::await(
            ioc_, [&](auto done) { bhttp::async_read(stream_, buffer_, parser, done); })) {
      reply.error = "read: " + ec.message();
      return reply;
    }
    auto& res = parser.get();
    reply.status = res.result_int();
    reply.version = res.version();
    for (const auto& field : res) reply.headers.emplace_back(field.name_string(), field.value());
    reply.body = std::move(res.body());
    return reply;
  }

  // Sends bytes as they are.
  bool sendRaw(std::string_view bytes) {
    stream_.expires_after(timeout_);
    return !detail::await(ioc_, [&](auto done) {
      boost::asio::async_write(stream_, boost::asio::buffer(bytes.data(), bytes.size()), done);
    });
  }
  // The same, sent as `how` says.
  bool sendRaw(std::string_view bytes, Sending how) {
    if (how == Sending::Whole) return sendRaw(bytes);
    boost::system::error_code ignored;
    stream_.socket().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    while (!bytes.empty()) {
      size_t end = bytes.find("\r\n");
      size_t size = end == std::string_view::npos ? bytes.size() : end + 2;
      if (!sendRaw(bytes.substr(0, size))) return false;
      bytes.remove_prefix(size);
      if (!bytes.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    return true;
  }

  // Reads until the server closes the connection or `limit` passes; returns
  // what arrived. closedByPeer() then tells which of the two happened.
  std::string readUntilClose(std::chrono::milliseconds limit) {
    std::string out(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
    closedByPeer_ = false;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      stream_.expires_after(left);
      char chunk[4096];
      size_t got = 0;
      auto ec = detail::await(ioc_, [&](auto done) {
        auto onRead = [&got, done](boost::system::error_code e, size_t n) mutable {
          got = n;
          done(e);
        };
        stream_.async_read_some(boost::asio::buffer(chunk), onRead);
      });
      out.append(chunk, got);
      if (ec) {
        closedByPeer_ = ec != boost::beast::error::timeout;
        break;
      }
    }
    return out;
  }
  bool closedByPeer() const { return closedByPeer_; }

  // Shuts the sending side, as a client does that has nothing more to say.
  void shutdownSend() {
    boost::system::error_code ec;
    stream_.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
  }

 private:
  boost::asio::io_context ioc_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::chrono::milliseconds timeout_;
  boost::system::error_code connectError_;
  bool closedByPeer_ = false;
};

// One request on a fresh connection.
inline Reply request(uint16_t port, boost::beast::http::verb method, std::string target,
                     std::string body = {}, const Fields& fields = {}) {
  Connection connection(port);
  return connection.request(method, std::move(target), std::move(body), fields);
}

inline Reply get(uint16_t port, std::string target, const Fields& fields = {}) {
  return request(port, boost::beast::http::verb::get, std::move(target), {}, fields);
}

inline Reply post(uint16_t port, std::string target, std::string body, const Fields& fields = {}) {
  return request(port, boost::beast::http::verb::post, std::move(target), std::move(body), fields);
}

// Sends bytes on a fresh connection and returns everything the server sends
// until it closes the connection (or `limit` passes).
inline std::string rawExchange(uint16_t port, std::string_view bytes,
                               std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  Connection connection(port);
  if (!connection.connected() || !connection.sendRaw(bytes)) return {};
  return connection.readUntilClose(limit);
}

// A raw TCP connection to 127.0.0.1:port, or -1: one blocking descriptor and
// no event loop, with Nagle off so that single bytes leave at once. For
// clients that misbehave, and for many of them at once.
inline int connectRaw(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// A server serving on a thread of its own until the object goes.
class ServerThread {
 public:
  explicit ServerThread(std::unique_ptr<Server> server)
      : server_(std::move(server)), thread_([this] { server_->run(); }) {}
  ~ServerThread() {
    server_->stop();
    thread_.join();
  }
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  uint16_t port() const { return server_->port(); }
  Server& server() { return *server_; }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

}  // namespace web::testing
