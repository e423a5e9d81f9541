/*
 * Tests the remote connection layer from the bottom up: integers, escapes and chunks as plain
 * functions, then the buffered byte stream, then cleanup after failures, and last the procedure
 * calls that rest on all of these. The stream tests put a connection on one end of a socket pair
 * or pipe and play the peer by hand on the other, comparing raw bytes. Sending normally just
 * queues output, so a test lets the scheduler run with settle or run before it drains the peer's
 * end. While flow control is on, a write token follows the output, so tests that want the bare
 * messages turn it off first.
 */
#include "replica/remote.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "replica/remote_fixture.h"

namespace {

using namespace RemoteTest;
using Remote::connection;

// Spelled out here and not taken from Remote::greeting(), so a change to the bytes on the wire
// makes the comparison below fail.
const std::string kGreeting = std::string("Twyned 2.28\n");
// Built by count, because a string made from a literal of zero bytes would end at the first one
// and be empty.
const std::string kToken(4, '\0');

// ---- Integers, escapes, chunks ------------------------------------------------------------------

TEST(RemoteInt, LittleEndianAndRange) {
  // The explicit length 4 is needed: without it the string would stop at the first zero byte and
  // hold one byte.
  EXPECT_EQ(Remote::encodeInt(2), std::string("\x02\0\0\0", 4));
  EXPECT_EQ(Remote::encodeInt(0x0D), std::string("\x0D\0\0\0", 4));
  // The largest value allowed is 2^30 - 1 = 0x3fffffff, whose low byte comes first, so the 0x3f
  // ends up last.
  EXPECT_EQ(Remote::encodeInt((1 << 30) - 1), std::string("\xff\xff\xff\x3f", 4));
  for (int n : {0, 1, 255, 256, 65536, 999999999, (1 << 30) - 1}) {
    EXPECT_EQ(Remote::decodeInt(Remote::encodeInt(n)), n);
  }
  // The range is checked when encoding as well as when decoding: one below zero and one above the
  // maximum both throw.
  EXPECT_THROW(Remote::encodeInt(-1), Util::Fatal);
  EXPECT_THROW(Remote::encodeInt(1 << 30), Util::Fatal);
  // What a peer sends is checked.
  EXPECT_THROW(Remote::decodeInt(std::string("\0\0\0\x40", 4)), Util::Fatal);
  EXPECT_THROW(Remote::decodeInt(std::string("\xff\xff\xff\xff", 4)), Util::Fatal);
  // Three bytes are no integer: the input must be exactly the four bytes that encodeInt produces.
  EXPECT_THROW(Remote::decodeInt("abc"), Util::Fatal);
}

// Unprintable bytes without a short form come out as a backslash and three decimal digits, not
// octal or hex: 0x1f gives \031, 0x7f gives \127 and 0xff gives \255. The backslashes are doubled
// in the table only because these are C++ literals.
TEST(RemoteEscape, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text", "plain text"},
      {"a\\b\"c", "a\\\\b\\\"c"},
      {"\n\t\r\b", "\\n\\t\\r\\b"},
      {std::string("\0\x1f\x7f\xff", 4), "\\000\\031\\127\\255"},
  };
  for (const auto& c : cases) EXPECT_EQ(Remote::escape(c.in), c.out) << c.out;
}

TEST(RemoteChunk, OutsideItsStringIsRefused) {
  auto s = std::make_shared<const std::string>("hello");
  // Offset and length must satisfy offset + length <= 5 here. An empty chunk right at the end (5 +
  // 0) is allowed, while 1 + 5 = 6 is one byte too many, and offset 6 is refused even with length
  // 0.
  EXPECT_NO_THROW(Remote::makeChunk(s, 5, 0));
  EXPECT_NO_THROW(Remote::makeChunk(s, 1, 4));
  EXPECT_THROW(Remote::makeChunk(s, 1, 5), Util::Fatal);
  EXPECT_THROW(Remote::makeChunk(s, 6, 0), Util::Fatal);
}

// ---- The byte layer against a raw peer ----------------------------------------------------------

class RemoteBytes : public Env {};

// The server side starts out holding the write token and gives it away after its first output, so
// afterwards hasWriteToken is false and the peer may write.
TEST_F(RemoteBytes, ServerStreamBeginsWithGreetingThenToken) {
  auto [a, b] = socketPair();
  connection c = Remote::makeConnection(a, a);
  Remote::enqueue(c, Remote::Chunks{Remote::chunkOf(Remote::greeting())});
  settle();
  EXPECT_EQ(drain(b), kGreeting + kToken);
  EXPECT_FALSE(c->hasWriteToken);
  EXPECT_FALSE(c->writerBusy);
  EXPECT_EQ(c->tokens, 0);
}

