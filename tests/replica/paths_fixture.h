// paths_fixture.h — what the tests of names, paths, absolute paths and properties share: a fresh
// preference registry with the units registered, a host type that can be switched for a test,
// and a temporary directory that is removed afterwards.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "replica/tmpdir_fixture.h"
#include "twbase/env_fixture.h"
#include "twbase/prefs.h"
#include "twbase/util.h"

namespace PathsTest {

// Util ready, debug output dropped (no tracing layer in these tests), a fresh registry.
class Env : public ::testing::Test {
 protected:
  void SetUp() override {
    Util::init();
    Util::setDebugPrinter([](std::string_view, const std::function<void()>&) {});
    registry_ = std::make_unique<Prefs::ScopedRegistry>();
  }
  void TearDown() override {
    Util::setOsTypeForTesting(Util::OsType::Unix, false);
    registry_.reset();
  }
  static void win32() { Util::setOsTypeForTesting(Util::OsType::Win32, false); }
  static void unix() { Util::setOsTypeForTesting(Util::OsType::Unix, false); }

  static void setPref(const std::string& name, const std::string& value) {
    TestFs::setPref(name, value);
  }

 private:
  std::unique_ptr<Prefs::ScopedRegistry> registry_;
};

// A fresh directory under the system's temporary directory, by its canonical name.
using TempDir = TestFs::TmpDir;

}  // namespace PathsTest
