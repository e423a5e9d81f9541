/*
 * Checks the program's identity strings, the integer hash, file size arithmetic, file ids,
 * progress reporting and the descriptor copy loops. The pure functions are compared with worked
 * values, often from tables of cases. Progress is observed by installing a printer that records
 * its calls, which is process-wide state and is replaced again before the test ends. The copy
 * tests share a fixture that writes a patterned input file, copies it with or without a bound and
 * returns the notified byte counts, so that a test can compare both the counts and the output.
 */
#include "replica/twutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/posix.h"
#include "replica/tmpdir_fixture.h"
#include "twbase/util.h"

namespace {

// The texts themselves are pinned where the programs print them (version, greeting); here, that
// they agree: the compatibility version is the full one's first two parts.
TEST(TwutilIdentity, VersionsAgree) {
  Twutil::init();
  EXPECT_EQ(Twutil::nameAndVersion(), Twutil::programName() + " " + Twutil::version());
  // rfind with position 0 tests for a prefix. The added dot makes the match end at a whole part:
  // "1.2" would otherwise also match "1.23".
  EXPECT_EQ(Twutil::version().rfind(Twutil::majorVersion() + ".", 0), 0u) << Twutil::version();
  EXPECT_EQ(std::count(Twutil::majorVersion().begin(), Twutil::majorVersion().end(), '.'), 1);
}

TEST(TwutilHash, Hash2IsPinnedAndNeverNegative) {
  // The result is 17x + 257y reduced to its low 30 bits, so 3 and 5 give 51 + 1285 = 1336. The
  // largest long has its low 30 bits all set, just like -1, and so hashes to the same 2^30 - 17.
  struct Case {
    long x, y, want;
  } cases[] = {
      {0, 0, 0},
      {1, 0, 17},
      {0, 1, 257},
      {3, 5, 17 * 3 + 257 * 5},
      // Wraps modulo 2^30 and stays non-negative for negative inputs.
      {-1, 0, (1L << 30) - 17},
      {1L << 30, 1L << 30, 0},
      {0x7FFFFFFFFFFFFFFFL, 0, (17L * 0x3FFFFFFFL) & 0x3FFFFFFF},
  };
  for (auto c : cases) EXPECT_EQ(Twutil::hash2(c.x, c.y), c.want) << c.x << "," << c.y;
}

TEST(TwutilFilesize, HashSplitsLowAndHighParts) {
  using namespace Twutil;
  EXPECT_EQ(Filesize::hash(5), hash2(5, 0));
  // The low 31 bits become the first argument and the bits above them the second, so 7 * 2^31 + 9
  // splits into 9 and 7.
  EXPECT_EQ(Filesize::hash((7LL << 31) + 9), hash2(9, 7));
  // -1: low part 2^31 - 1, high part (2^64 - 1) >> 31 modulo 2^31 = 2^31 - 1.
  EXPECT_EQ(Filesize::hash(-1), hash2(0x7FFFFFFF, 0x7FFFFFFF));
}

TEST(TwutilFilesize, Arithmetic) {
  using namespace Twutil::Filesize;
  EXPECT_EQ(add(40, 2), 42);
  EXPECT_EQ(sub(40, 42), -2);
  EXPECT_EQ(add(INT64_MAX, 1), INT64_MIN);  // wraps
  EXPECT_EQ(toString(-12), "-12");
  EXPECT_EQ(toString(1LL << 40), "1099511627776");
  EXPECT_DOUBLE_EQ(toFloat(1LL << 40), 1099511627776.0);
  struct stat st {};
  // 2^33 does not fit in 32 bits, so a narrowing on the way out of the stat record would show.
  st.st_size = 1LL << 33;
  EXPECT_EQ(fromStats(st), 1LL << 33);
}

TEST(TwutilFilesize, PercentageOfTotal) {
  struct Case {
    long long cur, total;
    double want;
  } cases[] = {{5, 0, 100.0}, {50, 200, 25.0}, {300, 200, 150.0}, {0, 7, 0.0}};
  for (auto c : cases)
    EXPECT_DOUBLE_EQ(Twutil::Filesize::percentageOfTotal(c.cur, c.total), c.want) << c.cur;
}

TEST(TwutilFile, Ids) {
  using namespace Twutil::File;
  EXPECT_EQ(toString(dummy), "<dummy>");
  EXPECT_EQ(toString(12), "12");
  EXPECT_EQ(toLine(ofLine(4)), 4);
}

TEST(TwutilProgress, DummyIdIsNeverReported) {
  std::vector<std::tuple<long, long long, std::string>> seen;
  Twutil::setProgressPrinter([&](Twutil::File::t id, Twutil::Filesize::t n,
                                 const std::string& kind) { seen.emplace_back(id, n, kind); });
  // The filter goes by id and not by amount: this call has a nonzero size and is dropped, while
  // the zero size reported for id 4 still arrives.
  Twutil::showProgress(Twutil::File::dummy, 100, "l");
  Twutil::showProgress(3, 100, "r");
  Twutil::showProgress(4, 0, "f");
  // The recording printer refers to the local vector, so it is replaced before the assertion below
  // can leave the test early.
  Twutil::setProgressPrinter([](Twutil::File::t, Twutil::Filesize::t, const std::string&) {});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_tuple(3L, 100LL, std::string("r")));
  EXPECT_EQ(seen[1], std::make_tuple(4L, 0LL, std::string("f")));
}

