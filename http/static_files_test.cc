// Tests of the static-file responder, over real loopback HTTP.
#include "http/static_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "common/testing/temp_dir.h"
#include "http/testing.h"

namespace web {
namespace {

namespace bhttp = boost::beast::http;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a real server on the loopback address over a scratch directory and checks its answers byte
// for byte: whole files, conditional requests, single and multipart ranges, redirects and
// failures. The fixture writes the files with a fixed modification time, maps paths to serveFile
// and starts the server; a test then fetches a path and compares status, headers and body. Large
// files go over one kept connection, where a wrong length would upset the next answer. The last
// tests call serveFile, parseRange and the date functions directly, with no server between.
constexpr int64_t kMtime = 1700000000;
// The same instant as kMtime in HTTP form. The two must change together, as must the neighbouring
// dates used by the conditional cases.
constexpr std::string_view kMtimeText = "Tue, 14 Nov 2023 22:13:20 GMT";
// Each character shows its own offset: the digits sit at 0 to 9 and 'a' to 'j' at 10 to 19. A
// range body therefore tells where it was read, for example "abc" for 10-12.
constexpr std::string_view kContent = "0123456789abcdefghij";  // 20 bytes

// Writes the content and then sets the file's times, in that order, because a later write would
// move the modification time again. The stream is a temporary, so it is flushed and closed at the
// end of its statement, before the times are set. Nanoseconds are zero, since HTTP dates hold
// whole seconds.
void writeFile(const fs::path& path, std::string_view content, int64_t mtime = kMtime) {
  std::ofstream(path, std::ios::binary) << content;
  timespec times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Owns the directory, the files and the server of one test. A test may write or change files while
// the server runs, because serveFile opens the file anew at each request.
class StaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    writeFile(dir_ / "page.html", kContent);
    writeFile(dir_ / "style.css", "body{}");
    writeFile(dir_ / "empty.txt", "");
    // The extension is not in the type table, so this file and the next get their type from their
    // first bytes: printable text with a newline here, control bytes below 0x20 there.
    writeFile(dir_ / "notes.unknownext", "plain words\n");
    // The length is given explicitly because the content starts with a zero byte, at which a plain
    // C string would end.
    writeFile(dir_ / "blob.unknownext", std::string("\x00\x01\x02", 3));
    fs::create_directory(dir_ / "folder");

    Router router;
    // Makes a handler bound to one file, whatever path was requested. The path is built now, so
    // dir_ must be set already; the type is only a view, which holds here because the one type
    // passed is a string literal.
    auto file = [this](std::string name, std::optional<std::string_view> type = std::nullopt) {
      return [path = dir_ / name, type](const Request& req) { return serveFile(req, path, type); };
    };
    router.handle("/page.html", file("page.html"));
    // Also receives the paths below /movies/, which the redirect test relies on. All of them are
    // bound to page.html, so a path that is not redirected answers 200.
    router.handle("/movies/", file("page.html"));
    router.handle("/css", file("style.css", "text/css"));
    router.handle("/style.css", file("style.css"));
    router.handle("/empty", file("empty.txt"));
    router.handle("/notes", file("notes.unknownext"));
    router.handle("/blob", file("blob.unknownext"));
    router.handle("/missing", file("missing.html"));
    router.handle("/missing-dir", file("nowhere/missing.html"));
    router.handle("/folder", file("folder"));
    // This file does not exist yet when the route is added. StaticLargeFile writes it later, which
    // works because nothing is opened before a request comes.
    router.handle("/large", file("large.bin"));
    // The file is opened, then replaced or cut short before the answer is written.
    router.handle("/replaced", [this](const Request& req) {
      Response res = serveFile(req, dir_ / "replaced.txt", std::nullopt);
      // Renaming swaps the directory entry only; the descriptor already held by the answer still
      // refers to the old file. The replacement is used up by this, so a test must write a new one
      // before each fetch.
      fs::rename(dir_ / "replacement.txt", dir_ / "replaced.txt");
      return res;
    });
    router.handle("/shrinking", [this](const Request& req) {
      Response res = serveFile(req, dir_ / "shrinking.bin", std::nullopt);
      // Unlike the rename, this cuts the very file that the answer holds open, after its size was
      // recorded. The announced length is then larger than what can still be read.
      fs::resize_file(dir_ / "shrinking.bin", 1000);
      return res;
    });
    ServerOptions options;
    options.address = "127.0.0.1";
    options.ioThreads = 1;
    auto server = Server::listen(options, std::move(router));
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::make_unique<testing::ServerThread>(std::move(*server));
  }
  // Stops the server while the fixture is still whole, since two handlers use it through their
  // captured pointer and the files are still in place.
  void TearDown() override { server_.reset(); }