TEST_F(RemoteBytes, ShortMessagesOfOnePassLeaveInOneWriteWithTheToken) {
  auto [a, b] = socketPair();
  connection c = Remote::makeConnection(a, a);
  // emittedBytes is a running total that does not belong to this connection, so only the
  // difference across the test means anything.
  double before = Remote::emittedBytes;
  {
    DebugCapture dbg("remote+");
    for (const char* m : {"one", "two", "three"}) {
      Remote::enqueue(c, Remote::Chunks{Remote::chunkOf(m)});
    }
    settle();
    // Three enqueues before the scheduler runs must share one write, and the token goes out in
    // that same write instead of costing a second one.
    EXPECT_EQ(dbg.count("dump: "), 1) << dbg.text;
    EXPECT_EQ(dbg.count("Sending write token"), 1);
  }
  EXPECT_EQ(drain(b), std::string("onetwothree") + kToken);
  // One message left the count at 0 in the test above and three leave it at -2, which fits a count
  // that begins at 1 and drops by one for each message.
  EXPECT_EQ(c->tokens, -2);
  // 3 + 3 + 5 message bytes plus 4 for the token make 15, so the token counts as emitted output
  // too.
  EXPECT_EQ(Remote::emittedBytes - before, 15.0);
}

TEST_F(RemoteBytes, MessagesLongerThanTheBufferAndPartialWrites) {
  // A pipe that takes one page at a time: writes are partial and the writer waits for room.
  auto [r, w] = smallPipe();
  const int p[2] = {r, w};
  connection c = Remote::makeConnection(p[0], p[1]);
  Remote::disableFlowControl(c);
  // Several bufferfuls, in two chunks that end within a bufferful.
  const std::size_t n = 3 * Remote::bufferSize + 1234, cut = Remote::bufferSize + 1000;
  std::string big;
  // The repeating alphabet makes a lost, doubled or swapped piece visible, which a run of one
  // letter would hide.
  for (std::size_t i = 0; i < n; ++i) big += static_cast<char>('a' + i % 26);
  auto data = std::make_shared<const std::string>(big);
  Remote::enqueue(
      c, Remote::Chunks{Remote::makeChunk(data, 0, cut), Remote::makeChunk(data, cut, n - cut)});
  Remote::enqueue(c, Remote::Chunks{Remote::chunkOf("tail")});
  // A cooperative reader on the other end drains the pipe while the writer fills it.
  std::string got;
  // The descriptor and the output pointer are parameters, not captures: a coroutine copies its
  // parameters into its own frame, while captures would live in the lambda object and have to
  // outlast every suspension.
  auto reader = [](int fd, std::string* out, size_t want) -> Promise<Unit> {
    std::vector<char> buf(1000);
    while (out->size() < want) {
      long n = co_await Fibrel_unix::read(fd, std::span<char>(buf), 0, 1000);
      if (n <= 0) break;
      out->append(buf.data(), static_cast<size_t>(n));
    }
    co_return Unit{};
  };
  // Reader and writer take turns on one scheduler, so a read that blocked on an empty pipe would
  // keep the writer from ever filling it.
  Posix::setNonBlock(p[0], true);
  // The 4 extra bytes are "tail", so the reader stops only once the second message has followed
  // the first.
  Fibrel_unix::run(reader(p[0], &got, big.size() + 4));
  EXPECT_EQ(got, big + "tail");
  settle();
  EXPECT_EQ(c->outputLength, 0u);
  EXPECT_FALSE(c->writerBusy);
}

TEST_F(RemoteBytes, MessageQueuedWhileTheLastFlushWaitsStillLeaves) {
  auto [r, w] = smallPipe();
  const int p[2] = {r, w};
  connection c = Remote::makeConnection(p[0], p[1]);
  Remote::disableFlowControl(c);
  // Fits the output buffer but not the pipe: the end of the queue waits to flush the rest.
  Remote::enqueue(c, Remote::Chunks{Remote::chunkOf(std::string(6000, 'x'))});
  settle();
  // The rest of the test means nothing unless the writer is really stuck in its final flush when
  // the next message is queued.
  ASSERT_TRUE(c->writerBusy);
  Remote::enqueue(c, Remote::Chunks{Remote::chunkOf("late")});
  std::string got;
  char buf[8192];
  // Each read makes room in the pipe and each settle lets the writer use it. The limit of 50
  // rounds turns a message that never leaves into a failed comparison instead of an endless loop;
  // 6004 is the 6000 bytes plus "late".
  for (int i = 0; i < 50 && got.size() < 6004; ++i) {
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    settle(0.01);
  }
  EXPECT_EQ(got, std::string(6000, 'x') + "late");
}

