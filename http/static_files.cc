// The static-file responder.
#include "http/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <memory>
#include <random>

#include <fmt/format.h>

#include "common/ascii.h"

namespace web {

namespace bhttp = boost::beast::http;

namespace {

// Ranges beyond this many get the whole file: each part costs a frame and a
// write, so a long list is a cheap way to make the server work.
constexpr size_t kMaxRanges = 16;
// The bytes that the stand-in for content sniffing looks at.
constexpr size_t kSniffBytes = 512;

// A regular file opened for one request, with what fstat said of it then.
struct OpenedFile {
  std::shared_ptr<const OpenFile> file;
  int64_t size = 0;
  int64_t mtime = 0;
};

Response failureFor(int error) {
  if (error == ENOENT || error == ENOTDIR) return plainError(404, "404 page not found");
  if (error == EACCES || error == EPERM) return plainError(403, "403 Forbidden");
  return plainError(500, "500 Internal Server Error");
}

// Opens a regular file and reads its size and time; its bytes are read only
// when the answer is written. The error is the answer to give.
std::expected<OpenedFile, Response> openFile(const std::filesystem::path& file) {
  // O_NONBLOCK: opening a FIFO put in the file's place must not hang the thread.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(failureFor(errno));
  OpenedFile opened{std::make_shared<const OpenFile>(fd)};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(failureFor(errno));
  // A directory, FIFO or device is no page: answered 500.
  if (!S_ISREG(st.st_mode)) return std::unexpected(failureFor(EISDIR));
  opened.size = static_cast<int64_t>(st.st_size);
  opened.mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
  return opened;
}

// The first bytes of the file, up to kSniffBytes.
std::expected<std::string, Response> readStart(const OpenFile& file, int64_t size) {
  std::string bytes(static_cast<size_t>(std::min<int64_t>(size, kSniffBytes)), '\0');
  size_t used = 0;
  while (used < bytes.size()) {
    ssize_t n =
        ::pread(file.fd(), bytes.data() + used, bytes.size() - used, static_cast<off_t>(used));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(failureFor(errno));
    if (n == 0) break;  // shrunk since fstat
    used += static_cast<size_t>(n);
  }
  bytes.resize(used);
  return bytes;
}

// A non-negative decimal number, digits only.
std::optional<int64_t> decimal(std::string_view s) {
  int64_t value = 0;
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// True when some comma-separated element of an If-Match or If-None-Match
// value is "*". The file has no entity tag, so no other element can match.
bool listsAnyTag(std::string_view value) {
  for (;;) {
    size_t comma = value.find(',');
    if (ascii::trim(value.substr(0, comma)) == "*") return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

// Content that looks like text is announced as plain text, anything else as
// bytes: a short stand-in for content sniffing, for unknown extensions.
std::string_view guessType(std::string_view bytes) {
  for (char c : bytes.substr(0, kSniffBytes)) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f')
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

std::string multipartBoundary() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  return fmt::format("{:016x}{:016x}{:016x}", random(), random(), random());
}

std::string contentRange(const ByteRange& r, int64_t size) {
  return fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size);
}

// The frame before part `index` of a multipart/byteranges body.
std::string partFrame(size_t index, std::string_view boundary, const ByteRange& r, int64_t size,
                      std::string_view type) {
  return fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n",
                     index == 0 ? "" : "\r\n", boundary, contentRange(r, size), type);
}

}  // namespace

std::string_view contentTypeOf(const std::filesystem::path& file) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes = {{
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  }};
  std::string ext = file.extension().string();
  ext = ascii::lower(ext);
  for (const auto& [name, type] : kTypes) {
    if (name == ext) return type;
  }
  return {};
}

std::expected<std::vector<ByteRange>, RangeError> parseRange(std::string_view value, int64_t size) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!value.starts_with(kPrefix)) return std::unexpected(RangeError::Malformed);
  value.remove_prefix(kPrefix.size());
  std::vector<ByteRange> ranges;
  bool noOverlap = false;
  for (bool more = true; more;) {
    size_t comma = value.find(',');
    std::string_view item = ascii::trim(value.substr(0, comma));
    more = comma != std::string_view::npos;
    if (more) value.remove_prefix(comma + 1);
    if (item.empty()) continue;
    size_t dash = item.find('-');
    if (dash == std::string_view::npos) return std::unexpected(RangeError::Malformed);
    std::string_view first = ascii::trim(item.substr(0, dash));
    std::string_view last = ascii::trim(item.substr(dash + 1));
    if (first.empty()) {
      // "-N": the last N bytes.
      auto suffix = decimal(last);
      if (!suffix) return std::unexpected(RangeError::Malformed);
      int64_t length = std::min(*suffix, size);
      if (length == 0) {
        noOverlap = true;
      } else {
        ranges.push_back({size - length, length});
      }
      continue;
    }
    auto start = decimal(first);
    if (!start) return std::unexpected(RangeError::Malformed);
    if (*start >= size) {
      noOverlap = true;  // starts past the end, whatever its end says
      continue;
    }
    int64_t stop = size - 1;
    if (!last.empty()) {
      auto end = decimal(last);
      if (!end || *end < *start) return std::unexpected(RangeError::Malformed);
      stop = std::min(*end, size - 1);
    }
    ranges.push_back({*start, stop - *start + 1});
  }
  if (noOverlap && ranges.empty()) return std::unexpected(RangeError::NoOverlap);
  return ranges;
}

