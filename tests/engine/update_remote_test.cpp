// The unit's commands against a real server: replica 2 is served by a forked child over a socket
// on 127.0.0.1, so detection, loading, commit and archive changes cross the connection.
#include <gtest/gtest.h>

#include <optional>

#include "engine/update.h"
#include "replica/server_fixture.h"
#include "update_fixture.h"

namespace UpdateTest {
namespace {

class UpdateRemote : public Env {
 protected:
  void SetUp() override {
    Env::SetUp();
    server_.emplace([] { Update::stashCurrentVersionHook = nullptr; });
    Clroot::SocketRoot spec{"127.0.0.1", linkTo(server_->port()), tmp_ / "r2"};
    root2_ = Fibrel_unix::run(Remote::canonizeRoot("socket://x", spec, std::nullopt));
    ASSERT_FALSE(std::holds_alternative<Common::Local>(root2_.first));
    Globals::setInstalledRootsForTesting({root1_, root2_});
    Update::storeRootsName();
    Fibrel_unix::run(Globals::propagatePrefs());
    Update::stashCurrentVersionHook = nullptr;
  }
  void TearDown() override {
    server_.reset();
    Env::TearDown();
  }
  // The port that the client connects to for the server at `port`.
  virtual std::string linkTo(const std::string& port) { return port; }
  // A new file "n", the same on both replicas: its update item on replica 1.
  Common::updateItem sameNewFileOnBoth() {
    write("r1/n", "new file");
    write("r2/n", "new file");
    auto items = Update::findUpdatesOnPaths({Path::empty});
    const auto& d1 = std::get<Common::Dir>(std::get<Common::Updates>(items[0][0].base()).content);
    return d1.children.at(0).second;
  }
  std::optional<TestFs::LoopbackServer> server_;
};

Fibrel::Promise<Fibrel::Unit> copyRecord(Common::root source, Common::root target,
                                         Common::updateItem ui, Update::transactionId id) {
  auto [local, entry] = co_await Update::updateArchive(source, P("n"), ui, id);
  co_await Update::updateArchive(target, P("n"), ui, id);
  co_await Update::replaceArchive(target, local, std::nullopt, entry, id, true);
  co_return Fibrel::Unit{};
}

TEST_F(UpdateRemote, DetectCommitAndReloadAcrossTheConnection) {
  write("r1/n", "new file");
  write("r2/n", "new file");
  write("r2/only2", "x");
  auto items = Update::findUpdatesOnPaths({Path::empty});
  ASSERT_EQ(items.at(0).size(), 2u);
  EXPECT_FALSE(Update::foundArchives);
  const auto* u2 = std::get_if<Common::Updates>(&items[0][1].base());
  ASSERT_TRUE(u2);
  const auto& d2 = std::get<Common::Dir>(u2->content);
  ASSERT_EQ(d2.children.size(), 2u);
  EXPECT_EQ(d2.children[1].first.text(), "only2");

  // Both replicas hold the same "n": record it through a transaction on both roots.
  const auto& d1 = std::get<Common::Dir>(std::get<Common::Updates>(items[0][0].base()).content);
  Common::updateItem ui = d1.children.at(0).second;
  auto body = [this, ui](Update::transactionId id) { return copyRecord(root1_, root2_, ui, id); };
  Fibrel_unix::run(Update::transaction(body));
  Update::commitUpdates();
  EXPECT_TRUE(exists(archivePath(fs1(), Update::archiveKind::MainArchive)));
  EXPECT_TRUE(exists(archivePath(root2_.second, Update::archiveKind::MainArchive)));
  EXPECT_FALSE(exists(archivePath(root2_.second, Update::archiveKind::LockFile)));

  // The next detection: both archives agree and "n" is unchanged on both sides.
  warnings_.clear();
  items = Update::findUpdatesOnPaths({P("n"), P("only2")});
  EXPECT_TRUE(warnings_.empty());
  EXPECT_EQ(items[0][0], Common::updateItem(Common::NoUpdates{}));
  EXPECT_EQ(items[0][1], Common::updateItem(Common::NoUpdates{}));
  EXPECT_TRUE(std::holds_alternative<Common::Updates>(items[1][1].base()));
  EXPECT_EQ(Fibrel_unix::run(Update::translatePath(root2_, P("n"))), P("n"));
  write("r2/n", "changed on 2");
  EXPECT_THROW(Fibrel_unix::run(Update::checkNoUpdates(root2_, P("n"), Common::NoUpdates{})),
               Util::Transient);
}

// A commit beside propagation writes the archives as they were when it began: a transaction that
// ends meanwhile changes them on the hosts only after it.
TEST_F(UpdateRemote, ATransactionBesideACommitWaitsForItsEnd) {
  Common::updateItem ui = sameNewFileOnBoth();

  Update::commitUpdatesBeside();
  auto body = [this, ui](Update::transactionId id) { return copyRecord(root1_, root2_, ui, id); };
  Fibrel_unix::run(Update::transaction(body));
  EXPECT_FALSE(Update::archivesLocked());
  const std::string main1 = archivePath(fs1(), Update::archiveKind::MainArchive);
  auto written = Update::loadArchiveFile(Fspath::localString2fspath(main1), name1());
  ASSERT_TRUE(written);
  EXPECT_EQ(std::get<0>(*written), Update::archive(Update::NoArchive{}));
  EXPECT_NE(Update::archiveInMemory(name1()), Update::archive(Update::NoArchive{}));

  // The next commit waits for nothing and writes the transaction's change on both hosts.
  Update::finishCommitBeside();
  Update::commitUpdates();
  written = Update::loadArchiveFile(Fspath::localString2fspath(main1), name1());
  ASSERT_TRUE(written);
  EXPECT_EQ(std::get<0>(*written), Update::archiveInMemory(name1()));
  EXPECT_FALSE(exists(archivePath(root2_.second, Update::archiveKind::LockFile)));
  warnings_.clear();
  auto items = Update::findUpdatesOnPaths({P("n")});
  EXPECT_TRUE(warnings_.empty());
  EXPECT_EQ(items[0][1], Common::updateItem(Common::NoUpdates{}));
}

// The same server behind a link that holds every byte 150 ms each way: the round trips that a
// step waits for one after another show in its time.
class UpdateRemoteSlowLink : public UpdateRemote {
 protected:
  static constexpr int kOneWayMs = 150;
  std::string linkTo(const std::string& port) override {
    proxy_.emplace(port, kOneWayMs);
    return proxy_->port();
  }
  void TearDown() override {
    proxy_.reset();
    UpdateRemote::TearDown();
  }
  template <class F>
  double roundTrips(F f) {
    return proxy_->roundTripsOf(f);
  }
  std::optional<TestFs::DelayedProxy> proxy_;
};

// On a first run the load sequence asks whether archives exist and loads them behind its locks:
// the optimistic load, that one, and the release.
TEST_F(UpdateRemoteSlowLink, AFirstRunLoadsBehindItsLocks) {
  warnings_.clear();
  const double n = roundTrips([] { Fibrel_unix::run(Update::loadArchivesSequence()); });
  EXPECT_LT(n, 3.9);  // the old order needs 4, whatever the machine
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_EQ(warnings_[0].rfind("No archive files were found for these roots.", 0), 0u);
  EXPECT_FALSE(Update::foundArchives);
  EXPECT_FALSE(Update::archivesLocked());
  EXPECT_FALSE(exists(archivePath(root2_.second, Update::archiveKind::LockFile)));
}

// A transaction does not wait for its commit on the other host: that host applies it before the
// archives' commit, which waits for its answer and writes it there.
TEST_F(UpdateRemoteSlowLink, ATransactionEndsBeforeItsCommitOnTheOtherHostIsAnswered) {
  Common::updateItem ui = sameNewFileOnBoth();
  auto body = [this, ui](Update::transactionId id) { return copyRecord(root1_, root2_, ui, id); };
  // The body waits for the target's two archive steps.
  EXPECT_LT(roundTrips([&] { Fibrel_unix::run(Update::transaction(body)); }), 2.9);  // 3 before
  Update::commitUpdates();
  warnings_.clear();
  auto items = Update::findUpdatesOnPaths({P("n")});
  EXPECT_TRUE(warnings_.empty());
  EXPECT_EQ(items[0][0], Common::updateItem(Common::NoUpdates{}));
  EXPECT_EQ(items[0][1], Common::updateItem(Common::NoUpdates{}));
}

// The other host promotes its new archive right behind its commit, and the archives' commit
// waits for: the locks and scratch archives, the commit and promotion, the removal and release.
TEST_F(UpdateRemoteSlowLink, TheArchivesCommitPromotesBehindTheCommitOnTheOtherHost) {
  Common::updateItem ui = sameNewFileOnBoth();
  auto body = [this, ui](Update::transactionId id) { return copyRecord(root1_, root2_, ui, id); };
  Fibrel_unix::run(Update::transaction(body));
  EXPECT_LT(roundTrips([] { Update::commitUpdates(); }), 3.9);  // the old order needs 4
  EXPECT_FALSE(exists(archivePath(root2_.second, Update::archiveKind::NewArchive)));
  EXPECT_FALSE(exists(archivePath(root2_.second, Update::archiveKind::LockFile)));
  const auto read = [](const Fspath::t& root) {
    const std::string main = archivePath(root, Update::archiveKind::MainArchive);
    return Update::loadArchiveFile(Fspath::localString2fspath(main),
                                   Update::globalArchiveName(root));
  };
  auto written1 = read(fs1()), written2 = read(root2_.second);
  ASSERT_TRUE(written1 && written2);
  EXPECT_NE(std::get<0>(*written2), Update::archive(Update::NoArchive{}));
  EXPECT_EQ(std::get<1>(*written1), std::get<1>(*written2));
  EXPECT_EQ(std::get<2>(*written1), std::get<2>(*written2));
}

TEST_F(UpdateRemote, ServerFailuresComeBackAsTheirKind) {
  setPref("mountpoint", "mnt");
  mkdir("r1/mnt");
  Fibrel_unix::run(Globals::propagatePrefs());
  try {
    Update::findUpdatesOnPaths({Path::empty});
    ADD_FAILURE() << "no failure";
  } catch (const Util::Fatal& e) {
    EXPECT_NE(e.message().find("/ mnt is designated as a mountpoint"), std::string::npos)
        << e.message();
  }
}

}  // namespace
}  // namespace UpdateTest
