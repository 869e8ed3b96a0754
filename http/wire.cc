// The header of an answer as it goes out.
#include "http/wire.h"

#include <charconv>
#include <cstdint>
#include <ctime>

namespace web::wire {

namespace bhttp = boost::beast::http;

namespace {

// These codes end at the header's empty line, so both composers use this test for the length field
// and for the returned flag.
bool bodiless(unsigned code) { return code < 200 || code == 204 || code == 304; }

// The string body, the shared bytes, the file part and the streamed part, if
// any.
uint64_t payloadSize(const Response& res) {
  // A null part counts as zero: a 10-byte string with a 200-byte file and nothing else gives 210.
  return res.body().size() + (res.shared ? res.shared->size() : 0) +
         (res.file ? static_cast<uint64_t>(res.file->size()) : 0) +
         (res.stream ? static_cast<uint64_t>(res.stream->size) : 0);
}

void appendNumber(std::string& out, uint64_t value) {
  // Twenty digits hold the largest uint64_t, 18446744073709551615, so to_chars cannot run out of
  // room.
  char digits[20];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<size_t>(end - digits));
}

void appendStatusLine(std::string& out, const Response& res, unsigned version) {
  out += version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  unsigned code = res.result_int();
  // The arithmetic yields exactly three digits: 404 gives '4', '0', '4'.
  out += static_cast<char>('0' + code / 100 % 10);
  out += static_cast<char>('0' + code / 10 % 10);
  out += static_cast<char>('0' + code % 10);
  out += ' ';
  auto reason = res.reason();
  out.append(reason.data(), reason.size());
  out += "\r\n";
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

// The rare answer whose handler set Connection or Transfer-Encoding: Beast
// edits those token lists, and the fields then go out as they stand.
bool composeMerged(Response& res, unsigned version, bool head, bool keepAlive, std::string& out) {
  // The version must be set before keep_alive(), which picks the Connection token by it.
  res.version(version >= 11 ? 11 : 10);
  res.keep_alive(keepAlive);
  bool body = !bodiless(res.result_int());
  // prepare_payload() throws on a 204 or 304 with a non-empty string body, so bodiless codes must
  // not reach it.
  if (body) {
    res.prepare_payload();
    // prepare_payload() counts the string body alone; this replaces its figure with the total over
    // all the parts.
    if (res.shared || res.writtenInSteps()) res.content_length(payloadSize(res));
  } else {
    res.erase(bhttp::field::content_length);
    res.erase(bhttp::field::transfer_encoding);
  }
  appendStatusLine(out, res, version);
  bool dated = false;
  for (const auto& field : res) {
    appendField(out, field.name_string(), field.value());
    dated = dated || field.name() == bhttp::field::date;
  }
  if (!dated) out += dateLine();
  out += "\r\n";
  return body && !head;
}

}  // namespace

bool composeHeader(Response& res, unsigned version, bool head, bool keepAlive, std::string& out) {
  // Decided before anything is appended, since composeMerged writes its own status line.
  if (res.count(bhttp::field::connection) != 0 || res.count(bhttp::field::transfer_encoding) != 0)
    return composeMerged(res, version, head, keepAlive, out);
  appendStatusLine(out, res, version);
  bool dated = false;
  for (const auto& field : res) {
    // Skipped for bodiless codes too; otherwise the total written below would be a second,
    // possibly conflicting length.
    if (field.name() == bhttp::field::content_length) continue;
    appendField(out, field.name_string(), field.value());
    dated = dated || field.name() == bhttp::field::date;
  }
  if (version >= 11 && !keepAlive) out += "Connection: close\r\n";
  if (version < 11 && keepAlive) out += "Connection: keep-alive\r\n";
  bool body = !bodiless(res.result_int());
  if (body) {
    out += "Content-Length: ";
    appendNumber(out, payloadSize(res));
    out += "\r\n";
  }
  if (!dated) out += dateLine();
  out += "\r\n";
  return body && !head;
}

std::array<boost::asio::const_buffer, 2> bodyBuffers(const Response& res) {
  // Both buffers point into existing storage without copying. An absent shared part becomes an
  // empty buffer, keeping the array at two.
  return {boost::asio::buffer(res.body()),
          res.shared ? boost::asio::buffer(*res.shared) : boost::asio::const_buffer()};
}

std::string_view dateLine() {
  // No current time equals -1, so a thread's first call builds the line.
  thread_local int64_t second = -1;
  thread_local std::string line;
  auto now = static_cast<int64_t>(std::time(nullptr));
  // Testing for inequality also rebuilds the line when the clock steps back.
  if (now != second) {
    second = now;
    line = "Date: " + httpDate(now) + "\r\n";
  }
  return line;
}

}  // namespace web::wire
