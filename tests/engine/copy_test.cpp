#include "engine/copy.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "engine/copy_fixture.h"
#include "engine/window.h"
#include "fibrel/fibrel_unix.h"
#include "replica/abort.h"
#include "replica/clroot.h"
#include "replica/fingerprint.h"
#include "replica/globals.h"
#include "replica/server_fixture.h"
#include "replica/transfer.h"
#include "replica/xferhint.h"

namespace {

using CopyTest::P;
using CopyTest::Progress;

class CopyLocalTest : public CopyTest::Env {
 protected:
  Props::t propsOf(const Fspath::t& f, const std::string& rel) {
    return Fileinfo::get(false, f, P(rel)).props;
  }
  Os::fullFingerprint fpOf(const Fspath::t& f, const std::string& rel) {
    return Os::fingerprint(f, P(rel), Fileinfo::get(false, f, P(rel)));
  }
  std::string transientOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const Util::Transient& e) {
      return e.message();
    }
    return "";
  }
  static std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    unsigned x = seed;
    for (auto& c : s) {
      x = x * 1103515245 + 12345;
      c = static_cast<char>(x >> 16);
    }
    return s;
  }
  Twutil::Filesize::t total(const std::string& kind) const {
    Twutil::Filesize::t n = 0;
    for (const auto& p : progress_) {
      if (p.kind == kind) n += p.bytes;
    }
    return n;
  }
};

// ---- Opening ----------------------------------------------------------------------------------

TEST_F(CopyLocalTest, NewFilesArePrivateAndNeverReplaceAName) {
  {
    Posix::Fd fd = Copy::openFileOut(r2(), P("new"), Copy::DATA{});
    EXPECT_EQ(modeOf(tmp_ / "r2/new"), 0600u);
  }
  // An existing file, or a link planted under the name, makes the open fail and stays as it was.
  EXPECT_THROW(Copy::openFileOut(r2(), P("new"), Copy::DATA{}), Platform::UnixError);
  ASSERT_EQ(::symlink((tmp_ / "r1/victim").c_str(), (tmp_ / "r2/link").c_str()), 0);
  EXPECT_THROW(Copy::openFileOut(r2(), P("link"), Copy::DATA{}), Platform::UnixError);
  EXPECT_FALSE(tmp_.exists("r1/victim"));
}

// ---- Local copy -------------------------------------------------------------------------------

TEST_F(CopyLocalTest, LocalCopyPropertiesFollowTheUpdateKind) {
  tmp_.write("r1/src", "contents");
  ::chmod((tmp_ / "r1/src").c_str(), 0640);
  tmp_.write("r2/old", "previous");
  ::chmod((tmp_ / "r2/old").c_str(), 0604);
  // Only the owner's bits known: the others come from the starting point.
  Props::t ownerOnly = Props::dummy;
  ownerOnly.perm = Props::Perm::t{0700, 0700};
  struct Case {
    const char* name;
    Copy::updateKind update;
    Props::t props;
    mode_t mode;
  } cases[] = {
      {"t1", Copy::Copy{}, propsOf(r1(), "src"), 0640},
      {"t2", Copy::Copy{}, ownerOnly, 0744},        // over the defaults (0666 less the umask)
      {"t3", Copy::Update{8, 0}, ownerOnly, 0704},  // over the replaced file's properties
      {"t4", Copy::Update{8, 0}, propsOf(r1(), "src"), 0640},
      {"t5", Copy::Copy{}, Props::dummy, 0600},  // nothing known: stays private
  };
  // The same through the copy on the pool, which gives a new file its mode before it closes.
  for (bool pooled : {false, true}) {
    for (const auto& c : cases) {
      const std::string name = std::string(c.name) + (pooled ? "p" : "");
      if (pooled) {
        Fibrel_unix::run(Copy::localFileAsync(r1(), P("src"), r2(), P(name), P("old"), c.update,
                                              c.props, 0, std::nullopt));
      } else {
        Copy::localFile(r1(), P("src"), r2(), P(name), P("old"), c.update, c.props, 0,
                        std::nullopt);
      }
      EXPECT_EQ(tmp_.read("r2/" + name), "contents") << name;
      EXPECT_EQ(modeOf(tmp_ / ("r2/" + name)), c.mode) << name;
    }
  }
  EXPECT_TRUE(progress_.empty());
}

// The source's length as last seen only spares the read that finds its end: a source that grew
// or shrank since is copied whole all the same.
TEST_F(CopyLocalTest, ALocalCopyTakesTheWholeSourceWhateverLengthWasSeen) {
  const std::string data = pattern(300000, 5);
  tmp_.write("r1/src", data);
  int k = 0;
  for (Twutil::Filesize::t seen :
       {Twutil::Filesize::t{300000}, Twutil::Filesize::t{262144}, Twutil::Filesize::t{1},
        Twutil::Filesize::t{0}, Twutil::Filesize::t{400000}, Twutil::Filesize::dummy}) {
    Props::t props = propsOf(r1(), "src");
    props.length = seen;
    const std::string name = "t" + std::to_string(k++);
    Fibrel_unix::run(Copy::localFileAsync(r1(), P("src"), r2(), P(name), P(name), Copy::Copy{},
                                          props, 0, std::nullopt));
    EXPECT_EQ(tmp_.read("r2/" + name), data) << seen;
    // The digest remembered for the copy is the one of what it holds.
    EXPECT_EQ(Fingerprint::file(r2(), P(name)), Fingerprint::file(r1(), P("src"))) << seen;
  }
}

