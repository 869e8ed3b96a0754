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

// Propagation of a failure to the caller, for functions that return a Status
// or a Result of any type (after abseil's macros of the same names), or any
// std::expected whose error type is the one of expr.
//
// RETURN_IF_ERROR(expr): expr is a Status or a Result; when it failed, the
// enclosing function returns its Error (its error, for another std::expected).
//   RETURN_IF_ERROR(db.exec("BEGIN"));
//
// ASSIGN_OR_RETURN(lhs, expr): expr is a Result<T>; when it failed, the
// enclosing function returns its Error, else its value is moved into lhs,
// which may declare a variable.
//   ASSIGN_OR_RETURN(Statement stmt, db.prepare(sql));
//   ASSIGN_OR_RETURN(auto value, parse(body));
//
// Each evaluates expr once. ASSIGN_OR_RETURN is a statement (it declares
// lhs in the enclosing scope), so it cannot stand as the only statement
// of an if or a loop without braces.
#define RETURN_IF_ERROR(expr)                                    \
  do {                                                           \
    auto&& error_h_result = (expr);                              \
    if (!error_h_result) [[unlikely]] {                          \
      return std::unexpected(std::move(error_h_result).error()); \
    }                                                            \
  } while (false)

#define ERROR_H_CONCAT_INNER(a, b) a##b
#define ERROR_H_CONCAT(a, b) ERROR_H_CONCAT_INNER(a, b)
#define ASSIGN_OR_RETURN(lhs, expr) \
  ERROR_H_ASSIGN_OR_RETURN(ERROR_H_CONCAT(error_h_result_, __LINE__), lhs, expr)
#define ERROR_H_ASSIGN_OR_RETURN(result, lhs, expr)    \
  auto&& result = (expr);                              \
  if (!result) [[unlikely]] {                          \
    return std::unexpected(std::move(result).error()); \
  }                                                    \
  lhs = std::move(*result)
