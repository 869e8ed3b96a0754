// The static-file responder: one file opened at every request, with its
// modification time, conditional requests, byte ranges and content type.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace web {

// Answers a request with the file's current content. The file is opened and
// its size and time read here; a 200 or 206 carries it open as the answer's
// file part, and its bytes are read only while the answer is written (a file
// replaced meanwhile is sent as it was when opened). In order:
// - a request path ending in "/index.html": 301 to the same path without
//   "index.html", query kept; the file is not touched;
// - the file missing: 404 "404 page not found"; not readable: 403
//   "403 Forbidden"; a directory or any other failure: 500
//   "500 Internal Server Error";
// - Last-Modified is set from the file's modification time (whole seconds);
// - preconditions: If-Match (the file has no entity tag, so only "*" holds) or
//   else If-Unmodified-Since failing: 412; If-None-Match "*": 304 for GET and
//   HEAD, 412 otherwise; without If-None-Match, a GET or HEAD whose
//   If-Modified-Since is not older than the file: 304;
// - a Range header (honoured only for GET and HEAD, and only while an If-Range
//   date equals the file's time): one range 206 with Content-Range, several
//   206 multipart/byteranges, none satisfiable 416 with
//   "Content-Range: bytes */<size>", a malformed one 416; a Range on an empty
//   file, ranges adding up to more than the file, or more than 16 ranges
//   are ignored (200);
// - otherwise 200 with the whole file.
// Every 200 and 206 carries Accept-Ranges: bytes and the Content-Type: the one
// given, else the one of the file's extension, else a guess from its first
// 512 bytes (the only bytes read here).
Response serveFile(const Request& req, const std::filesystem::path& file,
                   std::optional<std::string_view> contentType);

// The content type of a file name's extension, any letter case ("x.HTML" ->
// "text/html; charset=utf-8"); empty when the extension is unknown.
std::string_view contentTypeOf(const std::filesystem::path& file);

// One byte range: the first byte and the number of bytes.
struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

enum class RangeError { Malformed, NoOverlap };

// Reads a Range header value ("bytes=0-4,-3,10-") against a content size:
// the ranges in the order given, clipped to the content (an empty list for
// "bytes=" alone). Ranges that start at or after the end, and the suffix range
// "-0", select nothing and are dropped; when all are dropped the result is
// NoOverlap. A value that does not start with "bytes=" or holds a range that is
// not "N-", "N-M" (N <= M) or "-N" is Malformed.
std::expected<std::vector<ByteRange>, RangeError> parseRange(std::string_view value, int64_t size);

}  // namespace web