TEST_F(RemoteBytes, OutputThatWaitedLeavesBeforeTheEndOfThePass) {
  auto [a, b] = socketPair();
  connection c = Remote::makeConnection(a, a);
  Remote::disableFlowControl(c);
  settle();
  // All of this happens within one pass of the scheduler: only an early write lets it out.
  const std::string head(Remote::bufferSize - 2000, 'x');
  // This leaves 2000 bytes free in the buffer, so nothing forces it out yet. The sleep that
  // follows blocks the whole thread, so time passes without a scheduler pass and the next enqueue
  // finds output that has already waited.
  Remote::enqueue(c, Remote::Chunks{Remote::chunkOf(head)});
  ::usleep(2000);
  std::string big;
  for (std::size_t i = 0; i < Remote::bufferSize + 12000; ++i) {
    big += static_cast<char>('a' + i % 26);
  }
  auto data = std::make_shared<const std::string>(big);
  // Longer than the room left in the buffer: it leaves in pieces, in order.
  Remote::enqueue(c, Remote::Chunks{Remote::makeChunk(data, 0, 5000), Remote::chunkOf("|"),
                                    Remote::makeChunk(data, 5000, big.size() - 5000)});
  // No settle comes before this drain, so these bytes must have been written inside enqueue
  // itself. They add up to two buffer sizes plus 10001 bytes: bufferSize - 2000, then bufferSize +
  // 12000, then the separator.
  const std::string first = drain(b, 10);
  EXPECT_EQ(first, head + big.substr(0, 5000) + "|" + big.substr(5000));
  // A message right after the early write waits for the pass as before.
  Remote::enqueue(c, Remote::Chunks{Remote::chunkOf("tail")});
  EXPECT_EQ(drain(b, 10), "");
  settle();
  EXPECT_EQ(drain(b), "tail");
  EXPECT_EQ(c->outputLength, 0u);
  EXPECT_TRUE(c->outputQueue.empty());
  EXPECT_FALSE(c->writerBusy);
}

TEST_F(RemoteBytes, GreetingOfAnotherVersion) {
  auto [a, b] = socketPair();
  connection c = Remote::makeConnection(a, a);
  Posix::writeAll(b, std::string("Twyned 2.27\n") + kToken);
  // The received part is shown through the same escaping as above and includes the four bytes
  // after the greeting. The last quoted text ends with the first wrong character: the first ten,
  // "Twyned 2.2", agree and the eleventh is 7 where 8 was expected.
  EXPECT_EQ(failureOf(Remote::checkHeader(c)),
            "Fatal: Received unexpected header from the server:\n"
            " expected \"Twyned 2.28\\n\" but received \"Twyned 2.27\\n\\000\\000\\000\\000\", \n"
            "which differs at \"Twyned 2.27\".\n"
            "This can happen because you have different versions of Twyned\n"
            "installed on the client and server machines, or because\n"
            "your connection is failing and somebody is printing an error\n"
            "message, or because your remote login shell is printing\n"
            "something itself before starting Twyned.");
}

TEST_F(RemoteBytes, StreamEndingDuringTheGreetingIsALostConnection) {
  auto [a, b] = socketPair();
  connection c = Remote::makeConnection(a, a);
  Posix::writeAll(b, "Twyn");
  ::shutdown(b, SHUT_WR);
  // The four bytes that arrived are a correct beginning, so this is reported as a lost connection
  // and not as a header mismatch.
  EXPECT_EQ(failureOf(Remote::checkHeader(c)), "Fatal: Lost connection with the server");
}

TEST_F(RemoteBytes, ReceiveBytesAcrossReadsAndPeek) {
  auto [a, b] = socketPair();
  connection c = Remote::makeConnection(a, a);
  Posix::writeAll(b, "abcdefgh");
  std::string four(4, '\0');
  Fibrel_unix::run(Remote::receiveBytes(c, std::span<char>(four.data(), 4)));
  EXPECT_EQ(four, "abcd");
  // Peeking shows what is buffered without consuming it, which is why the next receive of four
  // bytes can finish at once.
  EXPECT_EQ(Remote::peekWithoutBlocking(c), "efgh");
  auto p = Remote::receiveBytes(c, std::span<char>(four.data(), 4));
  EXPECT_TRUE(p.isResolved());  // served from the buffer
  // Six bytes are asked for and arrive as two halves: after "ijk" the promise must stay pending,
  // and "lmn" completes it. The span points into this string, so the string must stay alive until
  // the promise is done.
  auto rest = std::make_shared<std::string>(6, '\0');
  auto q = Remote::receiveBytes(c, std::span<char>(rest->data(), 6));
  Posix::writeAll(b, "ijk");
  settle();
  EXPECT_TRUE(q.isPending());
  Posix::writeAll(b, "lmn");
  Fibrel_unix::run(q);
  EXPECT_EQ(*rest, "ijklmn");
}