TEST_F(CopyLocalTest, LocalCopyFailsOnAnExistingTarget) {
  tmp_.write("r1/src", "new");
  tmp_.write("r2/tmp", "stale");
  std::string m = transientOf([this] {
    Copy::localFile(r1(), P("src"), r2(), P("tmp"), P("tmp"), Copy::Copy{}, Props::dummy, 0,
                    std::nullopt);
  });
  EXPECT_EQ(m.rfind("Error in copying locally:\n", 0), 0u) << m;
  EXPECT_EQ(tmp_.read("r2/tmp"), "stale");
  // A missing source is the same kind of failure.
  m = transientOf([this] {
    Copy::localFile(r1(), P("none"), r2(), P("t"), P("t"), Copy::Copy{}, Props::dummy, 0,
                    std::nullopt);
  });
  EXPECT_EQ(m.rfind("Error in copying locally:\n", 0), 0u) << m;
}

TEST_F(CopyLocalTest, LocalCopyProgressAndAbort) {
  const std::string big = pattern(300000, 1);
  tmp_.write("r1/big", big);
  Copy::localFile(r1(), P("big"), r2(), P("a"), P("a"), Copy::Copy{}, Props::dummy, 0, 7);
  EXPECT_EQ(tmp_.read("r2/a"), big);
  ASSERT_GE(progress_.size(), 3u);
  EXPECT_EQ(progress_.front(), (Progress{7, 0, "l"}));
  EXPECT_EQ(total("l"), 300000);
  for (const auto& p : progress_) EXPECT_EQ(p.id, 7);

  // Without an id: no report, no abort check.
  progress_.clear();
  Abort::all();
  Copy::localFile(r1(), P("big"), r2(), P("b"), P("b"), Copy::Copy{}, Props::dummy, 0,
                  std::nullopt);
  EXPECT_TRUE(progress_.empty());
  EXPECT_EQ(tmp_.read("r2/b"), big);
  Abort::reset();

  Abort::file(9);
  EXPECT_EQ(transientOf([this] {
              Copy::localFile(r1(), P("big"), r2(), P("c"), P("c"), Copy::Copy{}, Props::dummy, 0,
                              9);
            }),
            "Aborted");
}

TEST_F(CopyLocalTest, PooledLocalCopiesOverlapAndFailThroughTheirPromises) {
  // Several copies started at once, one of them bigger than a stretch of the pool's copy.
  const std::string big = pattern((std::size_t{9} << 20) + 5, 3);
  tmp_.write("r1/big", big);
  std::vector<Fibrel::Promise<Fibrel::Unit>> copies;
  copies.push_back(Copy::localFileAsync(r1(), P("big"), r2(), P("big"), P("big"), Copy::Copy{},
                                        Props::dummy, 0, 5));
  for (int i = 0; i < 20; ++i) {
    std::string name = "f" + std::to_string(i);
    tmp_.write("r1/" + name, pattern(static_cast<std::size_t>(i) * 1000, i));
    copies.push_back(Copy::localFileAsync(r1(), P(name), r2(), P(name), P(name), Copy::Copy{},
                                          Props::dummy, 0, std::nullopt));
  }
  for (auto& c : copies) Fibrel_unix::run(c);
  EXPECT_EQ(tmp_.read("r2/big"), big);
  for (int i = 0; i < 20; ++i) {
    std::string name = "f" + std::to_string(i);
    EXPECT_EQ(tmp_.read("r2/" + name), pattern(static_cast<std::size_t>(i) * 1000, i)) << name;
  }
  EXPECT_EQ(total("l"), static_cast<Twutil::Filesize::t>(big.size()));
  // The digest taken while copying is the one of the copy.
  EXPECT_EQ(Fingerprint::file(r2(), P("big")), Fingerprint::file(r1(), P("big")));

  struct Case {
    const char* source;
    const char* target;
    const char* prefix;
  } cases[] = {{"none", "t1", "Error in copying locally:\n"},
               {"f1", "f2", "Error in copying locally:\n"},  // an existing target
               {"big", "t2", "Aborted"}};
  Abort::file(9);
  for (const auto& c : cases) {
    std::string m = transientOf([&] {
      Fibrel_unix::run(Copy::localFileAsync(r1(), P(c.source), r2(), P(c.target), P(c.target),
                                            Copy::Copy{}, Props::dummy, 0, 9));
    });
    EXPECT_EQ(m.rfind(c.prefix, 0), 0u) << c.source << ": " << m;
  }
  Abort::reset();
}

// ---- Copy by hint
// ---------------------------------------------------------------------------------

