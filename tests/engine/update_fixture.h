// update_fixture.h — what the archive and detection tests share: a fresh registry with every unit
// below the engine initialised, two local replicas in a scratch directory (HOME and the program
// directory there too), the warnings captured, and small helpers to build trees on disk.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/stasher.h"
#include "engine/update.h"
#include "fibrel/fibrel_unix.h"
#include "replica/abort.h"
#include "replica/case.h"
#include "replica/common.h"
#include "replica/fileinfo.h"
#include "replica/globals.h"
#include "replica/os.h"
#include "replica/osx.h"
#include "replica/path.h"
#include "replica/props.h"
#include "replica/remote.h"
#include "engine/roots_fixture.h"
#include "replica/tmpdir_fixture.h"
#include "replica/twutil.h"
#include "replica/xferhint.h"
#include "twbase/prefs.h"
#include "twbase/trace.h"
#include "twbase/util.h"

namespace UpdateTest {

inline Path::t P(const std::string& s) { return Path::fromString(s); }
inline Name::t N(const std::string& s) { return Name::fromString(s); }

class Env : public EngineTest::TwoRoots {
 protected:
  void SetUp() override {
    makeScratch();
    scratchEnv_.set("VOVIZEVAVIVOZODORER", "testhost");
    freshRegistry();
    Trace::sendLogMsgsToStderr = false;
    initUnitsBelowEngine(false);
    Update::init();
    Stasher::init();
    oldWarn_ = Util::setWarnPrinter([this](const std::string& w) { warnings_.push_back(w); });
    root1_ = {Common::Local{}, Fspath::localString2fspath(tmp_ / "r1")};
    root2_ = {Common::Local{}, Fspath::localString2fspath(tmp_ / "r2")};
    Globals::setInstalledRootsForTesting({root1_, root2_});
    Update::storeRootsName();
  }
  void TearDown() override {
    Util::setWarnPrinter(oldWarn_);
    dropScratch();
  }

  const Fspath::t& fs1() const { return root1_.second; }
  const Fspath::t& fs2() const { return root2_.second; }
  std::string name1() const { return Update::globalArchiveName(fs1()); }
  std::string name2() const { return Update::globalArchiveName(fs2()); }

  // Detection of replica 1 alone from an archive given in memory.
  Common::updateItem detect1(const std::string& path) {
    return Update::findLocal(fs1(), {P(path)}).at(0);
  }

  void write(const std::string& rel, const std::string& bytes) const { tmp_.write(rel, bytes); }
  void mkdir(const std::string& rel) const { std::filesystem::create_directories(tmp_ / rel); }
  // Sets the modification time (whole seconds).
  void setTime(const std::string& rel, double t) const {
    struct timeval tv[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
    ASSERT_EQ(::utimes((tmp_ / rel).c_str(), tv), 0) << rel;
  }
  // The path of a root's archive file of that kind.
  static std::string archivePath(const Fspath::t& root, Update::archiveKind kind) {
    return Update::archiveFileName(root, kind).first.text();
  }
  static bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }

  Common::root root1_{Common::Local{}, Fspath::localString2fspath("/")};
  Common::root root2_{Common::Local{}, Fspath::localString2fspath("/")};
  std::vector<std::string> warnings_;

 private:
  Util::WarnPrinter oldWarn_;
};

}  // namespace UpdateTest
