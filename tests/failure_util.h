// Faults that end the run are thrown as a Failure and written by main; these
// helpers catch one in a test and show what main would write.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/report.h"
#include "pattern_util.h"

namespace failure {

// Runs `fn`, which must throw a Failure, and returns it (an empty failure
// with status 0 when nothing was thrown).
template <class Fn>
Failure of(Fn fn) {
  try {
    fn();
  } catch (const Failure& f) {
    return f;
  }
  ADD_FAILURE() << "no failure was thrown";
  return Failure("", Failure::kStderr, 0);
}

// Whether `f` is the standard-error line matching `pattern` with status 1.
inline ::testing::AssertionResult is_error(const Failure& f, const std::string& pattern) {
  if (f.stream() != Failure::kStderr || f.status() != 1)
    return ::testing::AssertionFailure() << "not a standard-error failure with status 1: " << f.line();
  if (!pattern::search(f.line(), pattern))
    return ::testing::AssertionFailure() << "'" << f.line() << "' does not match " << pattern;
  return ::testing::AssertionSuccess();
}

}  // namespace failure
