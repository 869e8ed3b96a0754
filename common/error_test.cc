#include "common/error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

Status okOrFail(bool ok) {
  if (ok) return {};
  return fail("disk full");
}

Result<int> numberOrFail(bool ok, int n = 7) {
  if (ok) return n;
  return fail("no number");
}

// What each step ran, to show that a failure stops the function there and
// that each expression ran once.
struct Trace {
  std::vector<std::string> steps;
  Status status(bool ok, std::string name) {
    steps.push_back(std::move(name));
    return okOrFail(ok);
  }
  Result<int> number(bool ok, std::string name, int n) {
    steps.push_back(std::move(name));
    return numberOrFail(ok, n);
  }
};

// Two steps, then the sum: a Status and a Result propagated into a Result of
// another type.
Result<std::string> sumOf(Trace& trace, bool firstOk, bool secondOk, bool thirdOk) {
  RETURN_IF_ERROR(trace.status(firstOk, "first"));
  ASSIGN_OR_RETURN(int a, trace.number(secondOk, "second", 2));
  int b = 0;
  ASSIGN_OR_RETURN(b, trace.number(thirdOk, "third", 3));
  return std::to_string(a + b);
}

TEST(ErrorPropagation, StopsAtTheFirstFailureAndReturnsItsError) {
  struct Case {
    bool firstOk, secondOk, thirdOk;
    Result<std::string> want;
    std::vector<std::string> steps;
  };
  const Case cases[] = {
      {true, true, true, std::string("5"), {"first", "second", "third"}},
      {false, true, true, fail("disk full"), {"first"}},
      {true, false, true, fail("no number"), {"first", "second"}},
      {true, true, false, fail("no number"), {"first", "second", "third"}},
  };
  for (const Case& c : cases) {
    Trace trace;
    EXPECT_EQ(sumOf(trace, c.firstOk, c.secondOk, c.thirdOk), c.want);
    EXPECT_EQ(trace.steps, c.steps);
  }
}

Result<std::unique_ptr<int>> boxed(bool ok) {
  if (!ok) return fail("no box");
  return std::make_unique<int>(4);
}

Status unbox(bool ok, int& out) {
  ASSIGN_OR_RETURN(auto box, boxed(ok));
  out = *box;
  // A Result's error, and a Status's, into a Status.
  RETURN_IF_ERROR(numberOrFail(out == 4));
  return {};
}

TEST(ErrorPropagation, MovesMoveOnlyValuesAndPropagatesIntoAStatus) {
  int out = 0;
  EXPECT_EQ(unbox(true, out), Status());
  EXPECT_EQ(out, 4);
  EXPECT_EQ(unbox(false, out), Status(fail("no box")));
}

}  // namespace
