// gMock matchers for Result and Status values that print the error's message
// when they fail.
#pragma once

#include <gmock/gmock.h>

#include <string>

namespace testutil {

// Matches a Result<T> or Status that holds a value. On failure the
// explanation is the error's message: EXPECT_THAT(initDB(path), IsOk()).
MATCHER(IsOk, "holds a value") {
  if (arg.has_value()) return true;
  *result_listener << "fails with \"" << arg.error().message() << "\"";
  return false;
}

// Matches a Result<T> or Status that fails with exactly `text`.
MATCHER_P(FailsWith, text, "fails with \"" + std::string(text) + "\"") {
  if (arg.has_value()) {
    *result_listener << "holds a value";
    return false;
  }
  *result_listener << "fails with \"" << arg.error().message() << "\"";
  return arg.error().message() == text;
}

}  // namespace testutil