TEST_F(RemoteBytes, PacketsLongerThanTheBufferArriveWholeAndInOrder) {
  // A packet of several bufferfuls whose first bytes come with the message before it, and the
  // rest in pieces of every size around a bufferful; then the bytes that follow it.
  auto [a, b] = socketPair();
  connection c = Remote::makeConnection(a, a);
  std::string body;
  for (std::size_t i = 0; i < 3 * Remote::bufferSize + 5; ++i) {
    // Since 7 and 251 share no factor, the pattern repeats only every 251 bytes and covers the
    // values 0 to 250, so shifted data shows up and bytes above 127 are covered.
    body += static_cast<char>(i * 7 % 251);
  }
  const std::string stream = le32(3) + "one" + le32(static_cast<uint32_t>(body.size())) + body +
                             le32(4) + "tail" + "next";
  // The first piece of 100 bytes holds the whole "one" packet (4 + 3), the next length (4) and 89
  // bytes of the body. The pieces together make two buffer sizes plus 117 bytes, and whatever is
  // left is written after the loop.
  const std::size_t pieces[] = {100, Remote::bufferSize - 1, Remote::bufferSize + 1, 17};
  std::vector<std::string> got;
  auto reader = [](connection c, std::vector<std::string>* out) -> Promise<Unit> {
    for (int i = 0; i < 3; ++i) out->push_back(co_await Remote::receivePacket(c));
    co_return Unit{};
  };
  Promise<Unit> reading = reader(c, &got);
  std::size_t pos = 0;
  for (std::size_t k : pieces) {
    Posix::writeAll(b, stream.substr(pos, k));
    pos += k;
    settle(0.001);
  }
  Posix::writeAll(b, stream.substr(pos));
  Fibrel_unix::run(reading);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "one");
  // Compared by hand so that a mismatch prints the size and not a body of several bufferfuls of
  // binary data.
  EXPECT_TRUE(got[1] == body) << got[1].size();
  EXPECT_EQ(got[2], "tail");
  // Reading ahead must not swallow what follows the last packet: these bytes stay in the buffer
  // for the next reader.
  EXPECT_EQ(Remote::peekWithoutBlocking(c), "next");
}

// The length prefix must lie between 1 and 2^30 - 1. The bad lengths are reported as unsigned
// numbers, so 0xffffffff appears as 4294967295 and not as -1. The last case is just within range,
// so it passes the check and fails only when the stream ends after three bytes.
TEST_F(RemoteBytes, PacketsAreCheckedBeforeAnythingIsAllocated) {
  struct Case {
    std::string bytes, failure;
  } cases[] = {
      {le32(0), "Fatal: Remote: empty packet on the connection"},
      {le32(1u << 30), "Fatal: Remote: integer out of range on the connection (1073741824)"},
      {le32(0xffffffffu), "Fatal: Remote: integer out of range on the connection (4294967295)"},
      // A peer announcing a huge packet and then going away: no gigabyte buffer, just the end.
      {le32((1u << 30) - 1) + "rsp", "Fatal: Lost connection with the server"},
  };
  for (const auto& k : cases) {
    auto [a, b] = socketPair();
    connection c = Remote::makeConnection(a, a);
    Posix::writeAll(b, k.bytes);
    ::shutdown(b, SHUT_WR);
    EXPECT_EQ(failureOf(Remote::receivePacket(c)), k.failure);
  }
  auto [a, b] = socketPair();
  connection c = Remote::makeConnection(a, a);
  Posix::writeAll(b, packet("tag", "payload"));
  // One length covers tag and payload together, and receivePacket returns them joined; splitting
  // off the tag is left to safeUnmarshal.
  EXPECT_EQ(Fibrel_unix::run(Remote::receivePacket(c)), "tagpayload");
}

TEST_F(RemoteBytes, WriteToken) {
  auto [a, b] = socketPair();
  connection c = Remote::makeConnection(a, a);
  // The state is set by hand here, to start as a side that has given its token away.
  c->hasWriteToken = false;
  // With a positive count the side keeps the token even with nothing to write.
  c->tokens = 2;
  Remote::receiveWriteToken(c);
  settle();
  EXPECT_TRUE(c->hasWriteToken);
  EXPECT_EQ(drain(b, 20), "");
  // A token that arrives while held is a protocol violation.
  EXPECT_THROW(Remote::receiveWriteToken(c), Util::Fatal);
  // Messages queued without the token wait for it.
  c->tokens = 1;
  c->hasWriteToken = false;
  Remote::enqueue(c, Remote::Chunks{Remote::chunkOf("queued")});
  settle();
  EXPECT_EQ(drain(b, 20), "");
  Remote::receiveWriteToken(c);
  settle();
  // Once the token arrives, the queued message leaves first and the token goes back right behind
  // it.
  EXPECT_EQ(drain(b), "queued" + kToken);
  // After flow control is off, a token already on its way is ignored.
  Remote::disableFlowControl(c);
  // Sending "queued" gave the token away, so turning flow control off must also restore it, or
  // this side could never write again.
  EXPECT_TRUE(c->hasWriteToken);
  EXPECT_NO_THROW(Remote::receiveWriteToken(c));
  Remote::enqueue(c, Remote::Chunks{Remote::chunkOf("free")});
  settle();
  // No token follows the message any more, unlike "queued" above.
  EXPECT_EQ(drain(b), "free");
  EXPECT_EQ(c->tokens, 1);
}

