// HTTP messages as the handlers see them, the common answers (plain-text error,
// text, JSON, redirect) and the request target split into path and query.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/error.h"

namespace web {

// A request as the server read it. When reading the body failed (the client
// broke off, the chunked framing was wrong, or the body's time ran out), the
// handler is still called: bodyError holds the failure's text, the body holds
// what arrived before it, and the connection is closed after the answer.
struct Request : boost::beast::http::request<boost::beast::http::string_body> {
  using boost::beast::http::request<boost::beast::http::string_body>::request;
  std::optional<std::string> bodyError;
};

// An open file descriptor, closed with the object.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Bytes of an open file that an answer sends after its string body, read
// only while the answer is written, so a file of any size costs no memory.
// Each piece is a stretch of the file followed by a text (the multipart
// framing after a part, or nothing).
struct FilePart {
  struct Piece {
    int64_t offset = 0;
    int64_t length = 0;
    std::string after;
    friend bool operator==(const Piece&, const Piece&) = default;
  };
  std::shared_ptr<const OpenFile> file;
  std::vector<Piece> pieces;

  // The bytes the pieces send, texts included.
  int64_t size() const;
};

// Bytes that an answer makes while it is written, piece by piece, so that a
// large document is never held whole. `size` is their length in all; `next`
// appends the next piece to the (empty) string it is given, at least one byte
// each time, until `size` bytes have come. It is called on the connection's
// thread, between the writes of the pieces, and must hold whatever it reads.
struct StreamedPart {
  int64_t size = 0;
  std::function<void(std::string& piece)> next;
};

// An answer: the status, the header and a string body, then optionally bytes
// shared with other answers, a file part and a streamed part, sent after that
// body in this order. The server sets Content-Length over all four; a HEAD
// answer sends none of them.
struct Response : boost::beast::http::response<boost::beast::http::string_body> {
  using Message = boost::beast::http::response<boost::beast::http::string_body>;
  using Message::Message;
  Response() = default;
  Response(Message answer) : Message(std::move(answer)) {}
  // Bytes made once and sent by many answers as they stand (a cached
  // document), so no answer copies them. Never changed while an answer holds
  // them.
  std::shared_ptr<const std::string> shared;
  std::optional<FilePart> file;
  std::optional<StreamedPart> stream;

  // Whether the answer has bytes that are only read or made as it is written
  // (a file part or a streamed part).
  bool writtenInSteps() const { return file.has_value() || stream.has_value(); }
};

// A request handler. Handlers are bound at start-up and called for any number
// of requests at once, so they must be safe to call concurrently.
using Handler = std::function<Response(const Request&)>;

// The common error answer: the status, Content-Type "text/plain;
// charset=utf-8", X-Content-Type-Options "nosniff" and the message followed by
// one line feed as the body.
Response plainError(unsigned status, std::string_view message);

// The answer to a request whose body the server could not read (the client
// broke off, the chunked framing was wrong, the body's time ran out): 400
// "Failed to read request". None when the body was read whole. A route that
// reads a body asks it before its handler runs.
std::optional<Response> unreadBody(const Request& req);

// An answer with the given status, Content-Type and body.
Response textResponse(unsigned status, std::string_view contentType, std::string body);

// 200 with Content-Type "application/json" and the body as given (the caller
// ends it with its line feed).
Response jsonResponse(std::string body);

// 200 with Content-Type "application/json" and `document` sent as the body
// without a copy (Response::shared).
Response jsonResponse(std::shared_ptr<const std::string> document);

// A redirect: the status (301, 302, ...), Location as given and a short HTML
// body linking to it. The location must already be a valid URI reference
// (escapePath makes one from a decoded path).
Response redirect(unsigned status, std::string location);

// The request target split into its percent-decoded path and its query as it
// arrived (without the "?").
struct Target {
  std::string path;
  std::string rawQuery;
};

// Splits an origin-form target ("/a%20b?x=1") or an absolute-form one
// ("http://host/a?x=1", path "" when it has none) and decodes the path. Fails
// on any other form ("*", "host:443") and on a "%" not followed by two
// hexadecimal digits.
Result<Target> parseTarget(std::string_view target);

// A decoded path written back as the path of a URI: every byte outside the
// unreserved characters, the sub-delimiters, ":", "@" and "/" is
// percent-encoded, so the result is safe inside a Location header.
std::string escapePath(std::string_view path);

// An absolute path and a raw query joined as a Location value: the escaped
// path, then "?" and the query when the query is not empty.
std::string locationOf(std::string_view path, std::string_view rawQuery);

// A time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string httpDate(int64_t unixSeconds);

// Reads an HTTP date in any of its three forms: IMF-fixdate ("Sun, 06 Nov 1994
// 08:49:37 GMT"), the obsolete RFC 850 form ("Sunday, 06-Nov-94 08:49:37 GMT")
// and asctime's ("Sun Nov  6 08:49:37 1994"). Empty for anything else.
std::optional<int64_t> parseHttpDate(std::string_view text);

}  // namespace web
