// failure_fixture.h — what the tests of threads and their combinators share: an exception of
// their own and the message that a failed promise carries.
#pragma once
#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <string>

#include "fibrel/fibrel.h"

namespace FibrelTest {

struct Boom : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline std::exception_ptr boom(const char* what) { return std::make_exception_ptr(Boom(what)); }

// The message of the exception a failed promise carries ("" when it has not failed).
template <class T>
std::string failure(const Fibrel::Promise<T>& p) {
  EXPECT_TRUE(p.isFailed());
  if (!p.isFailed()) return "";
  try {
    std::rethrow_exception(p.error());
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace FibrelTest