TEST_F(CopyLocalTest, ShortcutCopiesAHintedFile) {
  tmp_.write("r2/cand", "same contents");
  tmp_.write("r1/src", "same contents");
  Os::fullFingerprint fp = fpOf(r1(), "src");
  Xferhint::insertEntry({r2(), P("cand")}, fp);
  Props::t props = propsOf(r1(), "src");
  EXPECT_TRUE(Copy::tryCopyMovedFile(r2(), P(".tmp"), P("real"), Copy::Copy{}, props, fp,
                                     Osx::NoRess{}, 3));
  EXPECT_EQ(tmp_.read("r2/.tmp"), "same contents");
  EXPECT_EQ(Xferhint::pathToFingerprint().at({r2(), P(".tmp")}), fp);
  EXPECT_NE(logged_.find("Shortcut: copying real from local file cand\n"), std::string::npos)
      << logged_;
  EXPECT_EQ(progress_.front(), (Progress{3, 0, "l"}));

  // Switched off: the table is not consulted.
  setPref("xferbycopying", "false");
  EXPECT_FALSE(Copy::tryCopyMovedFile(r2(), P(".tmp2"), P("real"), Copy::Copy{}, props, fp,
                                      Osx::NoRess{}, 3));
  EXPECT_FALSE(tmp_.exists("r2/.tmp2"));
}

TEST_F(CopyLocalTest, ShortcutThatDoesNotWorkLeavesNothingBehind) {
  tmp_.write("r1/src", "wanted");
  Os::fullFingerprint fp = fpOf(r1(), "src");
  struct Case {
    const char* candidate;
    const char* contents;  // nullptr: the candidate is gone
    const char* line;
  } cases[] = {
      {"changed", "modified since", "Shortcut didn't work because changed was modified\n"},
      {"vanished", nullptr, "Shortcut didn't work because vanished disappeared!\n"},
      {"unreadable", "wanted", "Local copy of unreadable failed\n"},
  };
  for (const auto& c : cases) {
    if (c.contents) tmp_.write(std::string("r2/") + c.candidate, c.contents);
    Xferhint::insertEntry({r2(), P(c.candidate)}, fp);
    std::string target = std::string(".t-") + c.candidate;
    if (std::string(c.candidate) == "unreadable") {
      // The local copy fails (the target name is taken) and the partial target goes too.
      tmp_.write("r2/" + target, "");
    }
    logged_.clear();
    EXPECT_FALSE(Copy::tryCopyMovedFile(r2(), P(target), P("real"), Copy::Copy{}, Props::dummy, fp,
                                        Osx::NoRess{}, 1))
        << c.candidate;
    EXPECT_FALSE(tmp_.exists("r2/" + target)) << c.candidate;
    EXPECT_EQ(Xferhint::pathToFingerprint().count({r2(), P(c.candidate)}), 0u) << c.candidate;
    EXPECT_FALSE(Xferhint::lookup(fp)) << c.candidate;
    EXPECT_NE(logged_.find(c.line), std::string::npos) << logged_;
  }
}

TEST_F(CopyLocalTest, ShortcutLinesGoToStandardErrorWithAWindowsHost) {
  tmp_.write("r1/src", "x");
  Os::fullFingerprint fp = fpOf(r1(), "src");
  Xferhint::insertEntry({r2(), P("gone")}, fp);
  Globals::someHostIsRunningWindows.set(true);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(Copy::tryCopyMovedFile(r2(), P(".t"), P("real"), Copy::Copy{}, Props::dummy, fp,
                                      Osx::NoRess{}, 1));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Shortcut: copying real from local file gone\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Shortcut didn't work because gone disappeared!\n"), std::string::npos);
  EXPECT_EQ(logged_, "");
}

// ---- Transfers
// ------------------------------------------------------------------------------------

TEST(CopyWeight, FollowsTheLargerFork) {
  struct Case {
    Twutil::Filesize::t data, ress;
    int weight;
  } cases[] = {
      {0, 0, 8},     {1, 0, 9},        {1024, 0, 9},
      {1025, 0, 10}, {10240, 0, 18},   {65536, 0, 72},
      {0, 2048, 10}, {4096, 1024, 12}, {int64_t{1} << 40, 0, 72},
      {-1, 0, 8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Copy::transferWeight(c.data, c.ress), c.weight) << c.data << " " << c.ress;
  }
}

TEST_F(CopyLocalTest, CopyRegFileBetweenLocalRootsIsALocalCopy) {
  std::filesystem::create_directories(tmp_ / "r1/d");
  tmp_.write("r1/d/f", "local data");
  Common::root root1{Common::Local{}, r1()};
  Common::root root2{Common::Local{}, r2()};
  Fibrel_unix::run(Copy::copyRegFile(root1, P("d/f"), root2, r2(), P(".tmp"), P("f"), Copy::Copy{},
                                     propsOf(r1(), "d/f"), fpOf(r1(), "d/f"), Osx::NoRess{}, 4));
  EXPECT_EQ(tmp_.read("r2/.tmp"), "local data");
  EXPECT_EQ(Copy::receiverCount(), 0u);
  EXPECT_EQ(Copy::transferLimiter().inUse(), 0);
  ASSERT_FALSE(progress_.empty());
  for (const auto& r : progress_) EXPECT_EQ(r.kind, "l");
  EXPECT_THROW(Fibrel_unix::run(Copy::copyRegFile(root1, P("none"), root2, r2(), P(".t2"),
                                                  P("none"), Copy::Copy{}, Props::dummy,
                                                  Os::fullFingerprintDummy, Osx::NoRess{}, 4)),
               Util::Transient);
}