namespace {

// The file's time as a response carries it.
struct FileTime {
  int64_t mtime = 0;
  bool known() const { return mtime != 0; }  // a time of the epoch stands for "unknown"
  Response stamp(Response res) const {
    if (known()) res.set(bhttp::field::last_modified, httpDate(mtime));
    return res;
  }
};

// The answer the request's conditions give instead of the file (412 or 304),
// none when the file is to be sent.
std::optional<Response> preconditionAnswer(const Request& req, FileTime time, bool getOrHead) {
  auto headerDate = [&](bhttp::field name) -> std::optional<int64_t> {
    auto it = req.find(name);
    if (it == req.end()) return std::nullopt;
    return parseHttpDate(it->value());
  };
  auto preconditionFailed = [&] { return time.stamp(plainError(412, "412 Precondition Failed")); };
  auto notModified = [&] { return time.stamp(Response{bhttp::status::not_modified, 11}); };
  if (auto it = req.find(bhttp::field::if_match); it != req.end()) {
    if (!listsAnyTag(it->value())) return preconditionFailed();
  } else if (auto since = headerDate(bhttp::field::if_unmodified_since);
             since && time.known() && time.mtime > *since) {
    return preconditionFailed();
  }
  if (auto it = req.find(bhttp::field::if_none_match); it != req.end()) {
    if (listsAnyTag(it->value())) return getOrHead ? notModified() : preconditionFailed();
  } else if (auto since = headerDate(bhttp::field::if_modified_since);
             since && time.known() && getOrHead) {
    if (time.mtime <= *since) return notModified();
  }
  return std::nullopt;
}

// The ranges to send (none: the whole file), or the 416 answer.
std::expected<std::vector<ByteRange>, Response> rangesToSend(const Request& req, FileTime time,
                                                             int64_t size, bool getOrHead) {
  auto range = req.find(bhttp::field::range);
  bool useRange = range != req.end() && getOrHead;
  if (auto ifRange = req.find(bhttp::field::if_range); useRange && ifRange != req.end()) {
    // Without an entity tag only a date equal to the file's time keeps the range.
    auto date = parseHttpDate(ifRange->value());
    useRange = time.known() && date && *date == time.mtime;
  }
  if (!useRange) return std::vector<ByteRange>();
  auto parsed = parseRange(range->value(), size);
  if (parsed) {
    std::vector<ByteRange> ranges = std::move(*parsed);
    int64_t total = 0;
    for (const ByteRange& r : ranges) total += r.length;
    // More bytes than the file holds (so the ranges overlap), or more ranges than
    // a client needs, is a client's mistake or an attack: send the file once.
    if (total > size || ranges.size() > kMaxRanges) ranges.clear();
    return ranges;
  }
  if (parsed.error() == RangeError::Malformed) {
    return std::unexpected(time.stamp(plainError(416, "invalid range")));
  }
  if (size > 0) {
    Response res = time.stamp(plainError(416, "invalid range: failed to overlap"));
    res.set(bhttp::field::content_range, fmt::format("bytes */{}", size));
    return std::unexpected(std::move(res));
  }
  // An empty file is answered whole: some clients send a Range with every request.
  return std::vector<ByteRange>();
}

// The answer that sends the file, whole or the ranges.
Response fileAnswer(FilePart part, const std::vector<ByteRange>& ranges, int64_t size,
                    const std::string& type) {
  Response res{bhttp::status::ok, 11};
  res.set(bhttp::field::accept_ranges, "bytes");
  if (ranges.size() == 1) {
    res.result(bhttp::status::partial_content);
    res.set(bhttp::field::content_range, contentRange(ranges[0], size));
    res.set(bhttp::field::content_type, type);
    part.pieces.push_back({ranges[0].start, ranges[0].length, ""});
  } else if (ranges.size() > 1) {
    std::string boundary = multipartBoundary();
    res.result(bhttp::status::partial_content);
    res.set(bhttp::field::content_type, "multipart/byteranges; boundary=" + boundary);
    res.body() = partFrame(0, boundary, ranges[0], size, type);
    for (size_t i = 0; i < ranges.size(); ++i) {
      std::string after = i + 1 < ranges.size()
                              ? partFrame(i + 1, boundary, ranges[i + 1], size, type)
                              : fmt::format("\r\n--{}--\r\n", boundary);
      part.pieces.push_back({ranges[i].start, ranges[i].length, std::move(after)});
    }
  } else {
    res.set(bhttp::field::content_type, type);
    part.pieces.push_back({0, size, ""});
  }
  res.file = std::move(part);
  return res;
}

}  // namespace

Response serveFile(const Request& req, const std::filesystem::path& file,
                   std::optional<std::string_view> contentType) {
  auto target = parseTarget(req.target());
  if (target && target->path.ends_with("/index.html")) {
    std::string_view dir(target->path);
    dir.remove_suffix(std::string_view("index.html").size());
    return redirect(301, locationOf(dir, target->rawQuery));
  }
  auto opened = openFile(file);
  if (!opened) return std::move(opened.error());
  const FileTime time{opened->mtime};
  const int64_t size = opened->size;
  const bool getOrHead = req.method() == bhttp::verb::get || req.method() == bhttp::verb::head;
  if (auto answer = preconditionAnswer(req, time, getOrHead)) return std::move(*answer);

  std::string type(contentType ? *contentType : contentTypeOf(file));
  if (!contentType && type.empty()) {
    auto start = readStart(*opened->file, size);
    if (!start) return std::move(start.error());
    type = guessType(*start);
  }
  auto ranges = rangesToSend(req, time, size, getOrHead);
  if (!ranges) return std::move(ranges.error());
  return time.stamp(fileAnswer(FilePart{std::move(opened->file), {}}, *ranges, size, type));
}

}  // namespace web