// A lost peer may show up as a promise that has already failed or as an exception thrown by the
// function itself, so both forms are tried. EPIPE and ECONNRESET become the fatal lost-connection
// message; ENOENT says nothing about the peer and must come through as the original UnixError.
TEST_F(RemoteBytes, IoErrorsOfALostPeer) {
  auto epipe = Remote::catchIoErrors(
      [] { return Fibrel::fail<int>(Platform::UnixError(EPIPE, "write", "")); });
  EXPECT_EQ(failureOf(epipe), "Fatal: Lost connection with the server");
  auto reset = Remote::catchIoErrors(
      []() -> Promise<int> { throw Platform::UnixError(ECONNRESET, "read", ""); });
  EXPECT_EQ(failureOf(reset), "Fatal: Lost connection with the server");
  auto other = Remote::catchIoErrors(
      [] { return Fibrel::fail<int>(Platform::UnixError(ENOENT, "read", "")); });
  EXPECT_TRUE(other.isFailed());
  EXPECT_THROW(std::rethrow_exception(other.error()), Platform::UnixError);
}

// ---- Thread.unwindProtect -----------------------------------------------------------------------

class RemoteUnwind : public Env {};

TEST_F(RemoteUnwind, CleansUpAfterTransientAndFatalAndWaitsForTheCleanup) {
  for (int kind : {0, 1}) {
    std::vector<std::string> trail;
    auto p = Remote::Thread::unwindProtect(
        [&]() -> Promise<int> {
          // Yielding first makes the body fail in a later pass, so the cleanup has to be attached
          // to a pending promise and not just to a direct throw.
          return Fibrel::bind(Fibrel_unix::yield(), [kind]() -> Promise<int> {
            if (kind == 0) throw Util::Transient("t");
            throw Util::Fatal("f");
          });
        },
        [&](const std::exception_ptr& e) {
          trail.push_back("cleanup:" + Util::printException(e));
          // The cleanup takes time on purpose: if the result did not wait for it, the failure
          // would enter the trail before "cleanup done".
          return Fibrel::bind(Fibrel_unix::sleep(0.01), [&] {
            trail.push_back("cleanup done");
            return Fibrel::return_(Unit{});
          });
        });
    std::string f = failureOf(p);
    trail.push_back(f);
    // printException gives the bare text and failureOf puts the kind in front, so the same
    // exception appears as "cleanup:t" and then as "Transient: t". The original failure survives a
    // cleanup that succeeds.
    EXPECT_EQ(trail,
              (std::vector<std::string>{kind == 0 ? "cleanup:t" : "cleanup:f", "cleanup done",
                                        kind == 0 ? "Transient: t" : "Fatal: f"}));
  }
}

TEST_F(RemoteUnwind, OtherFailuresAndSuccessSkipTheCleanup) {
  int cleanups = 0;
  // This cleanup takes no argument while the one above takes the exception; unwindProtect accepts
  // both forms.
  auto cleanup = [&] {
    ++cleanups;
    return Fibrel::return_(Unit{});
  };
  auto other = Remote::Thread::unwindProtect(
      []() -> Promise<int> { throw std::runtime_error("boom"); }, cleanup);
  EXPECT_EQ(failureOf(other), "other: boom");
  auto ok = Remote::Thread::unwindProtect([] { return Fibrel::return_(7); }, cleanup);
  EXPECT_EQ(Fibrel_unix::run(ok), 7);
  EXPECT_EQ(cleanups, 0);
}

TEST_F(RemoteUnwind, AFailingCleanupBecomesFatal) {
  auto p = Remote::Thread::unwindProtect(
      []() -> Promise<int> { throw Util::Transient("first"); },
      []() -> Promise<Unit> { throw Util::Transient("cleanup failed"); });
  // The failure of the cleanup replaces that of the body, and it is raised to fatal although it
  // was thrown as transient.
  EXPECT_EQ(failureOf(p), "Fatal: cleanup failed");
}

// ---- Remote procedure calls: registration and local stubs ---------------------------------------

class RemoteRpc : public Env {};

TEST_F(RemoteRpc, RegisteringTwiceFailsBeforeAnyConnection) {
  try {
    Remote::registerServerCmd<std::string, std::string>(
        "testEcho", [](connection, std::string s) { return Fibrel::return_(s); });
    FAIL() << "no failure";
  } catch (const Util::Fatal& e) {
    EXPECT_EQ(e.message(), "testEcho already registered!");
  }
  // Registering a command also claims the tag made of its name and "-args", so taking that tag
  // first makes the command "clash" fail even though its own name is free.
  Remote::registerTag("clash-args");
  try {
    Remote::registerServerCmd<Unit, Unit>("clash",
                                          [](connection, Unit) { return Fibrel::return_(Unit{}); });
    FAIL() << "no failure";
  } catch (const Util::Fatal& e) {
    EXPECT_EQ(e.message(), "tag clash-args is already registered");
  }
  // The tag of the reply header packets is already taken, so no command can claim it.
  EXPECT_THROW(Remote::registerTag("rsp"), Util::Fatal);
}