class CopyTransferTest : public CopyLocalTest {
 protected:
  void SetUp() override {
    CopyLocalTest::SetUp();
    setPref("xferbycopying", "false");
    std::tie(target_, source_) = loop();
  }
  // Runs "transmitFile" on this end (the target's host) with the connection to the source's.
  void transmit(const std::string& src, const std::string& tmp, const std::string& real,
                Copy::updateKind update) {
    Copy::TransmitArgs args{
        r1(),          P(src), r2(), P(tmp), P(real), update, propsOf(r1(), src), fpOf(r1(), src),
        Osx::NoRess{}, 5};
    Fibrel_unix::run(Copy::transmitFileLocal(target_, args));
  }
  double wireBytes() const { return Remote::emittedBytes; }
  // The bytes still counted in flight once the replies on their way have come back (the source
  // does not wait for them before it answers): none, when every reply was taken into account.
  static std::size_t inFlightOnceAnswered() {
    for (int i = 0; i < 1000 && Copy::bytesInFlight() != 0; ++i) {
      Fibrel_unix::run(Fibrel_unix::sleep(0.01));
    }
    return Copy::bytesInFlight();
  }

  // A copy over nothing, and an update of an old version of `oldLength` bytes.
  struct UpdateCase {
    const char* name;
    Copy::updateKind update;
  };
  static std::vector<UpdateCase> wholeAndDelta(Twutil::Filesize::t oldLength) {
    return {{"whole", Copy::Copy{}}, {"delta", Copy::Update{oldLength, 0}}};
  }

  Remote::connection target_, source_;
};

TEST_F(CopyTransferTest, WholeFileTransfer) {
  const std::string data = pattern(50000, 2);
  tmp_.write("r1/src", data);
  ::chmod((tmp_ / "r1/src").c_str(), 0640);
  transmit("src", ".tmp", "dst", Copy::Copy{});
  EXPECT_EQ(tmp_.read("r2/.tmp"), data);
  EXPECT_EQ(modeOf(tmp_ / "r2/.tmp"), 0640u);
  EXPECT_EQ(Copy::receiverCount(), 0u);
  EXPECT_EQ(progress_.front(), (Progress{5, 0, "f"}));
  // Both hosts are this process: the receiver's and the sender's reports.
  EXPECT_EQ(total("r"), 2 * 50000);
  EXPECT_EQ(total("l"), 0);
}

// A file of many instructions, several of them on the connection at once, arrives whole and in
// order, whole or against an old version; its digest, taken while it was written, stands for it
// until it changes.
TEST_F(CopyTransferTest, LargeFilesArriveInOrder) {
  const std::string data = pattern(3000000, 11);
  std::string changed = data;
  for (std::size_t at = 0; at < changed.size(); at += 65536) changed[at] ^= 0x21;
  tmp_.write("r1/big", changed);
  tmp_.write("r2/old", data);
  for (const UpdateCase& c : wholeAndDelta(3000000)) {
    SCOPED_TRACE(c.name);
    const std::string tmp = std::string(".tmp-") + c.name;
    transmit("big", tmp, "old", c.update);
    EXPECT_TRUE(tmp_.read("r2/" + tmp) == changed);
    EXPECT_EQ(Fingerprint::file(r2(), P(tmp)), fpOf(r1(), "big").first);
    tmp_.write("r2/" + tmp, data);
    EXPECT_EQ(Fingerprint::file(r2(), P(tmp)), fpOf(r2(), "old").first);
  }
  EXPECT_EQ(Copy::receiverCount(), 0u);
}

// A replacement large enough that its writeback starts while it is written arrives whole, and the
// descriptor that the writeback takes is closed once its jobs are done.
TEST_F(CopyTransferTest, LargeReplacementArrivesWholeAndClosesWhatItOpens) {
  auto openDescriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator{});
  };
  setPref("rsync", "false");  // the whole file: the delta encoding is slow in this build
  tmp_.write("r1/small", "x");
  tmp_.write("r2/old", "y");
  transmit("small", ".warm", "old", Copy::Update{1, 0});  // whatever the first transfer opens
  const auto before = openDescriptors();
  const std::size_t size = std::size_t{9} << 20;
  const std::string data = pattern(size, 5);
  tmp_.write("r1/big", data);
  tmp_.write("r2/old", pattern(size, 6));
  transmit("big", ".tmp", "old", Copy::Update{static_cast<Twutil::Filesize::t>(size), 0});
  EXPECT_TRUE(tmp_.read("r2/.tmp") == data);
  for (int i = 0; i < 500 && openDescriptors() != before; ++i) ::usleep(10000);
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_EQ(Copy::receiverCount(), 0u);
}

