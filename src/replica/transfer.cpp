/*
 * Turns a file's bytes into literal tokens on the sending side and back into file bytes on the
 * receiving side. send pulls pieces from a read callback and queues them; when a token does not
 * fit, the queue's bytes go to the transmit callback as one instruction, and receive walks such an
 * instruction writing its literals out. Both sides share the token layout, and sender state
 * between pieces lives in the TokenQueue, changed through QueueAccess. Tokens stay in the queue
 * until it fills, so a transfer has to finish with End and a forced flush. receive writes at the
 * descriptor's current position, so instructions must arrive in order.
 */
#include "replica/transfer.h"

#include "replica/transfer_internal.h"

// The plain MD5 functions are deprecated in favour of EVP, which is too slow for short pieces.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
#include <exception>
#include <future>
#include <optional>
#include <thread>

#include "fibrel/workpool.h"
#include "platform/posix.h"
#include "twbase/trace.h"
#include "twbase/util.h"

namespace Transfer {

void init() {}

// ---- Integers
// ------------------------------------------------------------------------------------

namespace {
// The lowest byte goes first: 700 is 0x02BC, so with width 2 it is stored as BC 02.
void encodeLE(std::span<char> bytes, std::size_t pos, long value, int width) {
  assert(value >= 0 && value < (long{1} << (8 * width)));
  // Testing pos first keeps the unsigned subtraction from wrapping around.
  assert(pos <= bytes.size() && bytes.size() - pos >= static_cast<std::size_t>(width));
  for (int i = 0; i < width; ++i) bytes[pos + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}
long decodeLE(std::string_view bytes, std::size_t pos, int width) {
  assert(pos <= bytes.size() && bytes.size() - pos >= static_cast<std::size_t>(width));
  long v = 0;
  // Runs from the highest byte down: BC 02 gives 2, then 2 * 256 + 188 = 700.
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | byteAt(bytes, pos + i);
  return v;
}
}  // namespace

void encodeInt1(std::span<char> bytes, std::size_t pos, long value) {
  encodeLE(bytes, pos, value, 1);
}
void encodeInt2(std::span<char> bytes, std::size_t pos, long value) {
  encodeLE(bytes, pos, value, 2);
}
void encodeInt3(std::span<char> bytes, std::size_t pos, long value) {
  encodeLE(bytes, pos, value, 3);
}
long decodeInt1(std::string_view bytes, std::size_t pos) { return decodeLE(bytes, pos, 1); }
long decodeInt2(std::string_view bytes, std::size_t pos) { return decodeLE(bytes, pos, 2); }
long decodeInt3(std::string_view bytes, std::size_t pos) { return decodeLE(bytes, pos, 3); }

// ---- The queue
// ------------------------------------------------------------------------------------

TokenQueue::TokenQueue(std::int64_t fileSize)
    : capacity_(fileSize > static_cast<std::int64_t>(kLargeBuffer)
                    ? kLargeBuffer
                    : static_cast<std::size_t>(std::max<std::int64_t>(fileSize, 0)) + 10) {
  // The 10 spare bytes cover a literal's 3-byte header and the 1-byte end token: a 100-byte file
  // gets 110 bytes and needs 104 as one literal. A negative size counts as 0.
  buffer_ = std::make_unique_for_overwrite<char[]>(capacity_);
}

Fibrel::Promise<Fibrel::Unit> queueToken(TokenQueue& q, const ProgressCallback& progress,
                                         const TransmitCallback& transmit, const Token& token) {
  // A private copy, because append shortens a literal in place when only part of it fits; what is
  // left in t is what must follow the flush.
  Token t = token;
  if (QueueAccess::append(q, t)) return Fibrel::return_(Fibrel::Unit{});
  return QueueAccess::flushThenAppend(q, progress, transmit, t);
}

Fibrel::Promise<Fibrel::Unit> flushTokenQueue(TokenQueue& q, const ProgressCallback& progress,
                                              const TransmitCallback& transmit, bool force) {
  return QueueAccess::flush(q, progress, transmit, force);
}

// ---- Channels
// ------------------------------------------------------------------------------------

std::size_t readFully(int fd, std::span<char> bytes, std::size_t pos, std::size_t length) {
  assert(pos <= bytes.size() && length <= bytes.size() - pos);
  std::size_t got = 0;
  // One read may return less than asked without being at the end, so only a return of 0 stops the
  // loop early.
  while (got < length) {
    std::size_t n = Posix::read(fd, bytes.data() + pos + got, length - got);
    if (n == 0) break;
    got += n;
  }
  return got;
}

void output(int fd, std::string_view bytes) { Posix::writeAll(fd, bytes); }

// ---- Generic transmission ---------------------------------------------------------------------

Fibrel::Promise<Fibrel::Unit> send(int fd, std::int64_t length, ProgressCallback progress,
                                   TransmitCallback transmit) {
  // Never more than the file: most files are small.
  const std::size_t bufLength = static_cast<std::size_t>(
      std::clamp<std::int64_t>(length, 1, static_cast<std::int64_t>(kReadBuffer)));
  // Shared ownership lets the copyable ReadCallback carry the buffer with it, keeping it alive
  // after this function has returned its promise. Each call refills the same buffer.
  auto buf = std::shared_ptr<char[]>(new char[bufLength]);
  ReadCallback read = [fd, buf, bufLength](std::size_t max) {
    std::size_t count = std::min(max, bufLength);
    std::size_t n = readFully(fd, std::span<char>(buf.get(), bufLength), 0, count);
    // A short count means the source ended. For a request of 0 bytes the flag stays false, and the
    // empty piece ends the caller's loop instead.
    return Fibrel::return_(Piece{std::string_view(buf.get(), n), n < count});
  };
  return send(std::move(read), length, std::move(progress), std::move(transmit));
}

// With 20000 bytes read through the descriptor overload, the pieces are 8192, 8192 and 3616 bytes.
// They merge into one literal, and with the end token use 20004 of the queue's 20010 bytes, so a
// single instruction is transmitted.
Fibrel::Promise<Fibrel::Unit> send(ReadCallback read, std::int64_t length,
                                   ProgressCallback progress, TransmitCallback transmit) {
  Util::debug("generic", [] { Util::msg("sending file\n"); });
  Trace::Timer timer = Trace::startTimer("Sending file using generic transmission");
  TokenQueue q(length);
  std::int64_t remaining = length;
  // Consecutive literals merge in the queue, so the pieces' sizes do not show on the wire.
  for (;;) {
    std::size_t count = static_cast<std::size_t>(
        std::clamp<std::int64_t>(remaining, 0, static_cast<std::int64_t>(kMaxLiteral)));
    Piece piece = co_await read(count);
    // Must complete before the next read, which may overwrite the bytes the piece points to.
    co_await queueToken(q, progress, transmit, Literal{piece.bytes});
    remaining -= static_cast<std::int64_t>(piece.bytes.size());
    if (piece.end || piece.bytes.empty() || remaining <= 0) break;
  }
  // Queued even for an empty file, so the receiver gets at least one instruction. The forced flush
  // then hands over whatever is still buffered.
  co_await queueToken(q, progress, transmit, End{});
  co_await flushTokenQueue(q, progress, transmit, true);
  Trace::showTimer(timer);
  co_return Fibrel::Unit{};
}

bool receive(int fd, const ProgressCallback& progress, TransferInstruction ins,
             Fingerprint::Stream* digest) {
  std::size_t pos = 0;
  while (pos < ins.size()) {
    unsigned char tag = byteAt(ins, pos);
    if (tag == kEndTag) return true;
    if (tag == kLiteralTag) {
      // pos is below the size here, so the subtraction cannot wrap; 3 is the tag plus the two
      // length bytes.
      if (ins.size() - pos < 3) malformed("truncated literal token");
      std::size_t len = static_cast<std::size_t>(decodeInt2(ins, pos + 1));
      // Checked before any output: a literal announcing 5 bytes with only 2 left in the
      // instruction is refused whole. Literals decoded earlier in the same instruction have
      // already been written.
      if (ins.size() - pos - 3 < len)
        malformed("literal of " + std::to_string(len) + " bytes runs past the end of the data");
      Util::debug("generic", [&] { Util::msg("receiving %d bytes\n", static_cast<long>(len)); });
      // The write comes first, so bytes whose write failed reach neither the digest nor the
      // progress count.
      output(fd, ins.substr(pos + 3, len));
      if (digest) digest->update(ins.substr(pos + 3, len));
      progress(static_cast<long>(len));
      pos += 3 + len;
    } else if (tag == kBlockTag) {
      malformed("block token in a plain transfer");
    } else {
      malformed("unknown token " + std::to_string(tag));
    }
  }
  // The instruction ended on a token boundary without an end token, so the caller still has
  // instructions to feed.
  return false;
}

}  // namespace Transfer
