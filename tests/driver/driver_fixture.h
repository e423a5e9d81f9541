// driver_fixture.h — a fresh process state for the driver's tests: a scratch home and program
// directory, every unit initialised against a fresh preference registry, the command line set,
// both output channels captured and the exit function replaced by an exception.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/startup.h"
#include "driver/uitext.h"
#include "engine/update.h"
#include "replica/globals.h"
#include "replica/os.h"
#include "replica/tmpdir_fixture.h"
#include "twbase/env_fixture.h"
#include "twbase/prefs.h"
#include "twbase/twarg.h"
#include "twbase/util.h"

namespace DriverTest {

// Thrown by the replaced exit function.
struct Exited {
  int code;
};

class Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    scratchEnv_.set("HOME", tmp.path());
    scratchEnv_.set("TWYNED", tmp / "progdir");
    registry_.emplace();
    Startup::initUnits();
    // What the driver installs before anything reads a file of the program directory.
    Util::setProgramDirFunction(
        [](const std::string& name) { return Fspath::toString(Os::fileInProgramDir(name)); });
    Globals::setInstalledRootsForTesting({});
    oldExit_ = Twarg::setExitFunction([](int code) { throw Exited{code}; });
    oldOut_ = Util::out().setSink([this](std::string_view s) { out.append(s); });
    oldErr_ = Util::err().setSink([this](std::string_view s) { err.append(s); });
    setArgs({});
  }
  void TearDown() override {
    // A start-up's early load reads the archives on a thread that reads the preferences too.
    Update::settleEarlyLoad();
    Util::out().setSink(oldOut_);
    Util::err().setSink(oldErr_);
    Twarg::setExitFunction(oldExit_);
    Globals::setInstalledRootsForTesting({});
    Twarg::setArguments({"twyned"});
    registry_.reset();
    scratchEnv_.restore();
  }

  // The command line after the program's name.
  static void setArgs(std::vector<std::string> args) {
    args.insert(args.begin(), "twyned");
    Twarg::setArguments(std::move(args));
  }

  // Runs f and returns the exit code it ended with; fails the test when it returns.
  template <class F>
  int exitCodeOf(F&& f) {
    try {
      f();
    } catch (const Exited& e) {
      return e.code;
    }
    ADD_FAILURE() << "returned without exiting";
    return -1;
  }

  TestFs::TmpDir tmp;
  std::string out, err;

 private:
  TestFs::ScopedEnv scratchEnv_;
  std::optional<Prefs::ScopedRegistry> registry_;
  Twarg::ExitFunction oldExit_;
  Util::OutChannel::Sink oldOut_, oldErr_;
};

// The text interface between the roots "a" and "b" of a scratch directory, as if archives had
// been found, its answers given by the test; what it changed is restored when it goes.
class TextInterfaceScope {
 public:
  explicit TextInterfaceScope(const TestFs::TmpDir& tmp) : savedFound_(Update::foundArchives) {
    // Registered by the program's start-up once it lists this unit; on its own otherwise.
    if (Prefs::registry().find("dumbtty") == nullptr) Uitext::init();
    Uitext::dumbttyPref.set(true);
    Update::foundArchives = true;
    Globals::setInstalledRootsForTesting(
        {{Common::Local{}, Fspath::localString2fspath(tmp / "a")},
         {Common::Local{}, Fspath::localString2fspath(tmp / "b")}});
  }
  ~TextInterfaceScope() {
    Uitext::setInputSource(nullptr);
    Update::foundArchives = savedFound_;
  }
  TextInterfaceScope(const TextInterfaceScope&) = delete;
  TextInterfaceScope& operator=(const TextInterfaceScope&) = delete;

 private:
  bool savedFound_;
};

}  // namespace DriverTest
