// An answer written at once where the socket takes it, and its rest in steps.
#include "http/answer_writer.h"

#include <sys/sendfile.h>

#include <algorithm>
#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

namespace web::internal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One sendfile(2) call moves at most this much, so that a fast reader of a
// large file lets the thread's other connections have their turn between
// calls.
constexpr int64_t kSendfileChunk = 1 << 20;

// The header and, when it follows, the body as one gathered write.
std::array<asio::const_buffer, 3> answerBuffers(const std::string& header, const Response& res,
                                                bool withBody) {
  if (!withBody) return {asio::buffer(header), asio::const_buffer(), asio::const_buffer()};
  auto body = wire::bodyBuffers(res);
  return {asio::buffer(header), body[0], body[1]};
}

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

bool AnswerWriter::start(tcp::socket& socket, Response& res, unsigned version, bool head,
                         bool keepAlive) {
  header_ = wire::Lent<std::string>::take();
  withBody_ = wire::composeHeader(res, version, head, keepAlive, *header_);
  auto buffers = answerBuffers(*header_, res, withBody_);
  error_code ec;
  written_ = socket.write_some(buffers, ec);
  if (ec) written_ = 0;  // would_block, or a failure that the asynchronous write reports
  return written_ == asio::buffer_size(buffers) && !(withBody_ && res.writtenInSteps());
}

asio::awaitable<bool> AnswerWriter::rest(Connection& conn, Response& res,
                                         std::chrono::milliseconds limit) {
  // One deadline for the whole answer: at it the socket is closed, which also
  // ends sendfile's waits.
  setDeadline(conn, limit);
  boost::beast::buffers_suffix unsent(answerBuffers(*header_, res, withBody_));
  unsent.consume(written_);
  if (asio::buffer_size(unsent) != 0) {
    if (auto [ec, n] = co_await asio::async_write(conn.socket, unsent, kTuple); ec) co_return false;
  }
  if (!withBody_) co_return true;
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
      part.next(piece);  // an exception ends the connection, logged
      // Bytes short of the length announced, or past it, cannot be sent.
      if (piece.empty() || static_cast<int64_t>(piece.size()) > left) co_return false;
      left -= static_cast<int64_t>(piece.size());
      if (auto [ec, n] = co_await asio::async_write(conn.socket, asio::buffer(piece), kTuple); ec)
        co_return false;
    }
  }
  co_return true;
}

}  // namespace web::internal
