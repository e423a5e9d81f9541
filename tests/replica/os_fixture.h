// os_fixture.h — what the tests of the local file operations, lock files and transfer hints
// share: a fresh preference registry with the replica units initialised, a scratch directory that
// is also the program directory's parent, and the process-wide cells of Os restored afterwards.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "replica/fileinfo.h"
#include "replica/fspath.h"
#include "replica/os.h"
#include "replica/osx.h"
#include "replica/path.h"
#include "replica/props.h"
#include "replica/tmpdir_fixture.h"
#include "replica/twutil.h"
#include "twbase/prefs.h"
#include "twbase/thrown_fixture.h"
#include "twbase/util.h"

namespace OsTest {

class Env : public ::testing::Test {
 protected:
  void SetUp() override {
    Util::init();
    Twutil::init();
    Path::init();
    Props::init();
    Osx::init();
    Fileinfo::init();
    ::setenv("TWYNED", (dir / "progdir").c_str(), 1);
    Os::init();
  }
  void TearDown() override {
    ::unsetenv("TWYNED");
    Os::setTempSuffix("");
    Os::deleteHook = nullptr;
    Os::renameHook = nullptr;
    Util::init();
  }

  Fspath::t root() const { return Fspath::localString2fspath(dir.path()); }
  static Path::t path(const std::string& s) { return Path::fromString(s); }
  void mkdir(const std::string& rel) const {
    ASSERT_EQ(::mkdir((dir / rel).c_str(), 0755), 0) << rel;
  }
  void symlink(const std::string& target, const std::string& rel) const {
    ASSERT_EQ(::symlink(target.c_str(), (dir / rel).c_str()), 0) << rel;
  }
  static std::vector<std::string> texts(const std::vector<Name::t>& names) {
    std::vector<std::string> out;
    for (const auto& n : names) out.push_back(n.text());
    return out;
  }
  // Runs f and returns the message of the Util::Transient it throws ("" when it throws none).
  template <class F>
  static std::string transientOf(F&& f) {
    return TestFs::thrownMessage<Util::Transient>(f);
  }

  Prefs::ScopedRegistry registry;
  TestFs::TmpDir dir;
};

}  // namespace OsTest
