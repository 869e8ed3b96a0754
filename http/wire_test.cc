// Tests of the answer header as composed for the wire, and of the lent buffers.
#include "http/wire.h"

#include <gtest/gtest.h>

#include <ctime>
#include <thread>

namespace web::wire {
namespace {

namespace bhttp = boost::beast::http;

// The header as composed, with a Date of the current time written "<date>".
std::string header(Response res, unsigned version, bool head, bool keepAlive, bool* body) {
  std::string out;
  *body = composeHeader(res, version, head, keepAlive, out);
  // The leading CRLF ties the match to the start of a header line, so "Date: " inside another
  // field's value is not taken for the field.
  constexpr std::string_view kField = "\r\nDate: ";
  if (size_t at = out.find(kField); at != std::string::npos) {
    // Skips the 8 bytes of the marker, so the replaced range holds only the value. The CRLF that
    // ends the line stays, which is why the expected headers read "Date: <date>\r\n".
    size_t start = at + kField.size();
    size_t end = out.find("\r\n", start);
    auto date = parseHttpDate(std::string_view(out).substr(start, end - start));
    auto now = static_cast<int64_t>(std::time(nullptr));
    // A value that does not parse, or is more than 60 seconds off the clock, is left as it is. The
    // comparison in the test then fails and shows the wrong date.
    if (date && *date >= now - 60 && *date <= now + 60) out.replace(start, end - start, "<date>");
  }
  return out;
}

TEST(Wire, DateLineIsTheCurrentSecondAsAnHttpDate) {
  std::string line(dateLine());
  // These two checks also guarantee the 8 bytes that the subtraction below takes off; on a shorter
  // line it would wrap around.
  ASSERT_TRUE(line.starts_with("Date: ")) << line;
  ASSERT_TRUE(line.ends_with("\r\n")) << line;
  // Cuts off the 6 bytes of "Date: " in front and the CRLF behind: a 29-character HTTP date makes
  // a line of 37 bytes, and substr(6, 29) gives the date back.
  auto date = parseHttpDate(line.substr(6, line.size() - 8));
  ASSERT_TRUE(date) << line;
  // Two seconds of slack, because the clock may tick between composing the line and reading the
  // time here.
  EXPECT_NEAR(static_cast<double>(*date), static_cast<double>(std::time(nullptr)), 2);
}

// One row of the table: the arguments of composeHeader, then the header text and the return value
// they must give.
struct HeaderCase {
  std::string name;
  Response res;
  // Beast's number for the HTTP version, major times ten plus minor: 10 is HTTP/1.0 and 11 is
  // HTTP/1.1.
  unsigned version;
  bool head;
  bool keepAlive;
  std::string header;
  // What composeHeader must return. The rows expect false for HEAD, 100 and 204, but true for a
  // 200 answer whose body is empty.
  bool body;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

// Takes and returns the response by value, so that a table row can alter a fresh response inside
// one expression.
Response withField(Response res, bhttp::field name, std::string_view value) {
  res.set(name, value);
  return res;
}

// Sets only the string body. In the row SharedBytesAfterString the shared bytes still count: 2 for
// "ab" and 4 for "[1]\n" make the Content-Length of 6.
Response withBody(Response res, std::string body) {
  res.body() = std::move(body);
  return res;
}

class WireHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(WireHeader, IsComposedFieldForField) {
  const HeaderCase& c = GetParam();
  bool body = false;
  // Compares the whole text, so a field that is missing, added, misspelt or out of order fails the
  // row.
  EXPECT_EQ(header(c.res, c.version, c.head, c.keepAlive, &body), c.header);
  EXPECT_EQ(body, c.body);
}

// The Connection rows belong together: "close" appears for an HTTP/1.1 answer that is not kept
// alive, no field for the same on HTTP/1.0, a handler's "keep-alive" survives on HTTP/1.0, and a
// handler's "close" is dropped when the connection is kept. HEAD still states the length of the
// body it leaves out, while 100 and 204 carry no Content-Length.
INSTANTIATE_TEST_SUITE_P(
    Answers, WireHeader,
    ::testing::Values(
        HeaderCase{"Json", jsonResponse("{}\n"), 11, false, true,
                   "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 3\r\n"
                   "Date: <date>\r\n\r\n",
                   true},
        HeaderCase{"SharedBytes", jsonResponse(std::make_shared<const std::string>("[1]\n")), 11,
                   false, true,
                   "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 4\r\n"
                   "Date: <date>\r\n\r\n",
                   true},
        HeaderCase{"SharedBytesAfterString",
                   withBody(jsonResponse(std::make_shared<const std::string>("[1]\n")), "ab"), 10,
                   true, false,
                   "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: 6\r\n"
                   "Date: <date>\r\n\r\n",
                   false},
        HeaderCase{"EmptyBody", textResponse(200, "text/plain", ""), 11, false, true,
                   "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n"
                   "Date: <date>\r\n\r\n",
                   true},
        HeaderCase{"Head", textResponse(200, "text/plain", "abc"), 11, true, true,
                   "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n"
                   "Date: <date>\r\n\r\n",
                   false},
        HeaderCase{"Http10Answer", textResponse(200, "text/plain", "abc"), 10, false, false,
                   "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n"
                   "Date: <date>\r\n\r\n",
                   true},
        HeaderCase{"Continue", Response(bhttp::status::continue_, 11), 11, false, true,
                   "HTTP/1.1 100 Continue\r\nDate: <date>\r\n\r\n", false},
        HeaderCase{"UnknownStatus", textResponse(299, "text/plain", "x"), 11, false, false,
                   "HTTP/1.1 299 <unknown-status>\r\nContent-Type: text/plain\r\n"
                   "Connection: close\r\nContent-Length: 1\r\nDate: <date>\r\n\r\n",
                   true},
        HeaderCase{
            "HandlerKeepAliveOnHttp10",
            withField(textResponse(200, "text/plain", "x"), bhttp::field::connection, "keep-alive"),
            10, false, true,
            "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nConnection: keep-alive\r\n"
            "Content-Length: 1\r\nDate: <date>\r\n\r\n",
            true},
        HeaderCase{
            "HandlerCloseKeptAlive",
            withField(textResponse(200, "text/plain", "x"), bhttp::field::connection, "close"), 11,
            false, true,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1\r\n"
            "Date: <date>\r\n\r\n",
            true},
        HeaderCase{"ChunkedDropped",
                   withField(textResponse(200, "text/plain", "x"), bhttp::field::transfer_encoding,
                             "chunked"),
                   11, false, true,
                   "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1\r\n"
                   "Date: <date>\r\n\r\n",
                   true},
        HeaderCase{"NoContentDropsFraming",
                   withField(textResponse(204, "text/plain", "x"), bhttp::field::transfer_encoding,
                             "chunked"),
                   11, false, true,
                   "HTTP/1.1 204 No Content\r\nContent-Type: text/plain\r\n"
                   "Date: <date>\r\n\r\n",
                   false}),
    [](const auto& param) { return param.param.name; });

TEST(Wire, LentItemsComeBackToTheThreadsFreeList) {
  std::string* first = nullptr;
  {
    auto lent = Lent<std::string>::take();
    *lent = "leftover";
    // Only the address is kept for comparison; the string goes back when the scope ends and is not
    // read through this pointer.
    first = &*lent;
  }
  auto again = Lent<std::string>::take();
  EXPECT_EQ(&*again, first) << "the given-back buffer is lent again";
  EXPECT_EQ(*again, "") << "and comes back cleared";
  // Another thread has a list of its own.
  std::string* other = nullptr;
  // The temporary handle gives its buffer back within the statement. The join must come before the
  // comparison, since the thread writes to a local variable of this test.
  std::thread([&] { other = &*Lent<std::string>::take(); }).join();
  EXPECT_NE(other, &*again);
  // A buffer grown past what the list keeps is freed, not kept.
  again->assign(64 * 1024, 'x');
  // Returns the buffer before the handle's scope ends and leaves the handle empty, which the next
  // check sees as false.
  again.giveBack();
  EXPECT_FALSE(again);
  auto fresh = Lent<std::string>::take();
  // The grown string holds at least 65536 bytes, so a smaller capacity shows that a different
  // buffer was lent.
  EXPECT_LT(fresh->capacity(), 64u * 1024);
}

}  // namespace
}  // namespace web::wire
