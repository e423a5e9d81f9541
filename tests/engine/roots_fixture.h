// roots_fixture.h — the ground the engine's fixtures stand on: a scratch directory holding HOME
// (home), the program directory (home/prog) and two local replicas (r1, r2), the environment put
// back afterwards, a fresh registry, and every unit below the engine initialised in order.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "fibrel/fibrel_unix.h"
#include "replica/abort.h"
#include "replica/case.h"
#include "replica/clroot.h"
#include "replica/fileinfo.h"
#include "replica/globals.h"
#include "replica/os.h"
#include "replica/osx.h"
#include "replica/path.h"
#include "replica/props.h"
#include "replica/remote.h"
#include "replica/terminal.h"
#include "replica/tmpdir_fixture.h"
#include "replica/twutil.h"
#include "replica/xferhint.h"
#include "twbase/env_fixture.h"
#include "twbase/prefs.h"
#include "twbase/trace.h"
#include "twbase/util.h"

namespace EngineTest {

class TwoRoots : public ::testing::Test {
 protected:
  // The directories, with HOME and TWYNED pointing into them.
  void makeScratch() {
    std::filesystem::create_directories(tmp_ / "home");
    std::filesystem::create_directories(tmp_ / "r1");
    std::filesystem::create_directories(tmp_ / "r2");
    scratchEnv_.set("HOME", tmp_ / "home");
    scratchEnv_.set("TWYNED", tmp_ / "home/prog");
  }
  // Util ready, a fresh registry, the tracing layer initialised and showing no messages.
  void freshRegistry() {
    Util::init();
    registry_ = std::make_unique<Prefs::ScopedRegistry>();
    Trace::init();
    Trace::messageDisplayer = [](const std::string&) {};
  }
  // The units below the engine, with the client's connection layer when `connection` is set.
  static void initUnitsBelowEngine(bool connection) {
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
    if (connection) {
      Terminal::init();
      Clroot::init();
    }
    Remote::init();
    Globals::init();
  }
  // The real host type again, the registry dropped, the environment put back.
  void dropScratch() {
    Util::init();
    registry_.reset();
    scratchEnv_.restore();
  }

  static void setPref(const std::string& name, const std::string& value) {
    TestFs::setPref(name, value);
  }

  TestFs::TmpDir tmp_;
  TestFs::ScopedEnv scratchEnv_;

 private:
  std::unique_ptr<Prefs::ScopedRegistry> registry_;
};

}  // namespace EngineTest
