// copy_fixture.h — what the tests of copies and backups share: a fresh registry with every unit
// below the engine initialised, a scratch directory holding HOME, the program directory and two
// replicas, the log, messages and progress reports captured, and an in-process connection whose
// two ends both run their receive loops (each end serves the other's requests).
#pragma once
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/copy.h"
#include "engine/roots_fixture.h"
#include "engine/stasher.h"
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
#include "twbase/delay_link.h"
#include "twbase/prefs.h"
#include "twbase/trace.h"
#include "twbase/util.h"

namespace CopyTest {

inline Path::t P(const std::string& s) { return Path::fromString(s); }

struct Progress {
  Twutil::File::t id;
  Twutil::Filesize::t bytes;
  std::string kind;
  bool operator==(const Progress&) const = default;
};

class Env : public EngineTest::TwoRoots {
 protected:
  void SetUp() override {
    makeScratch();
    scratchEnv_.set("TWYNEDBACKUPDIR", std::nullopt);
    scratchEnv_.set("TWYNEDMIRRORDIR", std::nullopt);
    oldUmask_ = ::umask(022);  // the default properties below are computed from it
    freshRegistry();
    Trace::messageForwarder = [this](const Trace::Message& m) {
      if (m.kind == Trace::MsgKind::Log) logged_ += m.text;
    };
    initUnitsBelowEngine(true);
    Stasher::init();
    Copy::init();
    Twutil::setProgressPrinter(
        [this](Twutil::File::t id, Twutil::Filesize::t n, const std::string& kind) {
          progress_.push_back({id, n, kind});
        });
  }
  void TearDown() override {
    Fibrel_unix::init();  // drops the receive loops of the test's connection
    for (int fd : fds_) ::close(fd);
    stopRelays_ = true;
    for (auto& t : relays_) t.join();
    for (int fd : relayFds_) ::close(fd);
    Twutil::setProgressPrinter([](Twutil::File::t, Twutil::Filesize::t, const std::string&) {});
    Trace::messageForwarder = nullptr;
    Abort::reset();
    Os::deleteHook = nullptr;
    Os::renameHook = nullptr;
    ::umask(oldUmask_);
    dropScratch();
  }

  Fspath::t fs(const std::string& rel) const { return Fspath::localString2fspath(tmp_ / rel); }
  Fspath::t r1() const { return fs("r1"); }
  Fspath::t r2() const { return fs("r2"); }

  static mode_t modeOf(const std::string& abs) {
    struct stat st {};
    EXPECT_EQ(::lstat(abs.c_str(), &st), 0) << abs;
    return st.st_mode & 07777;
  }

  // Two connected ends in this process, both serving requests; flow control off.
  std::pair<Remote::connection, Remote::connection> loop() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fds_.push_back(sv[0]);
    fds_.push_back(sv[1]);
    return serving(sv[0], sv[1]);
  }

  // The same, but every byte is held `oneWay` seconds in each direction on its way, by two
  // threads between the ends, as a long link would.
  std::pair<Remote::connection, Remote::connection> delayedLoop(double oneWay) {
    int a[2], b[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
    fds_.push_back(a[0]);
    fds_.push_back(b[0]);
    relayFds_.push_back(a[1]);
    relayFds_.push_back(b[1]);
    relays_.emplace_back([this, in = a[1], out = b[1], oneWay] { hold(in, out, oneWay); });
    relays_.emplace_back([this, in = b[1], out = a[1], oneWay] { hold(in, out, oneWay); });
    return serving(a[0], b[0]);
  }

  // Connections on the two descriptors, both serving requests; flow control off.
  std::pair<Remote::connection, Remote::connection> serving(int fa, int fb) {
    Remote::connection a = Remote::makeConnection(fa, fa);
    Remote::connection b = Remote::makeConnection(fb, fb);
    Remote::disableFlowControl(a);
    Remote::disableFlowControl(b);
    loops_.push_back(Remote::receiveLoop(a));
    loops_.push_back(Remote::receiveLoop(b));
    return {a, b};
  }

  std::string logged_;
  std::vector<Progress> progress_;

 private:
  void hold(int in, int out, double delay) { DelayLink::hold(in, out, delay, stopRelays_); }

  mode_t oldUmask_ = 022;
  std::atomic<bool> stopRelays_{false};
  std::vector<std::thread> relays_;
  std::vector<int> relayFds_;
  std::vector<int> fds_;
  std::vector<Fibrel::Promise<Fibrel::Unit>> loops_;
};

}  // namespace CopyTest