  testing::Reply fetch(std::string target, const testing::Fields& fields = {},
                       bhttp::verb method = bhttp::verb::get) {
    return testing::request(server_->port(), method, std::move(target), {}, fields);
  }

  testutil::TempDir temp_{"static"};
  fs::path dir_;
  std::unique_ptr<testing::ServerThread> server_;
};

TEST_F(StaticFiles, ServesTheFileWithItsHeaders) {
  testing::Reply reply = fetch("/page.html");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, kContent);
  EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(reply.header("Last-Modified"), kMtimeText);
  EXPECT_EQ(reply.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(reply.header("Content-Length"), "20");
}

TEST_F(StaticFiles, ContentTypeGivenOrFromTheNameOrTheContent) {
  EXPECT_EQ(fetch("/css").header("Content-Type"), "text/css");
  EXPECT_EQ(fetch("/style.css").header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(fetch("/notes").header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(fetch("/blob").header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(contentTypeOf("a/ndx.html"), "text/html; charset=utf-8");
  EXPECT_EQ(contentTypeOf("LOGO.PNG"), "image/png");
  EXPECT_EQ(contentTypeOf("x.json"), "application/json");
  EXPECT_EQ(contentTypeOf("x.svg"), "image/svg+xml");
  EXPECT_EQ(contentTypeOf("x.ico"), "image/vnd.microsoft.icon");
  EXPECT_EQ(contentTypeOf("x.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(contentTypeOf("x.txt"), "text/plain; charset=utf-8");
  EXPECT_EQ(contentTypeOf("Makefile"), "");
}

TEST_F(StaticFiles, ReadsTheFileAtEveryRequest) {
  EXPECT_EQ(fetch("/page.html").body, kContent);
  // Moves the time as well as the content, by 60 seconds, so that a stale Last-Modified would show
  // as 22:13:20 instead of 22:14:20.
  writeFile(dir_ / "page.html", "edited", kMtime + 60);
  testing::Reply reply = fetch("/page.html");
  EXPECT_EQ(reply.body, "edited");
  EXPECT_EQ(reply.header("Last-Modified"), "Tue, 14 Nov 2023 22:14:20 GMT");
}

TEST_F(StaticFiles, HeadGivesTheHeadersOnly) {
  testing::Reply reply = fetch("/page.html", {}, bhttp::verb::head);
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(reply.header("Content-Length"), "20");
  EXPECT_EQ(reply.header("Last-Modified"), kMtimeText);
  // A HEAD request honours Range too: 0-4 is five bytes, so the length announced is 5 rather than
  // 20, still with no body.
  testing::Reply range = fetch("/page.html", {{"Range", "bytes=0-4"}}, bhttp::verb::head);
  EXPECT_EQ(range.status, 206u);
  EXPECT_EQ(range.header("Content-Length"), "5");
  EXPECT_EQ(range.body, "");
}

// One request for page.html with its headers and the status expected; the name also becomes part
// of the test's name.
struct ConditionalCase {
  std::string name;
  bhttp::verb method;
  testing::Fields fields;
  unsigned status;
};
// GoogleTest finds this by its parameter types and prints the name in messages, instead of the raw
// bytes of the struct.
void PrintTo(const ConditionalCase& c, std::ostream* os) { *os << c.name; }

class StaticConditional : public StaticFiles,
                          public ::testing::WithParamInterface<ConditionalCase> {};

TEST_P(StaticConditional, AnswersByTheFileTime) {
  const ConditionalCase& c = GetParam();
  testing::Reply reply = fetch("/page.html", c.fields, c.method);
  EXPECT_EQ(reply.status, c.status);
  // Checked for every status in the table: 200, 304 and 412 all pass through the same step that
  // adds the file's time.
  EXPECT_EQ(reply.header("Last-Modified"), kMtimeText);
  if (c.status == 304) {
    EXPECT_EQ(reply.body, "");
    EXPECT_FALSE(reply.has("Content-Type"));
    EXPECT_FALSE(reply.has("Content-Length"));
  }
  if (c.status == 200) {
    EXPECT_EQ(reply.body, c.method == bhttp::verb::head ? "" : kContent);
  }
}

const std::string kEqual(kMtimeText);
// One second either side of the file's time, the smallest step an HTTP date can express, so the
// comparisons are tested right at their border.
const std::string kLater = "Tue, 14 Nov 2023 22:13:21 GMT";
const std::string kEarlier = "Tue, 14 Nov 2023 22:13:19 GMT";
// SinceEqual gives 304 because the file counts as unchanged when its time is not after the date.
// An unreadable date is ignored, hence 200. In NoneMatchTagOverridesSince the mere presence of
// If-None-Match keeps the equal date from being looked at, so the answer is 200. MatchAny passes
// because one element of the list is "*". The closing lambda names the tests, so case names must
// be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Headers, StaticConditional,
    ::testing::Values(
        ConditionalCase{"SinceEqual", bhttp::verb::get, {{"If-Modified-Since", kEqual}}, 304},
        ConditionalCase{"SinceLater", bhttp::verb::get, {{"If-Modified-Since", kLater}}, 304},
        ConditionalCase{"SinceEarlier", bhttp::verb::get, {{"If-Modified-Since", kEarlier}}, 200},
        ConditionalCase{"SinceRfc850",
                        bhttp::verb::get,
                        {{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}},
                        304},
        ConditionalCase{"SinceAsctime",
                        bhttp::verb::get,
                        {{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}},
                        304},
        ConditionalCase{
            "SinceUnreadable", bhttp::verb::get, {{"If-Modified-Since", "yesterday"}}, 200},
        ConditionalCase{"SinceHead", bhttp::verb::head, {{"If-Modified-Since", kEqual}}, 304},
        ConditionalCase{"SincePost", bhttp::verb::post, {{"If-Modified-Since", kEqual}}, 200},
        ConditionalCase{"NoneMatchAny", bhttp::verb::get, {{"If-None-Match", "*"}}, 304},
        ConditionalCase{"NoneMatchAnyPost", bhttp::verb::post, {{"If-None-Match", "*"}}, 412},
        ConditionalCase{"NoneMatchTagOverridesSince",
                        bhttp::verb::get,
                        {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", kEqual}},
                        200},
        ConditionalCase{"MatchTag", bhttp::verb::get, {{"If-Match", "\"abc\""}}, 412},
        ConditionalCase{"MatchAny", bhttp::verb::get, {{"If-Match", "\"abc\", *"}}, 200},
        ConditionalCase{
            "UnmodifiedSinceEarlier", bhttp::verb::get, {{"If-Unmodified-Since", kEarlier}}, 412},
        ConditionalCase{
            "UnmodifiedSinceEqual", bhttp::verb::get, {{"If-Unmodified-Since", kEqual}}, 200}),
    [](const auto& param) { return param.param.name; });

// One request for the 20 bytes of page.html with its expected answer; the body is compared in
// full, error texts included.
struct RangeCase {
  std::string name;
  testing::Fields fields;
  unsigned status;
  std::string contentRange;  // expected Content-Range ("" for none)
  std::string body;
};
void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class StaticRange : public StaticFiles, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(StaticRange, AnswersTheRange) {
  const RangeCase& c = GetParam();
  testing::Reply reply = fetch("/page.html", c.fields);
  EXPECT_EQ(reply.status, c.status);
  EXPECT_EQ(reply.header("Content-Range"), c.contentRange);
  EXPECT_EQ(reply.body, c.body);
  if (c.status == 206) {
    EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8");
  }
  if (c.status == 416) {
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
  }
}

// Suffix "-3" starts at 20 - 3 = 17, and 18-99 is cut to 18-19. In OneOfTwoOverlaps 30-40 starts
// past the end and is dropped, so one range is left and the answer is a plain 206, not multipart.
// MoreThanTheFile asks for 20 + 20 = 40 bytes of a 20-byte file and gets it whole. A tag in
// If-Range does not parse as a date, so the range is ignored.
INSTANTIATE_TEST_SUITE_P(
    Headers, StaticRange,
    ::testing::Values(
        RangeCase{"First", {{"Range", "bytes=0-4"}}, 206, "bytes 0-4/20", "01234"},
        RangeCase{"Middle", {{"Range", "bytes=10-12"}}, 206, "bytes 10-12/20", "abc"},
        RangeCase{"Suffix", {{"Range", "bytes=-3"}}, 206, "bytes 17-19/20", "hij"},
        RangeCase{"Open", {{"Range", "bytes=15-"}}, 206, "bytes 15-19/20", "fghij"},
        RangeCase{"EndClipped", {{"Range", "bytes=18-99"}}, 206, "bytes 18-19/20", "ij"},
        RangeCase{"SuffixLongerThanFile",
                  {{"Range", "bytes=-50"}},
                  206,
                  "bytes 0-19/20",
                  std::string(kContent)},
        RangeCase{"OneOfTwoOverlaps", {{"Range", "bytes=30-40, 1-1"}}, 206, "bytes 1-1/20", "1"},
        RangeCase{"PastTheEnd",
                  {{"Range", "bytes=20-"}},
                  416,
                  "bytes */20",
                  "invalid range: failed to overlap\n"},
        RangeCase{"ZeroSuffix",
                  {{"Range", "bytes=-0"}},
                  416,
                  "bytes */20",
                  "invalid range: failed to overlap\n"},
        RangeCase{"Backwards", {{"Range", "bytes=5-1"}}, 416, "", "invalid range\n"},
        RangeCase{"OtherUnit", {{"Range", "items=0-1"}}, 416, "", "invalid range\n"},
        RangeCase{"NotANumber", {{"Range", "bytes=a-b"}}, 416, "", "invalid range\n"},
        RangeCase{
            "MoreThanTheFile", {{"Range", "bytes=0-19,0-19"}}, 200, "", std::string(kContent)},
        RangeCase{"IfRangeSameDate",
                  {{"Range", "bytes=0-1"}, {"If-Range", kEqual}},
                  206,
                  "bytes 0-1/20",
                  "01"},
        RangeCase{"IfRangeOtherDate",
                  {{"Range", "bytes=0-1"}, {"If-Range", kEarlier}},
                  200,
                  "",
                  std::string(kContent)},
        RangeCase{"IfRangeTag",
                  {{"Range", "bytes=0-1"}, {"If-Range", "\"abc\""}},
                  200,
                  "",
                  std::string(kContent)}),
    [](const auto& param) { return param.param.name; });

TEST_F(StaticFiles, SeveralRangesComeAsMultipart) {
  testing::Reply reply = fetch("/page.html", {{"Range", "bytes=0-1,5-6,-2"}});
  ASSERT_EQ(reply.status, 206u);
  std::string type = reply.header("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  // The boundary is random for each answer, so the expected body can only be built from the one
  // announced in the header.
  std::string boundary = type.substr(prefix.size());
  EXPECT_FALSE(boundary.empty());
  auto part = [&](std::string_view range, std::string_view data) {
    return fmt::format(
        "--{}\r\nContent-Range: bytes {}/20\r\nContent-Type: text/html; charset=utf-8\r\n\r\n{}",
        boundary, range, data);
  };
  // The line break before a later boundary belongs to the frame, not to the data of the part above
  // it. The suffix -2 becomes 18-19, and parts come in the order requested.
  std::string expected = part("0-1", "01") + "\r\n" + part("5-6", "56") + "\r\n" +
                         part("18-19", "ij") + "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(reply.body, expected);
  // With several ranges Content-Range stands in each part's frame, not among the headers of the
  // answer.
  EXPECT_FALSE(reply.has("Content-Range"));
}

TEST_F(StaticFiles, RangeOnAnEmptyFileGivesTheWholeFile) {
  // With size 0 even a range from byte 0 starts at the end, so parseRange reports NoOverlap;
  // serveFile then answers 200 rather than 416 because there is no byte to offer.
  testing::Reply reply = fetch("/empty", {{"Range", "bytes=0-10"}});
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, "");
}

TEST_F(StaticFiles, RangeOnlyForGetAndHead) {
  testing::Reply reply = fetch("/page.html", {{"Range", "bytes=0-1"}}, bhttp::verb::post);
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, kContent);
}

TEST_F(StaticFiles, FailuresUseThePlainErrorAnswer) {
  // A missing parent directory gives the same 404 as a missing file. The folder can be opened for
  // reading, but fstat shows it is no regular file, which leads to the 500.
  const std::tuple<std::string, unsigned, std::string> cases[] = {
      {"/missing", 404, "404 page not found\n"},
      {"/missing-dir", 404, "404 page not found\n"},
      {"/folder", 500, "500 Internal Server Error\n"},
  };
  for (const auto& [target, status, body] : cases) {
    testing::Reply reply = fetch(target);
    EXPECT_EQ(reply.status, status) << target;
    EXPECT_EQ(reply.body, body) << target;
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8") << target;
    EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff") << target;
  }
}

TEST_F(StaticFiles, IndexHtmlRedirectsToItsDirectory) {
  // The redirect is decided from the request path before a file is opened, so no index.html needs
  // to exist. Only the last ten characters go, leaving the slash; the query and the escaped %20
  // must come through unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"/movies/index.html", "/movies/"},
      {"/movies/index.html?a=1", "/movies/?a=1"},
      {"/movies/sub/index.html", "/movies/sub/"},
      {"/movies/a%20b/index.html", "/movies/a%20b/"},
  };
  for (const auto& [target, location] : cases) {
    testing::Reply reply = fetch(target);
    EXPECT_EQ(reply.status, 301u) << target;
    EXPECT_EQ(reply.header("Location"), location) << target;
  }
  // The match needs the slash before "index.html" and the full extension, so these two near misses
  // are served as page.html.
  EXPECT_EQ(fetch("/movies/xindex.html").status, 200u);
  EXPECT_EQ(fetch("/movies/index.htm").status, 200u);
}

// Bytes that no two stretches of share by chance, so a part sent from the
// wrong place shows.
std::string randomBytes(size_t size) {
  // A fixed seed gives the same bytes at every run, so a failure can be repeated.
  std::mt19937_64 random(42);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

constexpr int64_t kLargeSize = 8 << 20;  // larger than any buffer of the server

class StaticLargeFile : public StaticFiles {
 protected:
  // The base must run first, since it sets dir_. The bytes stay in large_ for comparing with what
  // arrives.
  void SetUp() override {
    StaticFiles::SetUp();
    large_ = randomBytes(kLargeSize);
    writeFile(dir_ / "large.bin", large_);
  }
  std::string large_;
};

// "bytes=0-0,2-2,...": `count` one-byte ranges.
std::string oneByteRanges(int count) {
  // A count of 3 gives "bytes=0-0,2-2,4-4". The ranges do not overlap and add up to only a few
  // bytes, so the limit on the number of ranges is all that can make the server ignore them.
  std::string value = "bytes=";
  for (int i = 0; i < count; ++i) value += fmt::format("{}{}-{}", i == 0 ? "" : ",", 2 * i, 2 * i);
  return value;
}

// An empty range text means that no Range header is sent.
struct LargeRangeCase {
  std::string name;
  std::string range;
  std::vector<ByteRange> parts;  // the ranges sent; none: the whole file, 200
};

TEST_F(StaticLargeFile, StreamsTheFileAndItsRanges) {
  std::vector<ByteRange> sixteen;
  for (int64_t i = 0; i < 16; ++i) sixteen.push_back({2 * i, 1});
  // The same ranges as the header text in the table: 3 << 20 bytes from 0 end at 3145727, 1 << 20
  // bytes from 5242880 end at 6291455, and the last ten start at 8388598.
  const std::vector<ByteRange> wide = {{0, 3 << 20}, {5 << 20, 1 << 20}, {kLargeSize - 10, 10}};
  // Sixteen ranges are still served as parts and seventeen give the whole file. The overlapping
  // pair asks for 5000001 + 4388608 = 9388609 bytes, more than the 8388608 of the file, so it too
  // gets a 200.
  const LargeRangeCase cases[] = {
      {"whole", "", {}},
      {"near the end", "bytes=8388000-8388599", {{8388000, 600}}},
      {"open to the end", "bytes=1000000-", {{1000000, kLargeSize - 1000000}}},
      {"suffix", "bytes=-5000000", {{kLargeSize - 5000000, 5000000}}},
      {"three wide parts", "bytes=0-3145727,5242880-6291455,-10", wide},
      {"sixteen ranges", oneByteRanges(16), sixteen},
      {"seventeen ranges", oneByteRanges(17), {}},
      {"overlapping past the size", "bytes=0-5000000,4000000-", {}},
  };
  // One connection for all: an answer one byte off its length breaks the next.
  testing::Connection connection(server_->port());
  for (const LargeRangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Fields fields;
    if (!c.range.empty()) fields.emplace_back("Range", c.range);
    testing::Reply reply = connection.get("/large", fields);
    // Stops the whole test on a failed exchange, because the remaining cases use the same
    // connection.
    ASSERT_EQ(reply.error, "");
    EXPECT_EQ(reply.header("Accept-Ranges"), "bytes");
    if (c.parts.empty()) {
      EXPECT_EQ(reply.status, 200u);
      EXPECT_EQ(reply.header("Content-Length"), std::to_string(kLargeSize));
      // Compares inside EXPECT_TRUE so that a mismatch reports a size instead of printing
      // megabytes of random bytes.
      EXPECT_TRUE(reply.body == large_) << "body of " << reply.body.size() << " bytes differs";
      continue;
    }
    EXPECT_EQ(reply.status, 206u);
    auto bytes = [&](const ByteRange& r) {
      return large_.substr(static_cast<size_t>(r.start), static_cast<size_t>(r.length));
    };
    auto rangeText = [](const ByteRange& r) {
      return fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, kLargeSize);
    };
    // Rebuilds the exact body: bare bytes for one range, frames and data for several. The type is
    // application/octet-stream because .bin is an unknown extension and the content holds control
    // bytes.
    std::string expected;
    if (c.parts.size() == 1) {
      EXPECT_EQ(reply.header("Content-Range"), rangeText(c.parts[0]));
      EXPECT_EQ(reply.header("Content-Type"), "application/octet-stream");
      expected = bytes(c.parts[0]);
    } else {
      std::string type = reply.header("Content-Type");
      const std::string prefix = "multipart/byteranges; boundary=";
      ASSERT_TRUE(type.starts_with(prefix)) << type;
      std::string boundary = type.substr(prefix.size());
      for (size_t i = 0; i < c.parts.size(); ++i) {
        expected += fmt::format(
            "{}--{}\r\nContent-Range: {}\r\nContent-Type: application/octet-stream\r\n\r\n",
            i == 0 ? "" : "\r\n", boundary, rangeText(c.parts[i]));
        expected += bytes(c.parts[i]);
      }
      expected += "\r\n--" + boundary + "--\r\n";
    }
    // The announced length must count the multipart frames as well as the file's bytes.
    EXPECT_EQ(reply.header("Content-Length"), std::to_string(expected.size()));
    EXPECT_TRUE(reply.body == expected) << "body of " << reply.body.size() << " bytes differs";
  }
}

TEST_F(StaticLargeFile, HeadSendsNoneOfTheFile) {
  testing::Connection connection(server_->port());
  testing::Reply whole = connection.request(bhttp::verb::head, "/large");
  EXPECT_EQ(whole.status, 200u);
  EXPECT_EQ(whole.header("Content-Length"), std::to_string(kLargeSize));
  EXPECT_EQ(whole.body, "");
  testing::Reply range =
      connection.request(bhttp::verb::head, "/large", {}, {{"Range", "bytes=0-0,-1"}});
  EXPECT_EQ(range.status, 206u);
  EXPECT_NE(range.header("Content-Length"), "");
  // A byte of either body left on the connection would be read as this answer.
  testing::Reply next = connection.get("/page.html");
  EXPECT_EQ(next.status, 200u);
  EXPECT_EQ(next.body, kContent);
}

TEST_F(StaticFiles, FileReplacedAfterOpeningIsSentAsOpened) {
  writeFile(dir_ / "replaced.txt", "old content here");
  writeFile(dir_ / "replacement.txt", "new");
  // Bytes 4 to 10 of the 16 in "old content here" are "content". The replacement has only three
  // bytes, so reading by name after the rename could not give this.
  testing::Reply reply = fetch("/replaced", {{"Range", "bytes=4-10"}});
  EXPECT_EQ(reply.status, 206u);
  EXPECT_EQ(reply.header("Content-Range"), "bytes 4-10/16");
  EXPECT_EQ(reply.body, "content");
  // The first fetch moved the replacement away, and the handler renames one at each request. The
  // second fetch opens "new" before "newer" takes its place.
  writeFile(dir_ / "replacement.txt", "newer");
  EXPECT_EQ(fetch("/replaced").body, "new");
}

TEST_F(StaticFiles, FileCutShortWhileSentEndsTheConnection) {
  const std::string content = randomBytes(1 << 20);
  writeFile(dir_ / "shrinking.bin", content);
  testing::Connection connection(server_->port());
  // Sent raw so that the unfinished answer can be read as it came. The request does not ask for
  // the connection to be closed, so the close seen below is the server's own doing.
  ASSERT_TRUE(connection.sendRaw("GET /shrinking HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string got = connection.readUntilClose(10s);
  EXPECT_TRUE(connection.closedByPeer());
  size_t end = got.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << got.substr(0, 200);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n"));
  // The length announced is the 1 << 20 bytes found at opening, although the file was cut to 1000
  // before sending; closing is the only way left to show that the answer is incomplete.
  EXPECT_NE(got.substr(0, end).find("Content-Length: 1048576"), std::string::npos);
  // What came is the file's start, and less than announced: never filled up with other bytes.
  std::string body = got.substr(end + 4);
  EXPECT_LT(body.size(), content.size());
  EXPECT_EQ(body, content.substr(0, body.size()));
}

TEST_F(StaticFiles, AnswerCarriesTheOpenFileNotItsBytes) {
  const fs::path path = dir_ / "page.html";
  Response whole = serveFile(Request{bhttp::verb::get, "/page.html", 11}, path, std::nullopt);
  Request ranged{bhttp::verb::get, "/page.html", 11};
  ranged.set(bhttp::field::range, "bytes=0-1,-2");
  Response parts = serveFile(ranged, path, std::nullopt);
  // Removing the name leaves the data readable through the open descriptors, so the checks below
  // prove that the answers hold the file itself. It also makes the last call of this test find no
  // file.
  fs::remove(path);

  ASSERT_TRUE(whole.file);
  EXPECT_EQ(whole.body(), "");
  // A whole file is one piece from offset 0 with nothing after it.
  EXPECT_EQ(whole.file->pieces, (std::vector<FilePart::Piece>{{0, 20, ""}}));
  EXPECT_EQ(whole.file->size(), 20);
  char start[4] = {};
  ASSERT_EQ(::pread(whole.file->file->fd(), start, 4, 0), 4);
  EXPECT_EQ(std::string_view(start, 4), "0123");

  // Multipart: the first frame is the string body, each later one follows its part.
  ASSERT_TRUE(parts.file);
  ASSERT_EQ(parts.file->pieces.size(), 2u);
  EXPECT_TRUE(parts.body().starts_with("--"));
  EXPECT_EQ(parts.file->pieces[0].offset, 0);
  EXPECT_EQ(parts.file->pieces[0].length, 2);
  EXPECT_TRUE(parts.file->pieces[0].after.starts_with("\r\n--"));
  // The suffix -2 of 20 bytes starts at 18, and the text after the last piece is the closing
  // boundary.
  EXPECT_EQ(parts.file->pieces[1].offset, 18);
  EXPECT_TRUE(parts.file->pieces[1].after.ends_with("--\r\n"));

  // Answers that send no file carry none.
  Request missing{bhttp::verb::get, "/gone.html", 11};
  EXPECT_FALSE(serveFile(missing, path, std::nullopt).file);
}

// Root reads every file, so the unreadable file is read by a child process
// that has given up root first.
TEST(StaticFilesPermissions, UnreadableFileIs403) {
  testutil::TempDir temp("static");
  const fs::path dir = temp.path();
  ::chmod(dir.c_str(), 0755);
  writeFile(dir / "secret.html", "secret");
  ::chmod((dir / "secret.html").c_str(), 0);
  // In this style the child is forked right at EXPECT_EXIT and shares the directory made above;
  // the other style would run the test again from its start in a new process.
  GTEST_FLAG_SET(death_test_style, "fast");
  // The group is changed before the user, since giving up root first would take away the right to
  // change it. Exit code 2 means that root could not be dropped, 1 a wrong answer and 0 success.
  // Ending with _Exit skips destructors, so the child does not delete the directory that its
  // parent still owns.
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(2);
        Response res = serveFile(Request{bhttp::verb::get, "/secret.html", 11}, dir / "secret.html",
                                 std::nullopt);
        std::_Exit(res.result_int() == 403 && res.body() == "403 Forbidden\n" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

struct ParseRangeCase {
  std::string value;
  int64_t size;
  std::vector<ByteRange> ranges;  // when error is empty
  std::optional<RangeError> error;
};

TEST(ParseRange, Table) {
  using R = std::vector<ByteRange>;
  // "30-x" is NoOverlap rather than Malformed because a start past the end drops the range before
  // its end is read. "bytes=" and "bytes=,," give an empty list, as empty items are skipped
  // without counting as dropped ranges. "--5" fails since "-5" is no plain number, and the row of
  // twenty nines does not fit in 64 bits.
  const ParseRangeCase cases[] = {
      {"bytes=0-4", 20, R{{0, 5}}, {}},
      {"bytes=-5", 20, R{{15, 5}}, {}},
      {"bytes=15-", 20, R{{15, 5}}, {}},
      {"bytes=18-100", 20, R{{18, 2}}, {}},
      {"bytes=-100", 20, R{{0, 20}}, {}},
      {"bytes=0-0,-1", 20, R{{0, 1}, {19, 1}}, {}},
      {"bytes= 1-2 , 4 - 5 ", 20, R{{1, 2}, {4, 2}}, {}},
      {"bytes=", 20, R{}, {}},
      {"bytes=,,", 20, R{}, {}},
      {"bytes=20-,0-1", 20, R{{0, 2}}, {}},
      {"bytes=20-", 20, {}, RangeError::NoOverlap},
      {"bytes=25-30,40-", 20, {}, RangeError::NoOverlap},
      {"bytes=30-x", 20, {}, RangeError::NoOverlap},
      {"bytes=-0", 20, {}, RangeError::NoOverlap},
      {"bytes=0-", 0, {}, RangeError::NoOverlap},
      {"bytes=-5", 0, {}, RangeError::NoOverlap},
      {"bytes=5-1", 20, {}, RangeError::Malformed},
      {"bytes=a-b", 20, {}, RangeError::Malformed},
      {"bytes=1", 20, {}, RangeError::Malformed},
      {"bytes=--5", 20, {}, RangeError::Malformed},
      {"bytes=-", 20, {}, RangeError::Malformed},
      {"bytes=+1-2", 20, {}, RangeError::Malformed},
      {"bytes=0-1,x", 20, {}, RangeError::Malformed},
      {"bytes=99999999999999999999-", 20, {}, RangeError::Malformed},
      {"items=0-1", 20, {}, RangeError::Malformed},
      {"Bytes=0-1", 20, {}, RangeError::Malformed},
  };
  for (const auto& c : cases) {
    auto got = parseRange(c.value, c.size);
    if (c.error) {
      // Must stop the test here, because reading error() from a result that holds a value is
      // undefined; the value branch needs its ASSERT_TRUE for the same reason.
      ASSERT_FALSE(got) << c.value;
      EXPECT_EQ(got.error(), *c.error) << c.value;
    } else {
      ASSERT_TRUE(got) << c.value;
      EXPECT_EQ(*got, c.ranges) << c.value;
    }
  }
}

TEST(HttpDate, WritesAndReadsTheThreeForms) {
  EXPECT_EQ(httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // The year 94 is read as 1994 and 17 as 2017. A second of 60 is accepted and rolls over, so 31
  // Dec 1994 23:59:60 equals midnight of 1 Jan 1995; at the end of 9999 it is refused, since it
  // would lead into year 10000. The forms are strict: a one-digit day without padding, a trailing
  // space or another zone gives no value.
  const std::pair<std::string, std::optional<int64_t>> cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Thu, 01 Jan 2037 00:00:00 GMT", 2114380800},
      {"Sunday, 01-Jan-17 00:00:00 GMT", 1483228800},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
      {"Fri, 31 Dec 9999 23:59:60 GMT", std::nullopt},
      {"Fri Dec 31 23:59:60 9999", std::nullopt},
      {"Sat, 31 Dec 1994 23:59:60 GMT", 788918400},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parseHttpDate(text), value) << text;
}

}  // namespace
}  // namespace web
