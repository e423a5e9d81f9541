// thrown_fixture.h — the text of the exception a call throws, for tests that compare it.
#pragma once
#include <string>

namespace TestFs {

// what() of the E that `f` throws; `none` when it returns (anything else passes through).
template <class E, class F>
std::string thrownMessage(F&& f, const std::string& none = "") {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return none;
}

}  // namespace TestFs
