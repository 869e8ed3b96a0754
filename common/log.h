// The event log: one line per event on standard error, prefixed with the local
// date and time ("2026/12/20 14:03:59 "). Each line has a level; when
// standard error is the journal (JOURNAL_STREAM names it, as systemd sets it
// for a unit's output), the line starts with the level's syslog priority
// before the time ("<4>2026/12/20 14:03:59 ..."), so that `journalctl -p
// warning` shows what went wrong. Elsewhere the level is not written.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace logging {

// A line's level, valued as its syslog priority.
enum class Level {
  Error = 3,    // something failed: a write, a read, a start
  Warning = 4,  // a request or a setting refused, something that went wrong outside
  Info = 6,     // what the program did
};

// Writes one event line. Control characters inside the message (line breaks,
// escape sequences, any byte below 0x20 and DEL) are written escaped ("\n",
// "\x1b"), so texts from outside (display names, titles, room ids) can
// neither split an event over two lines nor forge one.
void line(Level level, std::string_view message);

// Formats with fmt and writes the result as one line of that level.
template <class... Args>
void error(fmt::format_string<Args...> format, Args&&... args) {
  line(Level::Error, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void warning(fmt::format_string<Args...> format, Args&&... args) {
  line(Level::Warning, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void info(fmt::format_string<Args...> format, Args&&... args) {
  line(Level::Info, fmt::format(format, std::forward<Args>(args)...));
}

// The lines about one room. In the journal each names its slug first
// ("<6>... [movies] Loaded 3 submissions from database"), so one room's
// lines can be picked out of many rooms'; elsewhere, and with an empty
// slug, the message stands alone.
class Room {
 public:
  explicit Room(std::string_view slug) : slug_(slug) {}
  void line(Level level, std::string_view message) const;
  template <class... Args>
  void error(fmt::format_string<Args...> format, Args&&... args) const {
    line(Level::Error, fmt::format(format, std::forward<Args>(args)...));
  }
  template <class... Args>
  void warning(fmt::format_string<Args...> format, Args&&... args) const {
    line(Level::Warning, fmt::format(format, std::forward<Args>(args)...));
  }
  template <class... Args>
  void info(fmt::format_string<Args...> format, Args&&... args) const {
    line(Level::Info, fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  std::string_view slug_;
};
inline Room room(std::string_view slug) { return Room(slug); }

// A function that writes each message it is given as a line of `level`, for
// a part that takes a line writer (roomconfig's loading).
std::function<void(std::string_view)> writerAt(Level level);

// Writes the line as an error, then ends the process with exit status 1.
[[noreturn]] void fatal(std::string_view message);

template <class... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> format, Args&&... args) {
  fatal(fmt::format(format, std::forward<Args>(args)...));
}

// The message with its control characters escaped, as line() writes it.
std::string escapeControls(std::string_view message);

// Whether JOURNAL_STREAM ("<device>:<inode>", decimal) names the file that
// `fd` is open on: what tells a program that its output is the journal.
bool isJournalStream(const char* journalStream, int fd);

// Tests capture the log: while a sink is set, line() hands it the escaped
// message (without the priority and time prefix) instead of writing to
// standard error. Pass nullptr to restore standard error.
void setSinkForTesting(std::function<void(std::string_view)> sink);

}  // namespace logging
