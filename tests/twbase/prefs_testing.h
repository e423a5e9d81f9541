// prefs_testing.h — what the registry's and the parser's tests share: captured standard output
// and error, and an exit function that throws instead of ending the test program.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "twbase/twarg.h"
#include "twbase/util.h"

namespace PrefsTesting {

// What Twarg::exit throws while a Captured lives.
struct Exited {
  int code;
};

// Captures both channels and traps the exit function for its lifetime.
class Captured {
 public:
  Captured() {
    prevOut_ = Util::out().setSink([this](std::string_view s) { out.append(s); });
    prevErr_ = Util::err().setSink([this](std::string_view s) { err.append(s); });
    prevExit_ = Twarg::setExitFunction([](int code) { throw Exited{code}; });
  }
  ~Captured() {
    Twarg::setExitFunction(prevExit_);
    Util::out().setSink(prevOut_);
    Util::err().setSink(prevErr_);
  }
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;

  // Runs f; returns the exit code it ended with, or nothing when it returned.
  template <class F>
  std::optional<int> exitCode(F&& f) {
    try {
      f();
    } catch (const Exited& e) {
      Util::out().flush();
      Util::err().flush();
      return e.code;
    }
    Util::out().flush();
    Util::err().flush();
    return std::nullopt;
  }

  void clear() {
    Util::out().flush();
    Util::err().flush();
    out.clear();
    err.clear();
  }

  std::string out, err;

 private:
  Util::OutChannel::Sink prevOut_, prevErr_;
  Twarg::ExitFunction prevExit_;
};

// Sets Twarg's arguments: the program name "prog" followed by `rest`.
inline void setArgs(std::vector<std::string> rest) {
  rest.insert(rest.begin(), "prog");
  Twarg::setArguments(std::move(rest));
}

}  // namespace PrefsTesting
