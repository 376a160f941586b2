// The error of a result that a test expects to fail. Reading error() of a
// result that holds a value is undefined (in practice a crash that takes the
// binary's remaining tests with it); ErrorOf fails the test instead.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <source_location>
#include <utility>

namespace qo::testing {

// Records a fatal failure at the caller's line and stops the test, as an
// ASSERT_ does, but from any function: a lambda or one that returns a value.
// gtest catches the exception around the test body and reports nothing more.
// Only on the test's own thread (on another, the throw ends the program).
[[noreturn]] inline void FailHoldsValue(std::source_location at) {
  constexpr const char* kWhat = "expected an error, but the result holds a value";
  GTEST_MESSAGE_AT_(at.file_name(), static_cast<int>(at.line()), kWhat,
                    ::testing::TestPartResult::kFatalFailure);
  throw ::testing::AssertionException(::testing::TestPartResult(
      ::testing::TestPartResult::kFatalFailure, at.file_name(), static_cast<int>(at.line()),
      kWhat));
}

template <typename T, typename E>
const E& ErrorOf(const std::expected<T, E>& r,
                 std::source_location at = std::source_location::current()) {
  if (r.has_value()) FailHoldsValue(at);
  return r.error();
}

// A temporary's error is handed out by value, so that it outlives the result.
template <typename T, typename E>
E ErrorOf(std::expected<T, E>&& r, std::source_location at = std::source_location::current()) {
  if (r.has_value()) FailHoldsValue(at);
  return std::move(r).error();
}

}  // namespace qo::testing
