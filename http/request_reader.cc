// The rules a request meets before it is served, and the waits for its rest.
#include "http/request_reader.h"

#include <algorithm>
#include <limits>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

namespace web::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kHeaderLimit = 64 * 1024;
constexpr size_t kBodyChunk = 64 * 1024;

// The framing of a request body must be one the server and every proxy before
// it read alike (RFC 9112 section 6.3): a Transfer-Encoding is taken only as a
// single field "chunked" on an HTTP/1.1 request without a Content-Length. Any
// other Transfer-Encoding could make the body's bytes a second request.
template <class Header>
bool ambiguousFraming(const Header& header) {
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

}  // namespace

RequestReader::RequestReader() {
  parser_.header_limit(kHeaderLimit);
  parser_.body_limit(std::numeric_limits<std::uint64_t>::max());
}

RequestReader::Step RequestReader::read(beast::flat_buffer& buffer) {
  error_code ec;
  // The parser keeps what it has taken (a start line, whole fields), so
  // those bytes leave the buffer whatever the step.
  buffer.consume(parser_.put(buffer.data(), ec));
  if (ec == bhttp::error::need_more) return Step::NeedMore;
  if (ec) {
    refusal_ = ec == bhttp::error::header_limit ? Refusal::HeaderTooLarge : Refusal::BadRequest;
    return Step::Refuse;
  }
  // The parser takes HTTP/1.0 and 1.1 only; 1.1 requires exactly one Host.
  const auto& header = parser_.get();
  if (header.version() >= 11 && header.count(bhttp::field::host) != 1) {
    refusal_ = Refusal::MissingHost;
    return Step::Refuse;
  }
  auto target = parseTarget(header.target());
  if (!target || ambiguousFraming(header)) {
    refusal_ = Refusal::BadRequest;
    return Step::Refuse;
  }
  target_ = std::move(*target);
  return Step::Ready;
}

Response RequestReader::refusal() const {
  switch (refusal_) {
    case Refusal::HeaderTooLarge:
      return plainError(431, "431 Request Header Fields Too Large");
    case Refusal::MissingHost:
      return plainError(400, "400 Bad Request: missing required Host header");
    case Refusal::BadRequest:
      break;
  }
  return plainError(400, "400 Bad Request");
}

bool RequestReader::needsContinue() const {
  const auto& header = parser_.get();
  return !parser_.is_done() && header.version() >= 11 &&
         beast::iequals(header[bhttp::field::expect], "100-continue");
}

RequestReader::Body RequestReader::takeWhole(beast::flat_buffer& buffer, size_t cap, Request& req) {
  size_t length = 0;
  if (!parser_.is_done()) {
    auto announced = parser_.content_length();
    if (!announced || *announced > cap || needsContinue()) return Body::Awaited;
    if (*announced > buffer.size()) return Body::Short;
    length = static_cast<size_t>(*announced);
  }
  req.base() = std::move(parser_.get().base());
  req.body().assign(static_cast<const char*>(buffer.data().data()), length);
  buffer.consume(length);
  return Body::Taken;
}

asio::awaitable<std::optional<bool>> RequestReader::readBody(Connection& conn,
                                                             const ServerOptions& options,
                                                             Request& req) {
  std::string body;
  bool complete = true;
  if (!parser_.is_done()) {
    if (needsContinue()) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      setDeadline(conn, options.ioTimeout);
      auto [ec, n] = co_await asio::async_write(conn.socket, asio::buffer(kContinue), kTuple);
      if (ec) co_return std::nullopt;
    }
    auto [failure, cut] = co_await readBodyBytes(conn, options, body);
    req.bodyError = std::move(failure);
    complete = !req.bodyError && !cut;
  }
  req.base() = std::move(parser_.get().base());
  req.body() = std::move(body);
  // After a body that was cut or broke off, where the next request would begin is unknown.
  co_return complete;
}

asio::awaitable<std::pair<std::optional<std::string>, bool>> RequestReader::readBodyBytes(
    Connection& conn, const ServerOptions& options, std::string& body) {
  // One deadline for the whole body, however it trickles in. It only stops
  // the read, so that the handler's answer can still be sent.
  setDeadline(conn, options.bodyTimeout, true);
  // A Content-Length body gets its block once, at its size through the cap;
  // each read then asks for no more than the length still announces, so the
  // block never grows.
  if (auto length = parser_.content_length()) {
    body.reserve(static_cast<size_t>(std::min<uint64_t>(*length, options.bodyCap + 1)));
  }
  // Through the cap: one byte beyond it shows that there is more.
  while (!parser_.is_done()) {
    size_t old = body.size();
    size_t chunk = std::min(kBodyChunk, options.bodyCap + 1 - old);
    if (auto announced = parser_.content_length_remaining()) {
      chunk = static_cast<size_t>(std::clamp<uint64_t>(*announced, 1, chunk));
    }
    // The space read into is left as it is, not zero-filled first: only the
    // bytes that arrive are written, and the rest is cut off again below.
    body.resize_and_overwrite(old + chunk, [](char*, size_t n) { return n; });
    parser_.get().body().data = body.data() + old;
    parser_.get().body().size = chunk;
    error_code ec;
    if (!conn.timedOut) {
      auto [readError, n] =
          co_await bhttp::async_read_some(conn.socket, *conn.buffer, parser_, kTuple);
      ec = readError;
    }
    body.resize(old + chunk - parser_.get().body().size);
    conn.bodyBytes.store(body.size(), std::memory_order_relaxed);
    if (conn.timedOut && !parser_.is_done()) ec = beast::error::timeout;
    if (ec && ec != bhttp::error::need_buffer) {
      co_return std::pair{std::optional(bodyFailureText(ec, options.bodyTimeout)), false};
    }
    if (body.size() > options.bodyCap) {
      body.resize(options.bodyCap);
      co_return std::pair{std::optional<std::string>(), true};
    }
  }
  co_return std::pair{std::optional<std::string>(), false};
}

}  // namespace web::internal