TEST_F(RemoteRpc, MessageIdsWrapToTwo) {
  // Needs a counter that nothing has advanced yet; tests that compare whole requests also count on
  // the first id being 2.
  EXPECT_EQ(Remote::newMsgId(), 2);
  EXPECT_EQ(Remote::newMsgId(), 3);
  // Sets the last id used, so the next call gives 999999999, which still fits below the 2^30 limit
  // of encodeInt. After that the ids start over at 2, so 0 and 1 are not handed out.
  Remote::detail::setLastMsgIdForTesting(999999998);
  EXPECT_EQ(Remote::newMsgId(), 999999999);
  EXPECT_EQ(Remote::newMsgId(), 2);
}

TEST_F(RemoteRpc, LocalRootCommandsNeverTouchAConnection) {
  Common::root local(Common::Local{}, Fspath::localString2fspath(dir.path()));
  auto r = Fibrel_unix::run(commands.where(local, "x"));
  // The command returns the process id it ran in; a match shows it ran here and not on a server.
  EXPECT_EQ(r.first, ::getpid());
  EXPECT_EQ(r.second, dir.path() + "|x");
  EXPECT_TRUE(Remote::connectionList().empty());
  // A command with connection on two local roots has no connection to hand over.
  EXPECT_EQ(failureOf(commands.viaConnection(local, local, "x")), "Fatal: Remote.hostConnection");
  // A remote root whose host has no connection fails with the same error instead of trying to open
  // one.
  Common::root unknown(Common::Remote{"nowhere"}, Fspath::localString2fspath("/"));
  EXPECT_EQ(failureOf(commands.where(unknown, "x")), "Fatal: Remote.hostConnection");
}

TEST_F(RemoteRpc, TagsAreChecked) {
  auto m = Remote::defaultMarshalingFunctions<std::string>();
  std::string p = "testEcho-args" + Marshal::encode(std::string("v"));
  EXPECT_EQ(Remote::safeUnmarshal(m, "testEcho-args", p), "v");
  try {
    Remote::safeUnmarshal(m, "testEcho-res", p);
    // Without this, a call that wrongly succeeded would let the test pass.
    FAIL() << "no failure";
  } catch (const Util::Fatal& e) {
    // As many bytes as the expected tag has.
    EXPECT_EQ(e.message(), "[safeUnmarshal] expected testEcho-res but got testEcho-arg");
  }
  // A packet shorter than the tag shows what there is; a malformed payload is Util::Fatal.
  EXPECT_THROW(Remote::safeUnmarshal(m, "testEcho-res", "tes"), Util::Fatal);
  // The tag matches here, so the failure comes from the payload: the single byte after it does not
  // decode as a string.
  EXPECT_THROW(Remote::safeUnmarshal(m, "testEcho-args", "testEcho-args\x05"), Util::Fatal);
}

// ---- Calls against a raw peer -------------------------------------------------------------------

// A client connection on `a` with flow control off and its receive loop running; the test is the
// server on `b`.
connection rawClient(int a) {
  connection c = Remote::makeConnection(a, a);
  Remote::disableFlowControl(c);
  // Nobody waits for the loop, so when it fails, the failure comes out of whichever run is under
  // way at that time; the last test relies on this.
  Fibrel::discard(Remote::receiveLoop(c));
  return c;
}

// The id of each request found in the bytes (requests of testEcho).
std::vector<std::string> requestIds(const std::string& bytes) {
  // A request is a 4-byte id and two packets, the header and the arguments, each a 4-byte length
  // followed by that many bytes. The input must end at a message boundary, because the lengths are
  // read without a check against its size.
  std::vector<std::string> ids;
  size_t pos = 0;
  while (pos + 4 <= bytes.size()) {
    ids.push_back(bytes.substr(pos, 4));
    pos += 4;
    for (int k = 0; k < 2; ++k) {
      // The casts keep bytes above 127 from turning negative: 200 would otherwise count as -56.
      // The top byte of the length is left out, which is enough for packets below 2^24 bytes.
      uint32_t len = static_cast<unsigned char>(bytes[pos]) |
                     static_cast<unsigned char>(bytes[pos + 1]) << 8 |
                     static_cast<unsigned char>(bytes[pos + 2]) << 16;
      pos += 4 + len;
    }
  }
  return ids;
}

TEST_F(RemoteRpc, RequestBytesAndRepliesInReverseOrder) {
  auto [a, b] = socketPair();
  connection c = rawClient(a);
  auto first = commands.echo(c, "one");
  auto second = commands.echo(c, "two");
  settle();
  std::string sent = drain(b);
  std::string expectedFirst = Remote::encodeInt(2) + rsp(Remote::Request{"testEcho"}) +
                              packet("testEcho-args", Marshal::encode(std::string("one")));
  // Only the first request is compared byte by byte, since the second one follows it in the same
  // output.
  ASSERT_EQ(sent.substr(0, expectedFirst.size()), expectedFirst);
  auto ids = requestIds(sent);
  ASSERT_EQ(ids.size(), 2u);
  // The answer to the second request goes first, so each call can get its own text only if replies
  // are matched by id and not by order.
  Posix::writeAll(b, ids[1] + rsp(Remote::Success{}) +
                         packet("testEcho-res", Marshal::encode(std::string("second"))));
  Posix::writeAll(b, ids[0] + rsp(Remote::Success{}) +
                         packet("testEcho-res", Marshal::encode(std::string("first"))));
  EXPECT_EQ(Fibrel_unix::run(second), "second");
  EXPECT_EQ(Fibrel_unix::run(first), "first");
}

