// Propagation to a replica on another host: replica 2 is reached through a connection whose far
// end, in this process, serves the requests as a server does, over a link that holds every byte
// a while in each direction.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "fibrel/fibrel_util.h"
#include "files_fixture.h"
#include "platform/posix.h"
#include "replica/remote_internal.h"
#include "twbase/delay_link.h"

namespace {

using FilesTest::P;

constexpr double kOneWay = 0.04;

class FilesRemote : public FilesTest::Env {
 protected:
  void SetUp() override {
    Env::SetUp();
    int a[2], b[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
    fds_ = {a[0], a[1], b[0], b[1]};
    relays_.emplace_back([this, a, b] { DelayLink::hold(a[1], b[1], kOneWay, stop_); });
    relays_.emplace_back([this, a, b] { DelayLink::hold(b[1], a[1], kOneWay, stop_); });
    Remote::connection client = Remote::makeConnection(a[0], a[0]);
    Remote::connection server = Remote::makeConnection(b[0], b[0]);
    client->toServer = true;
    for (const auto& c : {client, server}) {
      Remote::disableFlowControl(c);
      loops_.push_back(Remote::receiveLoop(c));
    }
    Remote::internal::registry.insert(
        Remote::internal::registry.begin(),
        Remote::ConnectionEntry{Clroot::SocketRoot{"far", "1", tmp_ / "r2"}, "far", root2_.second,
                                client});
    Globals::setInstalledRootsForTesting({root1_, far_});
  }
  void TearDown() override {
    Fibrel_unix::init();  // drops the receive loops
    loops_.clear();
    stop_ = true;
    for (auto& t : relays_) t.join();
    for (int fd : fds_) ::close(fd);
    Env::TearDown();
  }

  void copy12(const std::string& path) {
    auto [ui1, ui2] = detect(path);
    Fibrel_unix::run(Files::copy(Copy::Copy{}, root1_, P(path), ui1, far_, P(path), ui2, 1));
  }
  // Seconds that copy12 takes.
  double timedCopy(const std::string& path) {
    const auto start = std::chrono::steady_clock::now();
    copy12(path);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  // Runs `before` with the argument packet each time the far end serves `name`, then the command.
  static void onServing(const std::string& name, std::function<void(const std::string&)> before) {
    auto& table = Remote::internal::commandTable;
    const Remote::ServerHandler real = table.at(name);
    table.at(name) = [real, before](Remote::connection c, int id, std::string packet) {
      before(packet);
      return real(std::move(c), id, std::move(packet));
    };
  }
  // The limiters and the receivers of both ends hold nothing.
  void expectNothingInProgress() const {
    EXPECT_EQ(Files::copies().inUse(), 0);
    EXPECT_EQ(Files::copies().queued(), 0u);
    EXPECT_EQ(Copy::transferLimiter().inUse(), 0);
    EXPECT_EQ(Copy::receiverCount(), 0u);
  }

  const Common::root far_{Common::Remote{"far"}, root2_.second};

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> relays_;
  std::vector<int> fds_;
  std::vector<Fibrel::Promise<Fibrel::Unit>> loops_;
};

// A directory's children go out right behind its mkdir: a chain of six directories costs about
// what one directory costs, where waiting for each mkdir's answer would add a round trip a level.
TEST_F(FilesRemote, ANewTreeCostsNoRoundTripPerLevel) {
  const double roundTrip = 2 * kOneWay;
  std::string deep = "deep";
  for (int level = 0; level < 6; ++level) {
    if (level > 0) deep += "/l" + std::to_string(level);
    std::filesystem::create_directories(tmp_ / ("r1/" + deep));
    put("r1/" + deep + "/f", "deep " + std::to_string(level));
    std::filesystem::create_directories(tmp_ / "r1/flat");
    put("r1/flat/f" + std::to_string(level), "flat " + std::to_string(level));
  }
  put("r1/warm", "the first copy's own costs");
  for (std::string dir = deep; !dir.empty(); dir = std::filesystem::path(dir).parent_path())
    backdate("r1/" + dir);
  backdate("r1/flat");
  copy12("warm");
  const double flat = timedCopy("flat");
  const double chain = timedCopy("deep");

  EXPECT_EQ(tmp_.read("r2/" + deep + "/f"), "deep 5");
  EXPECT_EQ(tmp_.read("r2/deep/f"), "deep 0");
  EXPECT_EQ(tmp_.read("r2/flat/f5"), "flat 5");
  EXPECT_TRUE(temporaries("r2").empty());
  // Five levels more would cost five round trips more, one after another.
  EXPECT_LT(chain - flat, 2.5 * roundTrip) << "flat " << flat << " s, chain " << chain << " s";
  expectNothingInProgress();
}

// The host finds a file at a copied directory's temporary name when the mkdir arrives. Below the
// top of the tree the children's requests come right behind it, and the files among them wait
// for their transfers until well after the mkdir's answer: the item fails with the mkdir's own
// error (not a child's "Not a directory") once every child has ended, the clean-up comes after
// them, and nothing is left behind or held. At the top, where another writer could have put a
// link at that name, no child is sent at all.
TEST_F(FilesRemote, AFailedMkdirIsTheErrorOfItsDirectory) {
  std::filesystem::create_directories(tmp_ / "r1/d/sub/deeper");
  for (const char* f : {"d/a", "d/b", "d/sub/c", "d/sub/deeper/e"}) put(std::string("r1/") + f, f);
  // A link, last in name order: its failure is the first to come, long before the files end.
  std::filesystem::create_symlink("a", tmp_ / "r1/d/sub/z");
  backdate("r1/d/sub/deeper"), backdate("r1/d/sub"), backdate("r1/d");
  struct Case {
    const char* name;
    int blockedMkdir;   // which one, in the order served
    bool childrenSent;  // whether the link below it reaches the host
  };
  for (const Case c : {Case{"below the top", 2, true}, Case{"the top", 1, false}}) {
    SCOPED_TRACE(c.name);
    const auto served = Remote::internal::commandTable;  // the handlers wrapped below
    std::string blocked;
    int mkdirs = 0;
    std::size_t children = 0;
    onServing("mkdir", [&](const std::string& packet) {
      if (++mkdirs != c.blockedMkdir) return;
      using Arg = std::pair<Fspath::t, std::tuple<Fspath::t, Path::t>>;
      const auto arg =
          Remote::safeUnmarshal(Remote::defaultMarshalingFunctions<Arg>(), "mkdir-args", packet)
              .second;
      blocked = Fspath::concat(std::get<0>(arg), std::get<1>(arg)).text();
      Posix::Fd fd = Posix::open(blocked, O_WRONLY | O_CREAT | O_EXCL, 0600);
    });
    onServing("makeSymlink", [&children](const std::string&) { ++children; });
    std::vector<std::size_t> atCleanup;  // copy steps, queued transfers
    onServing("delete", [&atCleanup](const std::string&) {
      atCleanup = {static_cast<std::size_t>(Files::copies().inUse()),
                   Copy::transferLimiter().queued()};
    });
    // Every transfer waits until well after the mkdir's answer.
    const Fibrel_util::Limiter transfers = Copy::transferLimiter();
    const int whole = transfers.capacity();
    ASSERT_FALSE(Fibrel_util::admit(transfers, whole).isPending());
    Fibrel::Promise<Fibrel::Unit> released =
        Fibrel::bind(Fibrel_unix::sleep(0.6), [transfers, whole] {
          Fibrel_util::leaveLimiter(transfers, whole);
          return Fibrel::return_(Fibrel::Unit{});
        });
    std::string error;
    try {
      copy12("d");
    } catch (const Util::Transient& e) {
      error = e.message();
    }
    Fibrel_unix::run(released);
    ASSERT_FALSE(blocked.empty());
    EXPECT_EQ(children > 0, c.childrenSent) << children;
    EXPECT_EQ(atCleanup, (std::vector<std::size_t>{0, 0}));
    EXPECT_FALSE(tmp_.exists("r2/d"));
    EXPECT_TRUE(temporaries("r2").empty());
    expectNothingInProgress();
    // The text that the same mkdir gives on its own.
    std::filesystem::create_directories(std::filesystem::path(blocked).parent_path());
    { Posix::Fd fd = Posix::open(blocked, O_WRONLY | O_CREAT | O_EXCL, 0600); }
    std::string alone;
    try {
      Os::createDir(Fspath::localString2fspath(blocked), Path::empty, Props::dirDefault());
    } catch (const Util::Transient& e) {
      alone = e.message();
    }
    ASSERT_FALSE(alone.empty());
    EXPECT_EQ(error, alone);
    std::filesystem::remove_all(tmp_ / "r2");
    std::filesystem::create_directories(tmp_ / "r2");
    Remote::internal::commandTable = served;
    Abort::reset();
  }
}

}  // namespace