class CopyLoop : public ::testing::Test {
 protected:
  // Copies a file of n bytes through the loop and returns the notifications.
  std::vector<long> copy(size_t n, std::optional<std::int64_t> bound = std::nullopt) {
    data.clear();
    // 7i modulo 256 alone would repeat exactly in each 16384-byte block. The i / 251 term shifts
    // the pattern from one block to the next, so swapped or repeated blocks show up in the
    // comparison.
    for (size_t i = 0; i < n; ++i) data.push_back(static_cast<char>(i * 7 + i / 251));
    dir.write("in", data);
    Posix::Fd in = Posix::open(dir / "in", O_RDONLY);
    // O_TRUNC matters because a test calls copy several times: without it, a shorter copy would
    // keep the tail of the longer one before it.
    Posix::Fd out = Posix::open(dir / "out", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<long> notes;
    auto notify = [&](long k) { notes.push_back(k); };
    // This asks whether a bound was given, not whether it is nonzero, so a bound of 0 still takes
    // the bounded loop.
    if (bound)
      Twutil::readWriteBounded(in.get(), out.get(), *bound, notify);
    else
      Twutil::readWrite(in.get(), out.get(), notify);
    return notes;
  }
  TestFs::TmpDir dir;
  std::string data;
};

TEST_F(CopyLoop, ReportsInBatchesOfMoreThan102400Bytes) {
  EXPECT_EQ(copy(0), std::vector<long>{});
  EXPECT_EQ(dir.read("out"), "");
  EXPECT_EQ(copy(100000), std::vector<long>{100000});
  EXPECT_EQ(dir.read("out"), data);
  // Six blocks of 16384 make 98304, still under the limit; the seventh brings 114688, which is
  // reported. The remaining 85312 bytes are reported at the end, and an empty file reports
  // nothing.
  EXPECT_EQ(copy(200000), (std::vector<long>{7 * 16384, 200000 - 7 * 16384}));
  EXPECT_EQ(dir.read("out"), data);
}

TEST_F(CopyLoop, BoundedCopiesAtMostTheLength) {
  EXPECT_EQ(copy(5000, 0), std::vector<long>{});
  EXPECT_EQ(dir.read("out"), "");
  EXPECT_EQ(copy(5000, 1234), std::vector<long>{1234});
  EXPECT_EQ(dir.read("out"), data.substr(0, 1234));
  // A shorter input is copied whole without error.
  EXPECT_EQ(copy(5000, 1 << 20), std::vector<long>{5000});
  EXPECT_EQ(dir.read("out"), data);
  // The batching is the same as without a bound, but the last report stops at the bound: 150000 -
  // 114688 = 35312.
  EXPECT_EQ(copy(200000, 150000), (std::vector<long>{7 * 16384, 150000 - 7 * 16384}));
  EXPECT_EQ(dir.read("out"), data.substr(0, 150000));
}

TEST_F(CopyLoop, SystemErrorsBecomeTransientAndNotifyErrorsPassThrough) {
  dir.write("in", std::string(300000, 'x'));
  Posix::Fd in = Posix::open(dir / "in", O_RDONLY);
  Posix::Fd ro = Posix::open(dir / "in", O_RDONLY);
  try {
    Twutil::readWrite(in.get(), ro.get(), [](long) {});
    FAIL() << "writing to a read-only descriptor succeeded";
  } catch (const Util::Transient& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Error in readWrite:\n", 0), 0u) << e.what();
  }
  try {
    // Here the read side fails, as -1 is no open descriptor; above it was the write side. The
    // message prefix names the function that was called.
    Twutil::readWriteBounded(-1, ro.get(), 10, [](long) {});
    FAIL();
  } catch (const Util::Transient& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Error in readWriteBounded:\n", 0), 0u) << e.what();
  }
  // A new descriptor starts at offset 0, whereas the first copy may have moved the offset of in.
  // The 300000 bytes exceed one batch, so notify is certain to be called.
  Posix::Fd in2 = Posix::open(dir / "in", O_RDONLY);
  Posix::Fd out = Posix::open(dir / "out", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Even a system-error kind thrown by notify is not converted.
  EXPECT_THROW(Twutil::readWrite(in2.get(), out.get(),
                                 [](long) { throw Platform::UnixError(EIO, "notify", ""); }),
               Platform::UnixError);
}

}  // namespace