// The delta encoding needs an old version and a new one of at least one block each.
TEST_F(CopyTransferTest, DeltaEncodingThresholds) {
  struct Case {
    std::size_t oldSize, newSize;
    bool rsync;
    bool delta;
  } cases[] = {
      {700, 700, true, true},     {699, 700, true, false},      {700, 699, true, false},
      {40000, 40000, true, true}, {40000, 40000, false, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    setPref("rsync", c.rsync ? "true" : "false");
    std::string base = pattern(std::max(c.oldSize, c.newSize), 3);
    std::string oldData = base.substr(0, c.oldSize);
    std::string newData = base.substr(0, c.newSize);
    if (c.newSize > 10000) newData[c.newSize / 2] ^= 0x55;  // one changed byte
    std::string n = std::to_string(i++);
    tmp_.write("r1/src" + n, newData);
    tmp_.write("r2/dst" + n, oldData);
    double before = wireBytes();
    transmit("src" + n, ".tmp" + n, "dst" + n,
             Copy::Update{static_cast<Twutil::Filesize::t>(c.oldSize), 0});
    double sent = wireBytes() - before;
    EXPECT_EQ(tmp_.read("r2/.tmp" + n), newData) << n;
    EXPECT_EQ(tmp_.read("r2/dst" + n), oldData) << n;  // the old version is only read
    if (c.delta) {
      EXPECT_LT(sent, 0.6 * static_cast<double>(c.newSize)) << n;
    } else {
      EXPECT_GT(sent, static_cast<double>(c.newSize)) << n;
    }
  }
  EXPECT_EQ(Copy::receiverCount(), 0u);
  EXPECT_EQ(Copy::blockInfoCount(), 0u);
}

TEST_F(CopyTransferTest, FailingSenderLeavesNoReceiverAndNoFile) {
  tmp_.write("r1/src", "data");
  Copy::TransmitArgs args{r1(),
                          P("missing"),
                          r2(),
                          P(".tmp"),
                          P("dst"),
                          Copy::Copy{},
                          propsOf(r1(), "src"),
                          fpOf(r1(), "src"),
                          Osx::NoRess{},
                          5};
  std::string m;
  try {
    Fibrel_unix::run(Copy::transmitFileLocal(target_, args));
  } catch (const Util::Transient& e) {
    m = e.message();
  }
  EXPECT_EQ(m.rfind("Error in rsync sender:\n", 0), 0u) << m;
  EXPECT_EQ(Copy::receiverCount(), 0u);
  EXPECT_FALSE(tmp_.exists("r2/.tmp"));

  // The old version is gone before the delta transfer starts: nothing is left registered.
  tmp_.write("r1/big", pattern(5000, 8));
  m = "";
  try {
    transmit("big", ".tmp", "vanished", Copy::Update{5000, 0});
  } catch (const Util::Transient& e) {
    m = e.message();
  }
  EXPECT_EQ(m.rfind("Error in preprocessing file:\n", 0), 0u) << m;
  EXPECT_EQ(Copy::receiverCount(), 0u);
  EXPECT_FALSE(tmp_.exists("r2/.tmp"));
}

TEST_F(CopyTransferTest, ShortcutSendsNoContents) {
  setPref("xferbycopying", "true");
  const std::string data = pattern(30000, 4);
  tmp_.write("r1/src", data);
  tmp_.write("r2/moved", data);
  Xferhint::insertEntry({r2(), P("moved")}, fpOf(r1(), "src"));
  double before = wireBytes();
  transmit("src", ".tmp", "dst", Copy::Copy{});
  EXPECT_EQ(wireBytes(), before);
  EXPECT_EQ(tmp_.read("r2/.tmp"), data);
  for (const auto& p : progress_) EXPECT_EQ(p.kind, "l");
}

// The peer's transfer instructions are not trusted: an unknown transfer and a payload too short
// to hold an id fail the request, and nothing is written.
TEST_F(CopyTransferTest, BadTransferInstructionsFail) {
  auto request = [this](const std::string& payload) -> std::string {
    Remote::Chunks arg = Remote::detail::packetChunks("processTransferInstruction-args",
                                                      {Remote::chunkOf(payload)}, payload.size());
    try {
      Fibrel_unix::run(
          Remote::detail::sendRequest(target_, "processTransferInstruction", std::move(arg)));
    } catch (const Util::Transient& e) {
      return "Transient: " + e.message();
    } catch (const Util::Fatal& e) {
      return "Fatal: " + e.message();
    }
    return "";
  };
  std::string m = request(Remote::encodeInt(12345) + "E");
  EXPECT_EQ(m.rfind("Transient: Not_found raised in processing a transfer instruction", 0), 0u)
      << m;
  m = request("ab");
  EXPECT_EQ(m.rfind("Fatal: Server: ", 0), 0u) << m;
  EXPECT_EQ(Copy::receiverCount(), 0u);
}

// Descriptors of this process open on `abs` (the receiver's and the sender's files are both
// here).
std::size_t openDescriptorsOn(const std::string& abs) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code rc;
    if (std::filesystem::read_symlink(e.path(), rc) == abs) ++n;
  }
  return n;
}

