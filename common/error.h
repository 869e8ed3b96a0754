// Error values: the reason an operation failed, carried in std::expected.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

// Error holds the message text of a failure. Context is added by wrapping: the
// caller puts a lower-case prefix, a colon and a space before the cause's text
// ("failed to save vote: database is locked").
class [[nodiscard]] Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }

  // Returns "<context>: <this message>".
  Error wrap(std::string_view context) const {
    std::string text(context);
    text += ": ";
    text += message_;
    return Error(std::move(text));
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
};

template <class T>
using Result = std::expected<T, Error>;

// Status is the result of an operation that returns nothing on success.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

inline std::unexpected<Error> fail(const Error& cause, std::string_view context) {
  return std::unexpected<Error>(cause.wrap(context));
}
