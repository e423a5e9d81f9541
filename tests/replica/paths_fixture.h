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

  // Sets a registered preference as the command line would.
  static void setPref(const std::string& name, const std::string& value) {
    const Prefs::Entry* e = Prefs::registry().find(name);
    ASSERT_NE(e, nullptr) << name;
    Prefs::registry().processLines({Prefs::Setting{"<test>", 1, name, value}});
  }

 private:
  std::unique_ptr<Prefs::ScopedRegistry> registry_;
};

// A fresh directory under the system's temporary directory, by its canonical name.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "twyned-paths-XXXXXX").string();
    char* d = ::mkdtemp(tmpl.data());
    if (d == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = std::filesystem::canonical(d).string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

}  // namespace PathsTest