// Transfers running at once, each of one or many instructions, with sizes around the edges of a
// single instruction and of a read-ahead stretch, and sources that have shrunk or grown since
// they were announced: each target gets the announced bytes (fewer when the source shrank),
// its mode, and the digest of what was written.
TEST_F(CopyTransferTest, ConcurrentTransfersArriveWholeAndInOrder) {
  struct Case {
    std::size_t size, announced;
  } cases[] = {{0, 0},           {1, 1},           {65490, 65490},   {65491, 65491},
               {262144, 262144}, {262145, 262145}, {700001, 700001}, {5000, 8000},
               {300000, 200000}, {4096, 0}};
  std::vector<Fibrel::Promise<Fibrel::Unit>> running;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string n = std::to_string(i);
    tmp_.write("r1/src" + n, pattern(cases[i].size, static_cast<unsigned>(i)));
    ::chmod((tmp_ / ("r1/src" + n)).c_str(), i % 2 ? 0640 : 0604);
    Props::t props = propsOf(r1(), "src" + n);
    props.length = static_cast<Twutil::Filesize::t>(cases[i].announced);
    Copy::TransmitArgs args{r1(),          P("src" + n),
                            r2(),          P(".tmp" + n),
                            P("dst" + n),  Copy::Copy{},
                            props,         fpOf(r1(), "src" + n),
                            Osx::NoRess{}, 5};
    running.push_back(Copy::transmitFileLocal(target_, args));
  }
  for (auto& r : running) Fibrel_unix::run(r);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string n = std::to_string(i);
    const std::string want =
        pattern(cases[i].size, static_cast<unsigned>(i)).substr(0, cases[i].announced);
    EXPECT_TRUE(tmp_.read("r2/.tmp" + n) == want) << n;
    EXPECT_EQ(modeOf(tmp_ / ("r2/.tmp" + n)), i % 2 ? 0640u : 0604u) << n;
    std::optional<Fingerprint::t> remembered = Fingerprint::takeRemembered(r2(), P(".tmp" + n));
    EXPECT_TRUE(remembered && *remembered == Fingerprint::file(r2(), P(".tmp" + n))) << n;
    EXPECT_EQ(openDescriptorsOn(tmp_ / ("r2/.tmp" + n)), 0u) << n;
    EXPECT_EQ(openDescriptorsOn(tmp_ / ("r1/src" + n)), 0u) << n;
  }
  EXPECT_EQ(Copy::receiverCount(), 0u);
}

// A write that fails in the middle of a file of many instructions, or in its last instruction
// (which the source has sent before it answers), fails the transfer with the error of the write,
// whole or against an old version; an abort in the middle fails it as "Aborted". Either way no
// file of the transfer is left open on either side, nothing stays registered or counted in flight,
// and the next transfer works.
TEST_F(CopyTransferTest, FailureInTheMiddleLeavesNoFileOpen) {
  const std::string data = pattern(3000000, 12);
  const std::string small = data.substr(0, 30000);  // one instruction, the end token with it
  tmp_.write("r1/big", data);
  tmp_.write("r1/small", small);
  std::string old = data;
  for (std::size_t at = 0; at < old.size(); at += 100000) old[at] ^= 0x21;
  tmp_.write("r2/big", old);
  tmp_.write("r2/small", old.substr(0, small.size()));
  struct rlimit oldLimit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &oldLimit), 0);
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  const char* writeFailure = "Error in processing a transfer instruction:\n";
  struct Case {
    const char* name;
    const char* source;
    bool delta;
    rlim_t limit;  // of the target's writes (0: none): those past it fail with EFBIG
    const char* prefix;
  } cases[] = {{"write", "big", false, 1000000, writeFailure},
               {"write-last", "big", false, data.size() - 1000, writeFailure},
               {"write-only", "small", false, 20000, writeFailure},
               {"delta-write", "big", true, 1000000, writeFailure},
               {"delta-write-only", "small", true, 20000, writeFailure},
               {"abort", "big", false, 0, "Aborted"}};
  Twutil::Filesize::t seen = 0;
  bool abortMidway = false;
  Twutil::setProgressPrinter([&](Twutil::File::t id, Twutil::Filesize::t n, const std::string&) {
    seen += n;
    if (abortMidway && seen > 1000000) Abort::file(id);
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tmp = std::string(".tmp-") + c.name;
    const std::size_t size = tmp_.read(std::string("r1/") + c.source).size();
    seen = 0;
    abortMidway = c.limit == 0;
    if (c.limit != 0) {
      struct rlimit limited = oldLimit;
      limited.rlim_cur = c.limit;
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    }
    Copy::updateKind update = Copy::Copy{};
    if (c.delta) update = Copy::Update{static_cast<Twutil::Filesize::t>(size), 0};
    std::string m = transientOf([&] { transmit(c.source, tmp, c.source, update); });
    ::setrlimit(RLIMIT_FSIZE, &oldLimit);
    EXPECT_EQ(m.rfind(c.prefix, 0), 0u) << m;
    if (c.limit != 0) {
      EXPECT_NE(m.find("File too large"), std::string::npos) << m;
    }
    EXPECT_LT(tmp_.read("r2/" + tmp).size(), size);
    EXPECT_EQ(openDescriptorsOn(tmp_ / ("r2/" + tmp)), 0u);
    EXPECT_EQ(openDescriptorsOn(tmp_ / (std::string("r2/") + c.source)), 0u);
    EXPECT_EQ(openDescriptorsOn(tmp_ / (std::string("r1/") + c.source)), 0u);
    EXPECT_EQ(Copy::receiverCount(), 0u);
    EXPECT_EQ(Copy::blockInfoCount(), 0u);
    EXPECT_EQ(inFlightOnceAnswered(), 0u);
    Abort::reset();
  }
  ::signal(SIGXFSZ, oldHandler);
  abortMidway = false;
  transmit("big", ".tmp-after", "big", Copy::Copy{});
  EXPECT_TRUE(tmp_.read("r2/.tmp-after") == data);
  EXPECT_EQ(inFlightOnceAnswered(), 0u);  // the failed transfers' replies count no more
}

