// The event log on standard error.
#include "common/log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace logging {
namespace {

// line() keeps this locked while the sink runs, so sink calls come one at a time and a sink must
// not itself log or replace the sink.
std::mutex sinkMutex;
std::function<void(std::string_view)> testSink;  // guarded by sinkMutex

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

std::string escapeControls(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  for (char c : message) {
    // Plain char may be signed, which would make UTF-8 bytes from 0x80 up negative and get them
    // escaped as controls.
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b != 0x7f) {
      out += c;
      continue;
    }
    out += '\\';
    switch (b) {
      case '\n':
        out += 'n';
        break;
      case '\r':
        out += 'r';
        break;
      case '\t':
        out += 't';
        break;
      default:
        out += 'x';
        // High nibble first: 0x1b gives kHex[1] and kHex[11], written as \x1b.
        out += kHex[b >> 4];
        out += kHex[b & 0xf];
    }
  }
  return out;
}

void line(std::string_view message) {
  std::string text = escapeControls(message);
  {
    std::lock_guard lock(sinkMutex);
    if (testSink) {
      testSink(text);
      return;
    }
  }
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  // n leaves out the terminating NUL; a four-digit year gives 20 characters, well within the
  // buffer.
  size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string out;
  out.reserve(n + text.size() + 1);
  out.append(prefix, n);
  out += text;
  out += '\n';
  // One write per event, so lines of concurrent events never interleave.
  const char* p = out.data();
  size_t left = out.size();
  // A short write continues from where it stopped; an error drops the rest of the line.
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w <= 0) break;
    p += w;
    left -= static_cast<size_t>(w);
  }
}

void fatal(std::string_view message) {
  line(message);
  // Exits even when a test sink took the line.
  std::exit(1);
}

void setSinkForTesting(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(sinkMutex);
  testSink = std::move(sink);
}

}  // namespace logging