TEST_F(RemoteRpc, ReplyWithTheArgumentTagFails) {
  auto [a, b] = socketPair();
  connection c = rawClient(a);
  auto p = commands.echo(c, "x");
  settle();
  auto ids = requestIds(drain(b));
  ASSERT_EQ(ids.size(), 1u);
  // Id and header are right, so the reply reaches its call, and the mismatch is found only when
  // the result packet is decoded.
  Posix::writeAll(b, ids[0] + rsp(Remote::Success{}) +
                         packet("testEcho-args", Marshal::encode(std::string("x"))));
  EXPECT_EQ(failureOf(p), "Fatal: [safeUnmarshal] expected testEcho-res but got testEcho-arg");
}

// Nobody asked for id 5 either, yet the second and third cases report a bad header, so the header
// packet is checked before the id is looked up.
TEST_F(RemoteRpc, MalformedRepliesEndTheRun) {
  struct Case {
    std::string bytes, failure;
  } cases[] = {
      // A reply to a request nobody made.
      {Remote::encodeInt(777) + rsp(Remote::Success{}) + packet("x-res", ""),
       "Fatal: Remote: reply to an unknown request (id: 777)"},
      {Remote::encodeInt(5) + packet("xyz", ""), "Fatal: [safeUnmarshal] expected rsp but got xyz"},
      // A reply kind that does not exist.
      {Remote::encodeInt(5) + packet("rsp", "\x09"), "Fatal: Malformed serialized data"},
  };
  for (const auto& k : cases) {
    Fibrel_unix::init();
    auto [a, b] = socketPair();
    connection c = Remote::makeConnection(a, a);
    Remote::disableFlowControl(c);
    Posix::writeAll(b, k.bytes);
    std::string f = failureOf(Remote::receiveLoop(c));
    // Compares only the beginning, which leaves room for further detail after the text in the
    // table.
    EXPECT_EQ(f.substr(0, k.failure.size()), k.failure);
  }
}

TEST_F(RemoteRpc, MessagesArrivingInPiecesAreReadLikeWholeOnes) {
  // Every split of a reply and of a malformed message: the part that is there must not be taken
  // for the whole, nor be checked differently from a message that came in one piece.
  struct Case {
    std::string bytes, failure;
  } cases[] = {
      {"", ""},  // a good reply to the request (its bytes depend on the id)
      {Remote::encodeInt(777) + rsp(Remote::Success{}) + packet("x-res", ""),
       "Fatal: Remote: reply to an unknown request (id: 777)"},
      {Remote::encodeInt(5) + le32(0), "Fatal: Remote: empty packet on the connection"},
      {Remote::encodeInt(5) + packet("rsp", "\x09"), "Fatal: Malformed serialized data"},
  };
  for (const auto& k : cases) {
    // Tries each cut from 1 to size - 1: the 8-byte message with the empty packet is split at 1 to
    // 7, and at 8 the loop ends. The size is known only after the reply is built, so the check
    // sits inside the loop.
    for (size_t split = 1;; ++split) {
      Fibrel_unix::init();
      auto [a, b] = socketPair();
      connection c = Remote::makeConnection(a, a);
      Remote::disableFlowControl(c);
      Promise<Unit> loop = Remote::receiveLoop(c);
      auto call = commands.echo(c, "x");
      settle(0.001);
      std::string bytes = k.bytes;
      if (bytes.empty()) {
        // The reply must carry the id of this round's call, so it is taken from the request that
        // has just been sent.
        bytes = requestIds(drain(b, 5))[0] + rsp(Remote::Success{}) +
                packet("testEcho-res", Marshal::encode(std::string("reply")));
      }
      if (split >= bytes.size()) break;
      Posix::writeAll(b, bytes.substr(0, split));
      // Lets the receive loop take in the first part alone; without this pass both parts could
      // arrive in one read and the split would test nothing.
      settle(0.001);
      Posix::writeAll(b, bytes.substr(split));
      if (k.failure.empty()) {
        EXPECT_EQ(Fibrel_unix::run(call), "reply") << split;
      } else {
        std::string f = failureOf(loop);
        EXPECT_EQ(f.substr(0, k.failure.size()), k.failure) << split;
      }
      ::close(a);
      ::close(b);
      // A closed number can be given to the next pair, so it must not stay listed in fds.
      std::erase(fds, a);
      std::erase(fds, b);
    }
  }
}

