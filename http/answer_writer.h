// Writing one answer to a connection: the header composed once, as much as
// the socket takes written at once, and only the rest (what did not fit, a
// file part, a streamed part) written asynchronously.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/connection.h"
#include "http/message.h"
#include "http/wire.h"

namespace web::internal {

class AnswerWriter {
 public:
  // Composes the header of `res` as it goes out to a request of HTTP
  // `version` (see wire::composeHeader) and writes what the socket takes now,
  // without waiting. True when that was the whole answer; otherwise rest()
  // writes the remainder. `res` must stay valid and unchanged until then.
  bool start(boost::asio::ip::tcp::socket& socket, Response& res, unsigned version, bool head,
             bool keepAlive);

  // Writes what start() left: the rest of the header and body, then each
  // stretch of the file part and its text, then the streamed part's pieces,
  // all within `limit`. False when the connection must end: a write failed
  // or timed out, the file ended before a piece did, or the streamed part did
  // not come to its size.
  boost::asio::awaitable<bool> rest(Connection& conn, Response& res,
                                    std::chrono::milliseconds limit);

 private:
  wire::Lent<std::string> header_;
  bool withBody_ = false;
  size_t written_ = 0;  // of the header and body, sent already
};

}  // namespace web::internal