// The source answers before the replies to its instructions are back. Connections dropped while
// those replies are on their way (their receive loops and the scheduler's passes with them) are
// freed: a reply still due keeps no connection alive.
TEST_F(CopyTransferTest, RepliesOnTheirWayKeepNoConnectionAlive) {
  tmp_.write("r1/small", pattern(5000, 13));
  transmit("small", ".tmp", "dst", Copy::Copy{});
  ASSERT_NE(Copy::bytesInFlight(), 0u);  // the reply has not been read yet
  std::weak_ptr<Remote::Connection> target = target_, source = source_;
  Fibrel_unix::init();
  target_.reset();
  source_.reset();
  EXPECT_TRUE(target.expired());
  EXPECT_TRUE(source.expired());
}

// A transfer's window follows the link: over one that holds every byte 25 ms each way it grows
// well past its floor and past the direct link's, never past its ceiling, and the file arrives
// whole. Nothing stays counted in flight.
TEST_F(CopyTransferTest, WindowFollowsTheRoundTrip) {
  tmp_.write("r1/big", pattern(std::size_t{16} << 20, 7));
  const Fingerprint::t expected = fpOf(r1(), "big").first;
  transmit("big", ".direct", "direct", Copy::Copy{});
  EXPECT_EQ(Fingerprint::file(r2(), P(".direct")), expected);
  const std::size_t direct = Copy::largestWindow();
  std::tie(target_, source_) = delayedLoop(0.025);
  transmit("big", ".delayed", "delayed", Copy::Copy{});
  EXPECT_EQ(Fingerprint::file(r2(), P(".delayed")), expected);
  // Both ends share one thread here, so even the direct link takes a window's time to answer, and
  // more on a busy machine: only its order against the delayed link is certain. The window's own
  // tests keep a fast link at the floor.
  EXPECT_LT(direct, Copy::largestWindow());
  EXPECT_GE(Copy::largestWindow(), 7 * Window::kFloor);
  EXPECT_LE(Copy::largestWindow(), Window::kCeiling);
  EXPECT_EQ(inFlightOnceAnswered(), 0u);
}

// The source's host answers "compress" once its last instruction is sent, not once it is
// answered: over a link that holds every byte 100 ms each way, a small file, whole or against an
// old version, costs the one round trip of "compress" (it cost two).
TEST_F(CopyTransferTest, SmallFileCostsOneRoundTrip) {
  constexpr double oneWay = 0.1;
  std::tie(target_, source_) = delayedLoop(oneWay);
  const std::string data = pattern(20000, 9);
  std::string old = data;
  old[10000] ^= 1;
  tmp_.write("r1/small", data);
  tmp_.write("r2/old", old);
  for (const UpdateCase& c : wholeAndDelta(20000)) {
    SCOPED_TRACE(c.name);
    const std::string tmp = std::string(".tmp-") + c.name;
    const double start = Fibrel_unix::clockNow();
    transmit("small", tmp, "old", c.update);
    const double roundTrips = (Fibrel_unix::clockNow() - start) / (2 * oneWay);
    EXPECT_TRUE(tmp_.read("r2/" + tmp) == data);
    // The round trip of "compress"; most of another is margin for a busy machine.
    EXPECT_GE(roundTrips, 1.0);
    EXPECT_LT(roundTrips, 1.9);  // waiting for the replies needs 2, whatever the machine
  }
  EXPECT_EQ(Copy::receiverCount(), 0u);
  EXPECT_EQ(inFlightOnceAnswered(), 0u);
}

