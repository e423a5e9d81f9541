// env_fixture.h — what most fixtures need around a fresh registry: environment variables set for
// a test and put back afterwards, and a preference set as the command line would set it.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "twbase/prefs.h"

namespace TestFs {

// Sets a registered preference as the command line would.
inline void setPref(const std::string& name, const std::string& value) {
  ASSERT_NE(Prefs::registry().find(name), nullptr) << name;
  Prefs::registry().processLines({Prefs::Setting{"<test>", 1, name, value}});
}

// Environment variables changed for a test; restore() (or the destructor) puts back what they
// were before the first change.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { restore(); }

  // Remembers the variable's value, for a test that changes it itself.
  void keep(const std::string& name) {
    const char* old = ::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  // Sets the variable (unsets it for nullopt), remembering its value.
  void set(const std::string& name, const std::optional<std::string>& value) {
    keep(name);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  void restore() {
    // Newest first, so that a variable changed twice ends as it began.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      const auto& [name, value] = *it;
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    saved_.clear();
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace TestFs
