// files_fixture.h — what the propagation tests share: a fresh registry with every unit below
// propagation initialised, two local replicas in a scratch directory (with HOME and the program
// directory there too), empty archives in memory for both roots, real update detection to build
// the items, and the log captured in a file.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/time.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/copy.h"
#include "engine/files.h"
#include "engine/stasher.h"
#include "engine/transport.h"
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

namespace FilesTest {

inline Path::t P(const std::string& s) { return Path::fromString(s); }

class Env : public EngineTest::TwoRoots {
 protected:
  void SetUp() override {
    makeScratch();
    freshRegistry();
    Trace::sendLogMsgsToStderr = false;
    initUnitsBelowEngine(false);
    Abort::reset();
    Update::init();
    Stasher::init();
    Copy::init();
    Files::init();
    Transport::init();
    Stasher::initBackupsLocal();
    setPref("log", "true");
    setPref("logfile", tmp_ / "home/test.log");
    Globals::setInstalledRootsForTesting({root1_, root2_});
    Update::setArchiveInMemory(Update::globalArchiveName(root1_.second), Update::NoArchive{});
    Update::setArchiveInMemory(Update::globalArchiveName(root2_.second), Update::NoArchive{});
  }
  void TearDown() override { dropScratch(); }

  // Detection on both replicas for the path: the item of each, and the archives in memory
  // updated as a completed detection leaves them.
  std::pair<Common::updateItem, Common::updateItem> detect(const std::string& path) {
    auto u1 = Update::findLocal(root1_.second, {P(path)});
    auto u2 = Update::findLocal(root2_.second, {P(path)});
    return {u1.at(0), u2.at(0)};
  }

  // Writes the file with a modification time in the past, so that detection need not wait for
  // the current second to end.
  void put(const std::string& rel, const std::string& bytes, double age = 100) const {
    tmp_.write(rel, bytes);
    backdate(rel, age);
  }
  void backdate(const std::string& rel, double age = 100) const {
    const double t = base_ - age;
    struct timeval tv[2];
    tv[0].tv_sec = tv[1].tv_sec = static_cast<time_t>(t);
    tv[0].tv_usec = tv[1].tv_usec = 0;
    ::lutimes((tmp_ / rel).c_str(), tv);
  }

  // The whole log written so far.
  std::string log() const { return tmp_.read("home/test.log"); }

  // Names in the directory that carry the temporary prefix.
  std::vector<std::string> temporaries(const std::string& dir) const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp_ / dir)) {
      std::string n = e.path().filename().string();
      if (n.find(".twyned.") != std::string::npos || n.find("#twyned") != std::string::npos) {
        out.push_back(n);
      }
    }
    return out;
  }

  // The moment that the ages of put and backdate count back from, fixed for the whole test.
  const double base_ = Util::time();
  Common::root root1_{Common::Local{}, Fspath::localString2fspath(tmp_ / "r1")};
  Common::root root2_{Common::Local{}, Fspath::localString2fspath(tmp_ / "r2")};
};

}  // namespace FilesTest
