// The event log on standard error.
#include "common/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace logging {
namespace {

// Held while the sink runs, so a sink must not log or call setSinkForTesting itself: this mutex is
// not recursive.
std::mutex sinkMutex;
std::function<void(std::string_view)> testSink;  // guarded by sinkMutex

constexpr char kHex[] = "0123456789abcdef";

// Whether standard error is the journal, read once, at the first line (the
// start's): the environment is not read again while threads run.
bool toJournal() {
  static const bool journal = isJournalStream(std::getenv("JOURNAL_STREAM"), STDERR_FILENO);
  return journal;
}

}  // namespace

bool isJournalStream(const char* journalStream, int fd) {
  if (journalStream == nullptr) return false;
  const std::string_view text(journalStream);
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  uint64_t device = 0, inode = 0;
  const char* end = text.data() + text.size();
  // from_chars takes no leading space or plus sign and returns where it stopped, so asking that it
  // stop exactly at the colon and at the end refuses "12x:34", "+12:34" and "12:34 ".
  auto [afterDevice, deviceError] = std::from_chars(text.data(), text.data() + colon, device);
  auto [afterInode, inodeError] = std::from_chars(text.data() + colon + 1, end, inode);
  if (deviceError != std::errc() || afterDevice != text.data() + colon ||
      inodeError != std::errc() || afterInode != end || colon == 0 || colon + 1 == text.size()) {
    return false;
  }
  // An inode number is unique only within its device, so both must match.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<uint64_t>(st.st_dev) == device && static_cast<uint64_t>(st.st_ino) == inode;
}

std::string escapeControls(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  for (char c : message) {
    // As a signed char, the bytes of UTF-8 text above 0x7f would be negative and count as below
    // 0x20; unsigned, they pass unchanged.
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
        out += kHex[b >> 4];
        out += kHex[b & 0xf];
    }
  }
  return out;
}

void line(Level level, std::string_view message) {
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
  size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string out;
  out.reserve(n + text.size() + 4);
  if (toJournal()) {
    out += '<';
    // Works for single-digit levels only: Warning, 4, becomes '4'.
    out += static_cast<char>('0' + static_cast<int>(level));
    out += '>';
  }
  out.append(prefix, n);
  out += text;
  out += '\n';
  // One write per event, so lines of concurrent events never interleave.
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    // After a partial write the loop goes on with the remaining bytes; on an error the rest of the
    // line is dropped, and the caller is not told.
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w <= 0) break;
    p += w;
    left -= static_cast<size_t>(w);
  }
}

void Room::line(Level level, std::string_view message) const {
  // Elsewhere the lines are as they always were.
  if (slug_.empty() || !toJournal()) return logging::line(level, message);
  std::string text;
  text.reserve(slug_.size() + 3 + message.size());
  text.append("[").append(slug_).append("] ").append(message);
  // The qualified name reaches the free function, which escapes the slug along with the message; a
  // plain line() would call this method again.
  logging::line(level, text);
}

std::function<void(std::string_view)> writerAt(Level level) {
  return [level](std::string_view message) { line(level, message); };
}

void fatal(std::string_view message) {
  line(Level::Error, message);
  // exit runs static destructors and atexit handlers but does not unwind the stack, so destructors
  // of the callers' locals do not run.
  std::exit(1);
}

void setSinkForTesting(std::function<void(std::string_view)> sink) {
  // Waits for a sink call in progress, so once this returns the old sink is not called again and
  // what it refers to may go.
  std::lock_guard lock(sinkMutex);
  testSink = std::move(sink);
}

}  // namespace logging