TEST_F(RemoteRpc, RepliesOfOnePassStillReachTheirWaitersWhenOneContinuationFails) {
  auto [a, b] = socketPair();
  connection c = rawClient(a);
  auto first = commands.echo(c, "one");
  auto second = commands.echo(c, "two");
  auto third = commands.echo(c, "three");
  // The continuation of the first reply fails out of the scheduler's pass.
  Fibrel::discard(Fibrel::bind(
      first, [](const std::string&) -> Promise<Unit> { throw std::runtime_error("boom"); }));
  settle();
  auto ids = requestIds(drain(b));
  ASSERT_EQ(ids.size(), 3u);
  std::string replies;
  for (int i = 0; i < 3; ++i) {
    replies += ids[i] + rsp(Remote::Success{}) +
               packet("testEcho-res", Marshal::encode(std::string(1, static_cast<char>('a' + i))));
  }
  Posix::writeAll(b, replies);  // one read takes all three
  // The third call does not fail itself: the exception from the first reply's continuation escapes
  // through this run. Afterwards the same promise still yields "c", so the other replies of that
  // read were not lost.
  EXPECT_EQ(failureOf(third), "other: boom");
  EXPECT_EQ(Fibrel_unix::run(second), "b");
  EXPECT_EQ(Fibrel_unix::run(third), "c");
  EXPECT_EQ(Fibrel_unix::run(first), "a");
}

TEST_F(RemoteRpc, ManyCallsThroughAPipeThatTakesLittleAtATime) {
  // Messages built in place and big chunked ones, through writes that are short or refused.
  auto [r, w] = smallPipe();
  connection c = Remote::makeConnection(r, w);
  Remote::disableFlowControl(c);
  std::string expected;
  // No reply ever comes, so these promises stay pending; the test looks only at the bytes sent.
  std::vector<Promise<std::string>> calls;
  const std::string big(20000, 'z');
  for (int i = 0; i < 300; ++i) {
    std::string arg = std::to_string(i) + std::string(static_cast<size_t>(i % 50), '.');
    calls.push_back(commands.echo(c, arg));
    // Ids begin at 2, so call i carries id i + 2.
    expected += Remote::encodeInt(i + 2) + rsp(Remote::Request{"testEcho"}) +
                packet("testEcho-args", Marshal::encode(arg));
    // True for i = 50, 150 and 250, which puts three runs of 20000 raw bytes between small
    // requests and checks that both ways of queueing keep a single order. They are not valid
    // messages, but nothing parses them here.
    if (i % 100 == 50) {
      Remote::enqueue(c, Remote::Chunks{Remote::chunkOf(big)});
      expected += big;
    }
  }
  std::string got;
  auto reader = [](int fd, std::string* out, size_t want) -> Promise<Unit> {
    std::vector<char> buf(700);
    while (out->size() < want) {
      long n = co_await Fibrel_unix::read(fd, std::span<char>(buf), 0, 700);
      if (n <= 0) break;
      out->append(buf.data(), static_cast<size_t>(n));
    }
    co_return Unit{};
  };
  Fibrel_unix::run(reader(r, &got, expected.size()));
  EXPECT_EQ(got, expected);
  settle();
  EXPECT_EQ(c->outputLength, 0u);
  EXPECT_TRUE(c->outputQueue.empty());
}

TEST_F(RemoteRpc, RequestsFromThePeerAreServedAndAnswered) {
  auto [a, b] = socketPair();
  connection c = rawClient(a);
  std::string id = Remote::encodeInt(41);
  Posix::writeAll(b, id + rsp(Remote::Request{"testEcho"}) +
                         packet("testEcho-args", Marshal::encode(std::string("hi"))));
  // The first member of the pair picks the kind of failure: 0 gives a transient error and 1 a
  // fatal one.
  Posix::writeAll(
      b, Remote::encodeInt(42) + rsp(Remote::Request{"testFail"}) +
             packet("testFail-args", Marshal::encode(std::make_pair(0, std::string("soft")))));
  Posix::writeAll(
      b, Remote::encodeInt(43) + rsp(Remote::Request{"testFail"}) +
             packet("testFail-args", Marshal::encode(std::make_pair(1, std::string("hard")))));
  settle();
  // Answers carry the ids the peer chose. A failed command sends only its header packet with the
  // message and no result packet, and it does not stop the connection: request 43 is still served
  // after 42 has failed.
  EXPECT_EQ(drain(b), id + rsp(Remote::Success{}) +
                          packet("testEcho-res", Marshal::encode(std::string("echo:hi"))) +
                          Remote::encodeInt(42) + rsp(Remote::TransientError{"soft"}) +
                          Remote::encodeInt(43) + rsp(Remote::FatalError{"hard"}));
  // A command that this side does not know ends its run; no reply leaves.
  Posix::writeAll(b, Remote::encodeInt(44) + rsp(Remote::Request{"noSuchCommand"}) +
                         packet("noSuchCommand-args", ""));
  // The sleep itself does not fail; it only keeps the scheduler running until the discarded
  // receive loop's failure comes out.
  EXPECT_EQ(failureOf(Fibrel_unix::sleep(0.05)), "Fatal: noSuchCommand not registered!");
  EXPECT_EQ(drain(b, 20), "");
}

}  // namespace
