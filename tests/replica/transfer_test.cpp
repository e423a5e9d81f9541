/*
 * Checks the byte format and the behaviour of whole-file and delta transfers by running sender and
 * receiver against scratch files in one process. An instruction is a string of tokens: 53 with a
 * 2-byte little-endian length and that many literal bytes, 42 with a 3-byte block index and a
 * 1-byte run length, and 45 for the end. In the delta tests the old file is cut into 700-byte
 * blocks and described, the new file is encoded against that description alone, and the decoder
 * rebuilds it from the old file and the instructions. A sink stands in for the connection: it
 * stores each instruction and answers with a finished promise, so a transfer is expected to be
 * complete when its call returns. Random data come from generators with fixed seeds, so a failing
 * round can be repeated.
 */
#include "replica/transfer.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "fibrel/fibrel.h"
#include "platform/marshal.h"
#include "platform/posix.h"
#include "replica/fingerprint.h"
#include "tmpdir_fixture.h"
#include "twbase/trace.h"
#include "twbase/util.h"

namespace {

using Fibrel::Unit;
using Transfer::Rsync::BlockInfo;
using Transfer::Rsync::BlockInfos;

// googletest runs the SetUp of registered environments before the first test and deletes the
// object itself, so it is allocated with new and not freed here. Registration happens while the
// namespace-scope pointer below is initialized, before main runs the tests.
class TraceEnv : public ::testing::Environment {
 public:
  void SetUp() override { Trace::init(); }
};
::testing::Environment* const traceEnv = ::testing::AddGlobalTestEnvironment(new TraceEnv);

// Turns pairs of hex digits into bytes, so "34 12" gives the two bytes 0x34 and 0x12. Spaces may
// stand between pairs but not inside one: the loop takes two characters at a time and stops only
// when it lands on the terminator.
std::string hex(const char* text) {
  std::string out;
  for (const char* p = text; *p;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return out;
}

// Returns n bytes drawn from 0 up to alphabet - 1. An alphabet of 2 yields only the bytes 0 and 1,
// which makes repeated content and checksum collisions far more likely than with the full range.
std::string randomBytes(std::mt19937& rng, std::size_t n, unsigned alphabet = 256) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() % alphabet);
  return s;
}

// Collects what a transfer hands over.
struct Sink {
  std::vector<std::string> instructions;
  std::vector<long> progress;
  // The callback holds a pointer to this sink, so the sink must stay in place until the transfer
  // has ended. The bytes are copied into a string at once, so the record does not depend on the
  // sender's buffer, which is filled again after a flush.
  Transfer::TransmitCallback transmit() {
    return [this](Transfer::TransferInstruction ins) {
      instructions.emplace_back(ins);
      return Fibrel::return_(Unit{});
    };
  }
  Transfer::ProgressCallback reporter() {
    return [this](long n) { progress.push_back(n); };
  }
  std::string all() const {
    std::string s;
    for (const auto& i : instructions) s += i;
    return s;
  }
  long reported() const {
    long n = 0;
    for (long p : progress) n += p;
    return n;
  }
};

// Requires that the promise is already complete, then polls it, which rethrows a failure into the
// test. The assertion leaves only this helper when it fails; the calling test goes on.
void settle(const Fibrel::Promise<Unit>& p) {
  ASSERT_FALSE(p.isPending());
  Fibrel::poll(p);
}