// Resource forks live in AppleDouble companions here; both kinds of copy carry them.
TEST_F(CopyTransferTest, ResourceForksTravelWithTheData) {
  Osx::setRsrcAux(true);
  const std::string data = pattern(3000, 5);
  const std::string fork = pattern(2500, 6);
  tmp_.write("r1/src", data);
  {
    Posix::Fd out = Osx::openRessOut(r1(), P("src"), static_cast<Twutil::Filesize::t>(fork.size()));
    Posix::writeAll(out.get(), fork);
  }
  Fileinfo::t info = Fileinfo::get(false, r1(), P("src"));
  Osx::ressStamp ress = Osx::stamp(info.osxInfo);
  ASSERT_EQ(Copy::ressLength(ress), static_cast<Twutil::Filesize::t>(fork.size()));
  auto forkOf = [this](const std::string& rel) {
    Posix::Fd in = Osx::openRessIn(r2(), P(rel));
    std::string out(4000, '\0');
    std::size_t n = Transfer::readFully(in.get(), out, 0, out.size());
    return out.substr(0, n);
  };

  Copy::localFile(r1(), P("src"), r2(), P("local"), P("local"), Copy::Copy{}, info.props,
                  Copy::ressLength(ress), 2);
  EXPECT_EQ(tmp_.read("r2/local"), data);
  EXPECT_EQ(forkOf("local").substr(0, fork.size()), fork);
  EXPECT_EQ(total("l"), static_cast<Twutil::Filesize::t>(data.size() + fork.size()));

  progress_.clear();
  Copy::TransmitArgs args{r1(),       P("src"),          r2(), P(".tmp"), P("dst"), Copy::Copy{},
                          info.props, fpOf(r1(), "src"), ress, 5};
  Fibrel_unix::run(Copy::transmitFileLocal(target_, args));
  EXPECT_EQ(tmp_.read("r2/.tmp"), data);
  EXPECT_EQ(forkOf(".tmp").substr(0, fork.size()), fork);
  // One start report per fork.
  std::size_t starts = 0;
  for (const auto& p : progress_) starts += p.kind == "f" ? 1 : 0;
  EXPECT_EQ(starts, 2u);

  // Without a resource length no companion is opened or made.
  Copy::localFile(r1(), P("src"), r2(), P("plain"), P("plain"), Copy::Copy{}, info.props, 0,
                  std::nullopt);
  EXPECT_FALSE(tmp_.exists("r2/._plain"));
}

// A real server in a child process, reached through a socket: copyRegFile routes the transfer
// to the target's host in both directions.
class CopyRemoteTest : public CopyLocalTest {
 protected:
  void SetUp() override {
    CopyLocalTest::SetUp();
    setPref("xferbycopying", "false");
    server_.emplace();
    std::string text = server_->root(tmp_ / "r2");
    remoteRoot_ =
        Fibrel_unix::run(Remote::canonizeRoot(text, Clroot::parseRoot(text), std::nullopt));
  }
  void TearDown() override {
    Fibrel_unix::init();
    for (const auto& e : Remote::connectionList()) ::close(e.conn->inputDescriptor);
    server_.reset();  // only the child this test made
    CopyLocalTest::TearDown();
  }
  Common::root local_{Common::Local{}, Fspath::localString2fspath(tmp_ / "r1")};
  std::optional<Common::root> remoteRoot_;
  const Common::root& remote() const { return *remoteRoot_; }
  std::optional<TestFs::LoopbackServer> server_;
};

TEST_F(CopyRemoteTest, TransfersToAndFromTheServer) {
  ASSERT_TRUE(std::holds_alternative<Common::Remote>(remote().first));
  ASSERT_EQ(remote().second, r2());
  const std::string data = pattern(120000, 7);
  tmp_.write("r1/up", data);
  // Client to server, as a new file.
  Fibrel_unix::run(Copy::copyRegFile(local_, P("up"), remote(), r2(), P(".tmp-up"), P("up"),
                                     Copy::Copy{}, propsOf(r1(), "up"), fpOf(r1(), "up"),
                                     Osx::NoRess{}, 6));
  EXPECT_EQ(tmp_.read("r2/.tmp-up"), data);
  EXPECT_EQ(Copy::transferLimiter().inUse(), 0);
  // The sender here reported what it sent.
  EXPECT_EQ(total("r"), static_cast<Twutil::Filesize::t>(data.size()));

  // Server to client, against an old version here (the delta encoding).
  std::string changed = data;
  changed[60000] ^= 1;
  tmp_.write("r2/down", changed);
  tmp_.write("r1/down", data);
  progress_.clear();
  double before = Remote::receivedBytes;
  Fibrel_unix::run(Copy::copyRegFile(remote(), P("down"), local_, r1(), P(".tmp-down"), P("down"),
                                     Copy::Update{static_cast<Twutil::Filesize::t>(data.size()), 0},
                                     propsOf(r2(), "down"), fpOf(r2(), "down"), Osx::NoRess{}, 8));
  EXPECT_EQ(tmp_.read("r1/.tmp-down"), changed);
  EXPECT_LT(Remote::receivedBytes - before, 20000.0);
  EXPECT_EQ(progress_.front(), (Progress{8, 0, "f"}));
  EXPECT_EQ(Copy::receiverCount(), 0u);

  // A failure on the server's side comes back as the item's transient error.
  EXPECT_THROW(Fibrel_unix::run(Copy::copyRegFile(remote(), P("none"), local_, r1(), P(".tmp-none"),
                                                  P("none"), Copy::Copy{}, Props::dummy,
                                                  Os::fullFingerprintDummy, Osx::NoRess{}, 9)),
               Util::Transient);
  EXPECT_FALSE(tmp_.exists("r1/.tmp-none"));
}

}  // namespace
