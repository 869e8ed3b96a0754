// Reading one request from a connection: the rules a request must meet before
// it is served (the header limit, Host, the body's framing, the target), in
// one function over the bytes buffered, and the waits for what has not
// arrived yet (more of the header, a body that trickles in or is chunked, the
// "100 Continue" a client asked for).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "http/connection.h"
#include "http/message.h"
#include "http/server_options.h"

namespace web::internal {

class RequestReader {
 public:
  RequestReader();

  enum class Step {
    NeedMore,  // the header is not whole yet: read more and ask again
    Refuse,    // answer refusal() and close the connection
    Ready,     // the header is whole and may be served; target() is set
  };
  // Reads the request's header from the bytes buffered, consuming what it
  // has taken: on Ready the whole header (the body, if any, is next in the
  // buffer), on NeedMore what is parsed so far. Call again, with more bytes
  // buffered, after NeedMore.
  Step read(boost::beast::flat_buffer& buffer);

  // After Refuse: the answer ("431 Request Header Fields Too Large", "400 Bad
  // Request: missing required Host header" or "400 Bad Request").
  Response refusal() const;
  // After Ready:
  const Target& target() const { return target_; }

  // After Ready: when the body is already whole in the buffer and needs
  // nothing sent first (none; or a Content-Length through `cap` with no "100
  // Continue" asked), moves the request into `req` and consumes its body from
  // the buffer: Taken. Otherwise changes nothing: Short when such a body has
  // not all arrived yet, Awaited for any other body; readBody then.
  enum class Body { Taken, Short, Awaited };
  Body takeWhole(boost::beast::flat_buffer& buffer, size_t cap, Request& req);

  // After Ready: the rest of the body, awaited: first the "100 Continue" when
  // asked, then the body through `bodyCap` within `bodyTimeout`, then the
  // request moved into `req` (a body that broke off with its failure's text in
  // bodyError). Gives whether the connection may carry another request after
  // it (no failure, not cut at the cap); nothing when writing the "100
  // Continue" failed and the connection must just end.
  boost::asio::awaitable<std::optional<bool>> readBody(Connection& conn,
                                                       const ServerOptions& options, Request& req);

 private:
  using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;
  // The body through the cap into `body`. Gives the failure's text when
  // reading stopped short, and whether the body went past the cap.
  boost::asio::awaitable<std::pair<std::optional<std::string>, bool>> readBodyBytes(
      Connection& conn, const ServerOptions& options, std::string& body);
  bool needsContinue() const;

  enum class Refusal { BadRequest, HeaderTooLarge, MissingHost };
  Parser parser_;
  Target target_;
  Refusal refusal_ = Refusal::BadRequest;
};

}  // namespace web::internal