class TransferTest : public ::testing::Test {
 protected:
  // googletest builds a new fixture for each test, so each one starts with an empty directory and
  // names such as "old" or "out" cannot clash between tests.
  TestFs::TmpDir dir;
  Posix::Fd openIn(const std::string& rel) { return Posix::open(dir / rel, O_RDONLY); }
  Posix::Fd openOut(const std::string& rel) {
    return Posix::open(dir / rel, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  // The instructions of a generic transmission of `data`.
  Sink sendGeneric(const std::string& data) {
    dir.write("src", data);
    Posix::Fd in = openIn("src");
    Sink sink;
    settle(Transfer::send(in.get(), static_cast<std::int64_t>(data.size()), sink.reporter(),
                          sink.transmit()));
    return sink;
  }
  // Plays both ends of a delta transfer. Only the description from preprocess passes from the old
  // file to the encoder, which never gets the old descriptor. "old" stays on disk afterwards,
  // because the decompress helper of this fixture opens it again.
  Sink compress(const std::string& oldData, const std::string& newData) {
    dir.write("old", oldData);
    dir.write("new", newData);
    Posix::Fd o = openIn("old"), n = openIn("new");
    BlockInfos infos = Transfer::Rsync::preprocess(o.get());
    Sink sink;
    settle(Transfer::Rsync::compress(infos, n.get(), static_cast<std::int64_t>(newData.size()),
                                     sink.reporter(), sink.transmit()));
    return sink;
  }
  // Decodes the instructions against the old file; the rebuilt file and the bytes reported. The
  // digest taken while writing must be that of the file written.
  std::pair<std::string, long> decompress(const std::vector<std::string>& instructions,
                                          bool ends = true) {
    Posix::Fd o = openIn("old");
    long reported = 0;
    Fingerprint::Stream digest;
    {
      // The inner scope ends the life of the output descriptor before the file is read back and
      // hashed below.
      Posix::Fd out = openOut("out");
      for (std::size_t i = 0; i < instructions.size(); ++i) {
        bool end = Transfer::Rsync::decompress(
            o.get(), out.get(), [&](long n) { reported += n; }, instructions[i], &digest);
        // The decoder returns true exactly when it meets the end marker, which belongs in the last
        // instruction. Callers that pass instructions without a marker set ends to false, and then
        // no call may return true.
        EXPECT_EQ(end, ends && i + 1 == instructions.size()) << i;
      }
    }
    EXPECT_EQ(digest.finish(),
              Fingerprint::file(Fspath::localString2fspath(dir.path()), Path::fromString("out")));
    return {dir.read("out"), reported};
  }
};

// ---- Integers and the queue ------------------------------------------------------------------

TEST(TransferInts, LittleEndianRoundTrip) {
  struct Case {
    int width;
    long value;
    const char* bytes;
  } cases[] = {
      {1, 0, "00"},
      {1, 255, "ff"},
      {2, 0x1234, "34 12"},
      {2, 65535, "ff ff"},
      {3, 0x123456, "56 34 12"},
      {3, 16777215, "ff ff ff"},
  };
  for (auto c : cases) {
    // The number is written at offset 1 between filler bytes, so that a write one byte too wide,
    // on either side, changes an 'x' and is caught. The widest case, three bytes, fills offsets 1
    // to 3 and leaves 0 and 4.
    std::string buf(5, 'x');
    if (c.width == 1) Transfer::encodeInt1(buf, 1, c.value);
    if (c.width == 2) Transfer::encodeInt2(buf, 1, c.value);
    if (c.width == 3) Transfer::encodeInt3(buf, 1, c.value);
    EXPECT_EQ(buf.substr(1, c.width), hex(c.bytes)) << c.value;
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(buf[1 + c.width], 'x');
    long back = c.width == 1   ? Transfer::decodeInt1(buf, 1)
                : c.width == 2 ? Transfer::decodeInt2(buf, 1)
                               : Transfer::decodeInt3(buf, 1);
    EXPECT_EQ(back, c.value);
  }
}

TEST(TransferIntsDeathTest, OutOfRangeIsAProgrammingError) {
#ifdef NDEBUG
  // The range checks are assertions, which NDEBUG compiles out; without them there is no death to
  // observe.
  GTEST_SKIP() << "assertions are off";
#endif
  std::string buf(4, '\0');
  // Each value is the first one outside its range: 2^24 for three bytes, 2^16 for two, and -1
  // below zero.
  EXPECT_DEATH(Transfer::encodeInt3(buf, 0, 16777216), "");
  EXPECT_DEATH(Transfer::encodeInt2(buf, 0, 65536), "");
  EXPECT_DEATH(Transfer::encodeInt1(buf, 0, -1), "");
}

// Queues tokens into a queue for a big file and returns the single instruction flushed.
std::string queued(const std::vector<Transfer::Token>& tokens) {
  // A file size of 1 MiB gives a queue of 65500 bytes, far more than the tokens used here need, so
  // nothing is sent before the forced flush and one instruction holds everything.
  Transfer::TokenQueue q(1 << 20);
  Sink sink;
  for (const auto& t : tokens) settle(Transfer::queueToken(q, sink.reporter(), sink.transmit(), t));
  settle(Transfer::flushTokenQueue(q, sink.reporter(), sink.transmit(), true));
  EXPECT_EQ(sink.instructions.size(), 1u);
  return sink.all();
}

TEST(TransferQueue, BlockRunsMergeUpTo255) {
  using Transfer::Block;
  using Transfer::Literal;
  // Block 6 follows block 5, so the pair becomes one run that starts at 5 with length 2. Block 7
  // would leave a gap, and a literal in between also ends the run, as the next two cases show.
  EXPECT_EQ(queued({Block{5}, Block{6}}), hex("42 05 00 00 02"));
  EXPECT_EQ(queued({Block{5}, Block{7}}), hex("42 05 00 00 01 42 07 00 00 01"));
  EXPECT_EQ(queued({Block{5}, Literal{"ab"}, Block{6}}),
            hex("42 05 00 00 01 53 02 00 61 62 42 06 00 00 01"));
  EXPECT_EQ(queued({Literal{"ab"}, Literal{""}, Literal{"c"}, Transfer::End{}}),
            hex("53 03 00 61 62 63 45"));
  std::vector<Transfer::Token> run;
  // These are 256 consecutive blocks, one more than the length byte can hold. The first run covers
  // 0 to 254 with length ff, and block 255 opens a second run with index ff 00 00. Block 256 then
  // extends that second run to length 2.
  for (long i = 0; i <= 255; ++i) run.push_back(Block{i});
  EXPECT_EQ(queued(run), hex("42 00 00 00 ff 42 ff 00 00 01"));
  run.push_back(Block{256});
  EXPECT_EQ(queued(run), hex("42 00 00 00 ff 42 ff 00 00 02"));
}

TEST(TransferQueue, SizesAndProgress) {
  // Up to a file size of 65500 the queue gets the size plus 10 bytes, enough for the 3-byte
  // literal header, the whole content and the end byte. From 65501 on it is fixed at 65500, so the
  // capacity drops by 10 at that step.
  EXPECT_EQ(Transfer::TokenQueue(0).capacity(), 10u);
  EXPECT_EQ(Transfer::TokenQueue(65500).capacity(), 65510u);
  EXPECT_EQ(Transfer::TokenQueue(65501).capacity(), 65500u);
  EXPECT_EQ(Transfer::TokenQueue(std::int64_t{1} << 40).capacity(), 65500u);

  Transfer::TokenQueue q(1 << 20);
  Sink sink;
  settle(Transfer::queueToken(q, sink.reporter(), sink.transmit(), Transfer::Block{3}));
  settle(Transfer::queueToken(q, sink.reporter(), sink.transmit(), Transfer::Literal{"xyz"}));
  // Progress counts bytes of the file and not of the queue: 700 for the block and 3 for "xyz",
  // although the queued tokens take 5 and 6 bytes.
  EXPECT_EQ(q.pendingProgress(), 703);
  // Without the force flag a queue that still has room keeps its tokens, so nothing may reach the
  // sink yet.
  settle(Transfer::flushTokenQueue(q, sink.reporter(), sink.transmit(), false));
  EXPECT_TRUE(sink.instructions.empty());
  settle(Transfer::flushTokenQueue(q, sink.reporter(), sink.transmit(), true));
  EXPECT_EQ(sink.progress, std::vector<long>{703});
  EXPECT_EQ(q.length(), 0u);
  // An empty queue is not handed over.
  settle(Transfer::flushTokenQueue(q, sink.reporter(), sink.transmit(), true));
  EXPECT_EQ(sink.instructions.size(), 1u);
}

TEST(TransferQueue, SmallQueueGrowsForALongLiteral) {
  Transfer::TokenQueue q(0);  // 10 bytes
  Sink sink;
  std::string big(100, 'a');
  settle(Transfer::queueToken(q, sink.reporter(), sink.transmit(), Transfer::Literal{"abc"}));
  // "abc" with its 3-byte header fills 6 of the 10 bytes. Four more letters fit, which makes a
  // literal of 7; the other 96 (hex 60) go into the next instruction.
  settle(Transfer::queueToken(q, sink.reporter(), sink.transmit(), Transfer::Literal{big}));
  EXPECT_EQ(q.capacity(), 65500u);
  settle(Transfer::flushTokenQueue(q, sink.reporter(), sink.transmit(), true));
  // The long literal merged into "abc" as far as it could (4 free bytes); the rest became a new
  // token after a flush, in the bigger buffer.
  ASSERT_EQ(sink.instructions.size(), 2u);
  EXPECT_EQ(sink.instructions[0], hex("53 07 00 61 62 63") + std::string(4, 'a'));
  EXPECT_EQ(sink.instructions[1], hex("53 60 00") + std::string(96, 'a'));
  EXPECT_EQ(sink.progress, (std::vector<long>{7, 96}));
}

TEST(TransferQueue, WaitsForTheTransmitPromiseAndPassesItsFailure) {
  Transfer::TokenQueue q(20);  // 30 bytes
  std::vector<std::string> seen;
  Fibrel::Promise<Unit> gate = Fibrel::wait<Unit>();
  auto transmit = [&](Transfer::TransferInstruction ins) {
    seen.emplace_back(ins);
    return gate;
  };
  std::vector<long> progress;
  auto report = [&](long n) { progress.push_back(n); };
  std::string a(20, 'a'), b(20, 'b');
  // This literal takes 3 + 5 = 8 bytes and the block after it 5, which makes the length of 13
  // checked below.
  settle(Transfer::queueToken(q, report, transmit, Transfer::Literal{a.substr(0, 5)}));
  settle(Transfer::queueToken(q, report, transmit, Transfer::Block{1}));
  // The new literal needs 23 bytes on top of the 13 already queued, and 36 exceeds the capacity of
  // 30. The queue must therefore be sent first, and the call stays pending until the gate opens.
  Fibrel::Promise<Unit> p = Transfer::queueToken(q, report, transmit, Transfer::Literal{b});
  ASSERT_TRUE(p.isPending());
  ASSERT_EQ(seen.size(), 1u);
  // Progress is reported only once the transmit promise has completed, so bytes still in flight
  // are not counted as transferred.
  EXPECT_TRUE(progress.empty());
  EXPECT_EQ(q.length(), 13u);  // untouched while the instruction is in flight
  // Waking the gate runs the waiting continuation right away: the old content is reported as 5 +
  // 700 = 705, the queue is emptied, and the held literal goes in as 3 + 20 = 23 bytes.
  Fibrel::wakeup(gate, Unit{});
  settle(p);
  EXPECT_EQ(progress, std::vector<long>{705});
  EXPECT_EQ(q.length(), 23u);

  auto failing = [](Transfer::TransferInstruction) {
    return Fibrel::fail<Unit>(Util::Transient("connection lost"));
  };
  // A failure of the transmit function comes back as a failed promise and is not thrown from the
  // call itself; poll is what rethrows it.
  Fibrel::Promise<Unit> f = Transfer::flushTokenQueue(q, report, failing, true);
  ASSERT_TRUE(f.isFailed());
  EXPECT_THROW(Fibrel::poll(f), Util::Transient);
}

// ---- Generic transmission
// ------------------------------------------------------------------------

TEST_F(TransferTest, GenericSendInstructions) {
  std::mt19937 rng(1);
  // An empty file still travels as a literal of length 0 followed by the end marker, so the
  // receiver gets one instruction to finish on.
  EXPECT_EQ(sendGeneric("").instructions, std::vector<std::string>{hex("53 00 00 45")});

  std::string d20 = randomBytes(rng, 20000);
  Sink s20 = sendGeneric(d20);
  EXPECT_EQ(s20.instructions, std::vector<std::string>{hex("53 20 4e") + d20 + hex("45")});
  EXPECT_EQ(s20.progress, std::vector<long>{20000});

  std::string d100 = randomBytes(rng, 100000);
  Sink s100 = sendGeneric(d100);
  ASSERT_EQ(s100.instructions.size(), 2u);
  // A full queue of 65500 bytes less the 3-byte header leaves 65497 bytes of content, hex ffd9.
  EXPECT_EQ(s100.instructions[0], hex("53 d9 ff") + d100.substr(0, 65497));
  std::string rest = d100.substr(65497);
  // The remaining 100000 - 65497 = 34503 bytes, hex 86c7, share their instruction with the end
  // marker.
  EXPECT_EQ(s100.instructions[1], hex("53 c7 86") + rest + hex("45"));
  EXPECT_EQ(s100.progress, (std::vector<long>{65497, 34503}));

  // The largest file that fits one instruction: 3 + 65500 + 1 = 65504 bytes in a queue of 65510.
  // One byte more selects the fixed capacity of 65500, and the next case splits into 65497 and 4
  // bytes.
  std::string d655 = randomBytes(rng, 65500);
  EXPECT_EQ(sendGeneric(d655).instructions,
            std::vector<std::string>{hex("53 dc ff") + d655 + hex("45")});

  std::string d656 = randomBytes(rng, 65501);
  Sink s656 = sendGeneric(d656);
  EXPECT_EQ(s656.instructions,
            (std::vector<std::string>{hex("53 d9 ff") + d656.substr(0, 65497),
                                      hex("53 04 00") + d656.substr(65497) + hex("45")}));
}

TEST_F(TransferTest, GenericSendReadsOnlyTheGivenLength) {
  dir.write("src", std::string(10000, 'q'));
  Posix::Fd in = openIn("src");
  Sink sink;
  settle(Transfer::send(in.get(), 9000, sink.reporter(), sink.transmit()));
  // The length bytes 28 23 are 0x2328, which is 9000; the last 1000 bytes of the source must not
  // appear.
  EXPECT_EQ(sink.all(), hex("53 28 23") + std::string(9000, 'q') + hex("45"));
  // A source shorter than announced ends at its end.
  Posix::Fd again = openIn("src");
  Sink shorter;
  // The announced 20000 bytes are an upper limit. The file gives 10000, hex 2710, and the sender
  // closes the transfer normally instead of failing.
  settle(Transfer::send(again.get(), 20000, shorter.reporter(), shorter.transmit()));
  EXPECT_EQ(shorter.all(), hex("53 10 27") + std::string(10000, 'q') + hex("45"));
}

TEST_F(TransferTest, GenericRoundTrip) {
  std::mt19937 rng(2);
  std::string data = randomBytes(rng, 150000);
  Sink sink = sendGeneric(data);
  long reported = 0;
  Fingerprint::Stream digest;
  {
    Posix::Fd out = openOut("out");
    for (std::size_t i = 0; i < sink.instructions.size(); ++i)
      EXPECT_EQ(Transfer::receive(
                    out.get(), [&](long n) { reported += n; }, sink.instructions[i], &digest),
                i + 1 == sink.instructions.size());
  }
  EXPECT_EQ(dir.read("out"), data);
  EXPECT_EQ(reported, 150000);
  EXPECT_EQ(digest.length(), 150000);
  EXPECT_EQ(digest.finish(),
            Fingerprint::file(Fspath::localString2fspath(dir.path()), Path::fromString("out")));
}

TEST_F(TransferTest, ReceiveEdges) {
  std::vector<long> progress;
  auto report = [&](long n) { progress.push_back(n); };
  Posix::Fd out = openOut("out");
  // Without an end marker the result is false, meaning that more instructions are expected.
  EXPECT_FALSE(Transfer::receive(out.get(), report, hex("53 02 00 61 62")));
  EXPECT_TRUE(Transfer::receive(out.get(), report, hex("53 00 00 45")));
  // Decoding stops at the end marker. The bytes after it are ignored, even though 99 is no valid
  // tag and the 53 token is cut short.
  EXPECT_TRUE(Transfer::receive(out.get(), report, hex("45 99 99 53 05")));
  EXPECT_FALSE(Transfer::receive(out.get(), report, ""));
  // Each literal reports its length, also when that is 0. The bare end marker and the empty
  // instruction report nothing.
  EXPECT_EQ(progress, (std::vector<long>{2, 0}));
  EXPECT_EQ(dir.read("out"), "ab");
}

// Peer data that break the format fail the file, and nothing of the bad token is written.
TEST_F(TransferTest, MalformedInstructionsAreTransient) {
  struct Case {
    const char* bytes;
    bool rsync;  // malformed for the delta decoder too, not only for the generic one
  } cases[] = {
      {"53 01 00 61 99", true},  // unknown tag after a good token
      {"53 05 00 61 62", true},  // literal running past the end
      {"53 01", true},           // truncated length
      {"53", true},
      {"42 00 00 00 01", false},  // a block in a generic transfer
      {"42 00 00", true},         // truncated block token
      {"42 00 00 00 00", true},   // run of no blocks
      {"42 02 00 00 02", true},   // blocks 2 and 3 of a 2100-byte file: past its end
      {"42 ff ff ff 01", true},   // far past its end
      {"00", true},
  };
  // The old file has exactly three blocks, 0 to 2. In the run "42 02 00 00 02" block 2 exists but
  // block 3 does not, and the size check below shows that the valid half is not written either.
  dir.write("old", std::string(2100, 'o'));
  Posix::Fd old = openIn("old");
  for (auto c : cases) {
    std::string bytes = hex(c.bytes);
    long reported = 0;
    {
      Posix::Fd out = openOut("g");
      EXPECT_THROW(Transfer::receive(
                       out.get(), [&](long n) { reported += n; }, bytes),
                   Util::Transient)
          << c.bytes;
    }
    {
      Posix::Fd out = openOut("r");
      if (c.rsync) {
        EXPECT_THROW(Transfer::Rsync::decompress(
                         old.get(), out.get(), [&](long n) { reported += n; }, bytes),
                     Util::Transient)
            << c.bytes;
      } else {
        // The token copies block 0 of the old file, which is valid here. The result is false only
        // because no end marker follows.
        EXPECT_FALSE(Transfer::Rsync::decompress(
            old.get(), out.get(), [](long) {}, bytes));
      }
    }
    // One byte is allowed for the case whose first token is a good literal "a": tokens before the
    // bad one have already been written when it is found.
    EXPECT_LE(dir.read("g").size(), 1u) << c.bytes;
    if (c.rsync) {
      EXPECT_LE(dir.read("r").size(), 1u) << c.bytes;
    }
  }
}

// ---- The delta transfer ----------------------------------------------------------------------

TEST(RsyncThreshold, OneWholeBlock) {
  EXPECT_FALSE(Transfer::Rsync::aboveThreshold(699));
  EXPECT_TRUE(Transfer::Rsync::aboveThreshold(700));
  EXPECT_FALSE(Transfer::Rsync::aboveThreshold(0));
}

// Block descriptions are cut into sublists of 100000, with the remainder in front: 250000 gives
// 50000, 100000, 100000. The first sublist is always shorter than 100000, so exactly 100000
// entries give an empty first list and one full one, and no entries give a single empty list.
TEST(RsyncSublists, FirstHoldsTheRest) {
  struct Case {
    std::size_t n;
    std::vector<std::size_t> sizes;
  } cases[] = {
      {0, {0}},
      {3, {3}},
      {100000, {0, 100000}},
      {250000, {50000, 100000, 100000}},
  };
  for (const auto& c : cases) {
    std::vector<BlockInfo> infos(c.n);
    // Numbering the entries makes a reordering visible when the sublists are joined again.
    for (std::size_t i = 0; i < c.n; ++i) infos[i].checksum = static_cast<Checksum::t>(i);
    BlockInfos subs = Transfer::Rsync::cutIntoSublists(infos);
    std::vector<std::size_t> sizes;
    std::vector<BlockInfo> flat;
    for (const auto& s : subs) {
      sizes.push_back(s.size());
      flat.insert(flat.end(), s.begin(), s.end());
    }
    EXPECT_EQ(sizes, c.sizes) << c.n;
    EXPECT_EQ(flat, infos) << c.n;
  }
}

TEST_F(TransferTest, PreprocessDescribesWholeBlocks) {
  std::mt19937 rng(3);
  std::string data = randomBytes(rng, 700 * 30 + 123);  // crosses several 8892-byte reads
  dir.write("old", data);
  Posix::Fd o = openIn("old");
  Posix::lseek(o.get(), 500, SEEK_SET);  // preprocessing starts from the file's start anyway
  BlockInfos infos = Transfer::Rsync::preprocess(o.get());
  ASSERT_EQ(infos.size(), 1u);
  // The 123 bytes after the thirtieth block get no description, because only whole blocks can be
  // matched.
  ASSERT_EQ(infos[0].size(), 30u);
  for (std::size_t k = 0; k < 30; ++k) {
    EXPECT_EQ(infos[0][k].checksum, Checksum::substring(data, 700 * k, 700));
    std::string block = data.substr(700 * k, 700);
    dir.write("block", block);
    std::string fp = Fingerprint::subfile(dir / "block", 0, 700);
    EXPECT_EQ(std::string(infos[0][k].digest.begin(), infos[0][k].digest.end()), fp);
  }
  dir.write("small", std::string(699, 'x'));
  Posix::Fd s = openIn("small");
  // One byte short of a block, the old file yields a single empty sublist, the same shape that
  // cutIntoSublists gives for no entries.
  EXPECT_EQ(Transfer::Rsync::preprocess(s.get()), BlockInfos{{}});
}

// A large old file is described in stretches side by side, with the same result.
TEST_F(TransferTest, LargeOldFilesAreDescribedBlockByBlock) {
  std::mt19937 rng(12);
  const std::string data = randomBytes(rng, (16384 + 5) * 700 + 333);
  dir.write("old", data);
  Posix::Fd o = openIn("old");
  const std::vector<BlockInfo> infos = Transfer::Rsync::computeBlockInfos(o.get());
  ASSERT_EQ(infos.size(), 16389u);
  // Mismatches are counted and checked once, so that a broken result gives one failure and not up
  // to 16389.
  std::size_t wrong = 0;
  for (std::size_t k = 0; k < infos.size(); ++k) {
    Fingerprint::Stream md5;
    md5.update(std::string_view(data).substr(700 * k, 700));
    const std::string d = md5.finish();
    wrong += infos[k].checksum != Checksum::substring(data, 700 * k, 700) ||
             std::string(infos[k].digest.begin(), infos[k].digest.end()) != d;
  }
  EXPECT_EQ(wrong, 0u);
}

TEST_F(TransferTest, CompressTokenVectors) {
  std::mt19937 rng(4);
  std::string old1400 = randomBytes(rng, 1400);
  // Both blocks match in order and merge into one run of 2, followed by the end marker.
  EXPECT_EQ(compress(old1400, old1400).all(), hex("42 00 00 00 02 45"));
  // The inserted byte shifts every block by one. The blocks are still found, because the encoder
  // looks for a match at each byte offset and not only at multiples of 700.
  EXPECT_EQ(compress(old1400, "X" + old1400).all(), hex("53 01 00 58 42 00 00 00 02 45"));
  std::string block = randomBytes(rng, 700);
  // The old file holds the same block twice, and the encoder refers to index 1, the later copy.
  EXPECT_EQ(compress(block + block, block).all(), hex("42 01 00 00 01 45"));
  // A last window shorter than a block travels as a literal.
  EXPECT_EQ(compress(old1400, old1400 + "tail").all(),
            hex("42 00 00 00 02 53 04 00") + "tail" + hex("45"));
  // An old file without blocks: literals only.
  std::string fresh = randomBytes(rng, 3000);
  // With 699 bytes the old file has no block to match, so all 3000 bytes, hex 0bb8, travel as one
  // literal.
  EXPECT_EQ(compress(old1400.substr(0, 699), fresh).all(), hex("53 b8 0b") + fresh + hex("45"));
  // The new file is read only up to the given length.
  dir.write("old", old1400);
  dir.write("new", old1400 + "more");
  Posix::Fd o = openIn("old"), n = openIn("new");
  Sink sink;
  settle(Transfer::Rsync::compress(Transfer::Rsync::preprocess(o.get()), n.get(), 700,
                                   sink.reporter(), sink.transmit()));
  EXPECT_EQ(sink.all(), hex("42 00 00 00 01 45"));
  // The encoder must stop reading at the given length, so the descriptor stands at 700 and "more"
  // has not been touched.
  EXPECT_EQ(Posix::lseek(n.get(), 0, SEEK_CUR), 700);
}

TEST_F(TransferTest, DecompressCopiesBlocks) {
  std::mt19937 rng(5);
  std::string old = randomBytes(rng, 700 * 9);
  dir.write("old", old);
  // Block 5 starts at 5 * 700 = 3500 and three blocks are 2100 bytes. There is no end marker,
  // hence the false argument.
  auto [out, reported] = decompress({hex("42 05 00 00 03")}, false);
  EXPECT_EQ(out, old.substr(3500, 2100));
  EXPECT_EQ(reported, 2100);
  auto [out2, reported2] = decompress({hex("53 00 00 45")});
  EXPECT_EQ(out2, "");
  EXPECT_EQ(reported2, 0);
}

TEST_F(TransferTest, BadBlockInformationIsTransient) {
  dir.write("new", std::string(2000, 'n'));
  BlockInfo b;
  BlockInfo outOfRange;
  // Checksums lie in a range that excludes 2^30 at the top; the marshalling test shows that -2^30
  // at the bottom is accepted.
  outOfRange.checksum = 1 << 30;
  struct Case {
    const char* what;
    BlockInfos infos;
  } cases[] = {
      {"no sublists", {}},
      {"first sublist too long", {std::vector<BlockInfo>(100000, b)}},
      {"second sublist short", {{b}, std::vector<BlockInfo>(99999, b)}},
      {"checksum out of range", {{outOfRange}}},
  };
  for (auto& c : cases) {
    Posix::Fd n = openIn("new");
    Sink sink;
    Fibrel::Promise<Unit> p =
        Transfer::Rsync::compress(c.infos, n.get(), 2000, sink.reporter(), sink.transmit());
    ASSERT_TRUE(p.isFailed()) << c.what;
    EXPECT_THROW(Fibrel::poll(p), Util::Transient) << c.what;
    // The description is checked before anything is sent, so a rejected one leaves no partial
    // transfer behind.
    EXPECT_TRUE(sink.instructions.empty()) << c.what;
  }
}

TEST(RsyncBlockInfo, MarshalRoundTripAndChecks) {
  BlockInfo b;
  b.checksum = -(1 << 30);
  // The multiples of 17 run from 00 to ff in sixteen distinct values, so a swapped or dropped
  // digest byte changes the decoded result.
  for (std::size_t i = 0; i < 16; ++i) b.digest[i] = static_cast<unsigned char>(i * 17);
  BlockInfos infos{{b, b}};
  EXPECT_EQ(Marshal::decode<BlockInfos>(Marshal::encode(infos)), infos);

  // The encoded form is built by hand, as an integer and then a byte string, because the encoder
  // would start from a BlockInfo whose digest always has 16 bytes.
  Marshal::Writer bigChecksum;
  bigChecksum.int64(std::int64_t{1} << 30);
  bigChecksum.bytes(std::string(16, 'd'));
  EXPECT_THROW(Marshal::decode<BlockInfo>(bigChecksum.data()), Util::Transient);
  Marshal::Writer shortDigest;
  shortDigest.int64(5);
  shortDigest.bytes(std::string(15, 'd'));
  EXPECT_THROW(Marshal::decode<BlockInfo>(shortDigest.data()), Util::Transient);
}

TEST_F(TransferTest, OldFileShrunkUnderABlockToken) {
  std::mt19937 rng(6);
  std::string old = randomBytes(rng, 7000);
  std::string neu = old.substr(0, 2000) + "edit" + old.substr(2000);
  Sink sink = compress(old, neu);
  // The edit falls inside block 2, so blocks 3 to 9 still travel as references that reach up to
  // byte 7000. With only 4000 bytes left the decoder cannot read them all, and it must fail and
  // not write a short file.
  dir.write("old", old.substr(0, 4000));
  Posix::Fd o = openIn("old");
  Posix::Fd out = openOut("out");
  EXPECT_THROW(for (const auto& i
                    : sink.instructions)
                   Transfer::Rsync::decompress(
                       o.get(), out.get(), [](long) {}, i),
               Util::Transient);
}

// Files of several read-ahead pieces: a new file made of the old one with an insertion, a
// deletion and a moved stretch.
TEST_F(TransferTest, LargeFileRoundTrip) {
  std::mt19937 rng(9);
  std::string old = randomBytes(rng, 400000);
  // Bytes 170001 to 299999 are left out at first, and 50000 of them, from 171000, come back after
  // the old file's end. Each seam falls inside a block, so a few literals surround it while the
  // long stretches remain block runs.
  std::string neu = old.substr(0, 70001) + randomBytes(rng, 333) + old.substr(70001, 100000) +
                    old.substr(300000) + old.substr(171000, 50000) + "end";
  Sink sink = compress(old, neu);
  auto [rebuilt, reported] = decompress(sink.instructions);
  EXPECT_TRUE(rebuilt == neu);
  EXPECT_EQ(reported, static_cast<long>(neu.size()));
  EXPECT_LT(sink.all().size(), 6000u);  // nearly everything travels as blocks

  // Mostly new bytes: the queue is flushed as it fills, in instructions of at most 65500 bytes.
  std::string fresh = randomBytes(rng, 150000) + old.substr(1000, 7000) + randomBytes(rng, 90000);
  Sink many = compress(old, fresh);
  // The 240000 new bytes alone need four instructions, since three hold at most 3 * 65500 = 196500
  // bytes.
  EXPECT_GE(many.instructions.size(), 4u);
  for (const auto& i : many.instructions) EXPECT_LE(i.size(), 65500u);
  auto [again, reportedAgain] = decompress(many.instructions);
  EXPECT_TRUE(again == fresh);
  EXPECT_EQ(many.reported(), static_cast<long>(fresh.size()));

  // Longer than the sender reads at once, changed in place inside every tenth block: exactly
  // those blocks travel as literals, whatever digests the sender took ahead.
  std::string big = randomBytes(rng, 3000 * 700 + 123);
  std::string edited = big;
  // Blocks 5, 15, up to 2995 are changed, 300 in all, and each change lies wholly inside its
  // block, so the neighbours still match at their old positions.
  for (std::size_t k = 5; k < 3000; k += 10) edited.replace(k * 700 + 100, 16, 16, 'x');
  Sink edits = compress(big, edited);
  auto [rebuiltBig, reportedBig] = decompress(edits.instructions);
  EXPECT_TRUE(rebuiltBig == edited);
  std::size_t literalBytes = 0;
  for (const auto& ins : edits.instructions)
    for (std::size_t pos = 0; pos < ins.size() && ins[pos] != 'E';) {
      if (ins[pos] == 'S') {
        std::size_t len = static_cast<std::size_t>(Transfer::decodeInt2(ins, pos + 1));
        literalBytes += len;
        pos += 3 + len;
      } else {
        pos += 5;
      }
    }
  // The 300 changed blocks travel whole, and so does the 123-byte tail, which is too short to be a
  // block.
  EXPECT_EQ(literalBytes, 300u * 700 + 123);
}

// With the verbose categories on, the scan takes its window-at-a-time path with checks and trace
// lines; it must send exactly the same tokens as the batched path.
TEST_F(TransferTest, TracedScanSendsTheSameTokens) {
  std::mt19937 rng(8);
  for (int round = 0; round < 4; ++round) {
    // Odd rounds take the old file from two byte values only, so that the traced and the plain
    // scan are also compared on low-entropy blocks.
    std::string old = randomBytes(rng, 2800 + rng() % 2000, round % 2 ? 2 : 256);
    std::string neu = randomBytes(rng, rng() % 900) + old.substr(rng() % 700) +
                      randomBytes(rng, rng() % 50) + old.substr(0, 1500);
    std::string plain = compress(old, neu).all();
    Trace::enable("transfer+", true);
    Trace::enable("rsynctoken", true);
    ::testing::internal::CaptureStderr();
    std::string traced = compress(old, neu).all();
    std::string log = ::testing::internal::GetCapturedStderr();
    // The categories are switched off before the checks, so that neither a failure here nor a
    // later round's plain run is affected by tracing.
    Trace::enable("transfer+", false);
    Trace::enable("rsynctoken", false);
    EXPECT_EQ(traced, plain) << round;
    EXPECT_NE(log.find("processBlock offset=0 toBeSent=0 length="), std::string::npos);
    EXPECT_NE(log.find("flushing the token queue"), std::string::npos);
  }
}

// Random old and new files built from shared runs, shifts, insertions and deletions, with sizes
// around the 700-byte block and the 8192-byte buffer: the rebuilt file is the new file, and the
// instructions hold exactly the literal bytes and the token overhead.
TEST_F(TransferTest, RandomRoundTrip) {
  std::mt19937 rng(20261221);
  // Picks one of the given sizes and moves it by up to 4 bytes either way, stopping at 0. For 700
  // this gives 696 to 704, which covers sizes just below, at and just above one block.
  auto pick = [&](std::initializer_list<std::size_t> around) {
    std::size_t base = *(around.begin() + rng() % around.size());
    std::size_t jitter = rng() % 5;
    return rng() % 2 ? base + jitter : (base > jitter ? base - jitter : 0);
  };
  for (int round = 0; round < 150; ++round) {
    unsigned alphabet = round % 5 == 0 ? 2 : 256;  // low-entropy files collide in the table
    std::string old = randomBytes(rng, rng() % 40000, alphabet);
    // Every seventh round replaces the old file by one of a boundary size, from empty or nearly so
    // up to about 8192 bytes.
    if (round % 7 == 0) old = randomBytes(rng, pick({0, 699, 700, 1400, 8192}), alphabet);
    std::string neu;
    std::size_t target = rng() % 50000;
    while (neu.size() < target) {
      switch (rng() % 4) {
        case 0:
        case 1: {  // a run of the old file from anywhere (a shift or a reordering)
          // An empty old file has no run to copy. The break leaves only the switch, so the loop
          // draws again and the new file grows by insertions alone.
          if (old.empty()) break;
          // Half of the runs start on a block boundary and can match at once; the others start
          // anywhere, and the encoder must first find the next boundary. A run that reaches past
          // the old file is cut short by substr.
          std::size_t from =
              rng() % 2 ? 700 * (rng() % (old.size() / 700 + 1)) : rng() % old.size();
          neu += old.substr(std::min(from, old.size()), pick({700, 1400, 8192, 8191, 16384, 5000}));
          break;
        }
        case 2:  // an insertion
          neu += randomBytes(rng, pick({1, 16, 699, 700, 701, 8192}), alphabet);
          break;
        case 3:  // a deletion of what was just added
          // The amount is limited to the current size, since the unsigned subtraction would
          // otherwise wrap to a huge length.
          neu.resize(neu.size() - std::min(neu.size(), pick({1, 700, 8191})));
          break;
      }
      if (neu.size() > 60000) break;
    }
    Sink sink = compress(old, neu);
    auto [rebuilt, reported] = decompress(sink.instructions);
    ASSERT_EQ(rebuilt.size(), neu.size()) << round;
    ASSERT_TRUE(rebuilt == neu) << round;
    EXPECT_EQ(reported, static_cast<long>(neu.size())) << round;
    EXPECT_EQ(sink.reported(), static_cast<long>(neu.size())) << round;

    // Walk the tokens: instruction bytes = literal bytes + 3 per literal + 5 per run + 1.
    std::string all = sink.all();
    std::size_t literalBytes = 0, literals = 0, runs = 0, ends = 0;
    for (const auto& ins : sink.instructions) {
      // 65510 is the largest capacity a queue starts with, namely that for a file of exactly 65500
      // bytes.
      EXPECT_LE(ins.size(), 65510u);
      for (std::size_t pos = 0; pos < ins.size();) {
        if (ins[pos] == 0x53) {
          std::size_t len = static_cast<std::size_t>(Transfer::decodeInt2(ins, pos + 1));
          literalBytes += len;
          ++literals;
          pos += 3 + len;
        } else if (ins[pos] == 0x42) {
          ++runs;
          pos += 5;
        } else {
          ASSERT_EQ(ins[pos], 0x45);
          ++ends;
          ++pos;
        }
        // Tokens must not straddle instructions: stepping over the last one has to land exactly on
        // the end, and a literal that claims more bytes than are left is caught here.
        ASSERT_LE(pos, ins.size());
      }
    }
    EXPECT_EQ(ends, 1u);
    EXPECT_EQ(all.size(), literalBytes + 3 * literals + 5 * runs + 1) << round;
  }
}

}  // namespace
