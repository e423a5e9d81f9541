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
#include "replica/tmpdir_fixture.h"
#include "replica/twutil.h"
#include "replica/xferhint.h"
#include "twbase/prefs.h"
#include "twbase/trace.h"
#include "twbase/util.h"

namespace UpdateTest {

inline Path::t P(const std::string& s) { return Path::fromString(s); }
inline Name::t N(const std::string& s) { return Name::fromString(s); }

class Env : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tmp_ / "home");
    std::filesystem::create_directories(tmp_ / "r1");
    std::filesystem::create_directories(tmp_ / "r2");
    saveEnv("HOME", tmp_ / "home");
    saveEnv("TWYNED", tmp_ / "home/prog");
    saveEnv("VOVIZEVAVIVOZODORER", "testhost");
    Util::init();
    registry_ = std::make_unique<Prefs::ScopedRegistry>();
    Trace::init();
    Trace::messageDisplayer = [](const std::string&) {};
    Trace::sendLogMsgsToStderr = false;
    Fibrel_unix::init();
    Twutil::init();
    Case::init();
    Path::init();
    Osx::init();
    Props::init();
    Fileinfo::init();
    Abort::init();
    Os::init();
    Os::createProgramDir();
    Xferhint::init();
    Remote::init();
    Globals::init();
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
    Util::init();  // the real host type again
    registry_.reset();
    for (auto& [name, value] : savedEnv_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  static void setPref(const std::string& name, const std::string& value) {
    ASSERT_NE(Prefs::registry().find(name), nullptr) << name;
    Prefs::registry().processLines({Prefs::Setting{"<test>", 1, name, value}});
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

  TestFs::TmpDir tmp_;
  Common::root root1_{Common::Local{}, Fspath::localString2fspath("/")};
  Common::root root2_{Common::Local{}, Fspath::localString2fspath("/")};
  std::vector<std::string> warnings_;

 private:
  void saveEnv(const std::string& name, const std::string& value) {
    const char* old = ::getenv(name.c_str());
    savedEnv_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  std::unique_ptr<Prefs::ScopedRegistry> registry_;
  std::vector<std::pair<std::string, std::optional<std::string>>> savedEnv_;
  Util::WarnPrinter oldWarn_;
};

}  // namespace UpdateTest
