// The event log: one line per event on standard error, prefixed with the local
// date and time ("2026/12/20 14:03:59 ").
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace logging {

// Writes one event line. Control characters inside the message (line breaks,
// escape sequences, any byte below 0x20 and DEL) are written escaped ("\n",
// "\x1b"), so texts from outside (display names, titles, room ids) can
// neither split an event over two lines nor forge one.
void line(std::string_view message);

// Formats with fmt and writes the result as one line.
template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  line(fmt::format(format, std::forward<Args>(args)...));
}

// Writes the line, then ends the process with exit status 1.
[[noreturn]] void fatal(std::string_view message);

template <class... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> format, Args&&... args) {
  fatal(fmt::format(format, std::forward<Args>(args)...));
}

// The message with its control characters escaped, as line() writes it.
std::string escapeControls(std::string_view message);

// Tests capture the log: while a sink is set, line() hands it the escaped
// message (without the time prefix) instead of writing to standard error.
// Pass nullptr to restore standard error.
void setSinkForTesting(std::function<void(std::string_view)> sink);

}  // namespace logging
