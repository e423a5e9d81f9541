// transfer_internal.h — what the pieces of the Transfer unit share (transfer.cpp,
// transfer_rsync.cpp).
#pragma once
#include <cassert>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "fibrel/fibrel.h"
#include "replica/transfer.h"
#include "twbase/util.h"

namespace Transfer {

constexpr unsigned char kLiteralTag = 0x53;
constexpr unsigned char kBlockTag = 0x42;
constexpr unsigned char kEndTag = 0x45;
// Literal lengths must fit the 2-byte field, so buffers have to stay well under 65536 bytes; the
// constructor's largest is 65510.
constexpr std::size_t kLargeBuffer = 65500;
constexpr std::size_t kMaxLiteral = kLargeBuffer - 3;
constexpr std::size_t kReadBuffer = 8192;
// The run count occupies a single byte of the block token.
constexpr long kMaxRun = 255;

[[noreturn]] inline void malformed(const std::string& what) {
  throw Util::Transient("Malformed file transfer data: " + what);
}

// The cast keeps bytes from 0x80 up from turning negative in comparisons and shifts. There is no
// bounds check; callers test pos first.
inline unsigned char byteAt(std::string_view s, std::size_t pos) {
  return static_cast<unsigned char>(s[pos]);
}
// Holds the steps that change a TokenQueue. last_ tells whether the token at the end of the buffer
// can still grow, and lastLiteral_ or nextBlock_ then describes it; they must change together with
// the bytes.
struct QueueAccess {
  // Appends `token` without flushing, when that is possible, and returns true. Otherwise returns
  // false with `token` reduced to what must still be appended once the queue is flushed (the
  // part of a literal that did not fit after merging).
  static bool append(TokenQueue& q, Token& token) {
    std::span<char> buf(q.buffer_.get(), q.capacity_);
    if (std::holds_alternative<End>(token)) {
      if (q.length_ + 1 > buf.size()) return false;
      buf[q.length_] = static_cast<char>(kEndTag);
      q.length_ += 1;
      q.last_ = TokenQueue::Last::None;
      return true;
    }
    if (const Block* b = std::get_if<Block>(&token)) {
      long n = b->index;
      assert(n >= 0 && n < (long{1} << 24));
      // Extends the run in place, which needs no free space. Blocks 7, 8 and 9 become one token
      // with index 7 and count 3.
      if (q.last_ == TokenQueue::Last::Block && q.nextBlock_ == n) {
        std::size_t start = q.length_ - 5;
        std::string_view view(q.buffer_.get(), q.length_);
        long count = decodeInt1(view, start + 4);
        assert(byteAt(view, start) == kBlockTag);
        assert(decodeInt3(view, start + 1) + count == n);
        assert(count < kMaxRun);
        encodeInt1(buf, start + 4, count + 1);
        q.pendingProgress_ += static_cast<long>(kBlockSize);
        // A full run is closed, so block 256 of a long sequence starts a new token instead of
        // overflowing the count byte.
        if (count + 1 == kMaxRun) {
          q.last_ = TokenQueue::Last::None;
        } else {
          q.nextBlock_ = n + 1;
        }
        return true;
      }
      if (q.length_ + 5 > buf.size()) return false;
      buf[q.length_] = static_cast<char>(kBlockTag);
      encodeInt3(buf, q.length_ + 1, n);
      encodeInt1(buf, q.length_ + 4, 1);
      q.length_ += 5;
      q.pendingProgress_ += static_cast<long>(kBlockSize);
      q.last_ = TokenQueue::Last::Block;
      q.nextBlock_ = n + 1;
      return true;
    }
    Literal& lit = std::get<Literal>(token);
    std::string_view data = lit.bytes;
    if (q.last_ == TokenQueue::Last::Literal) {
      std::size_t m = q.lastLiteral_;
      // Steps back over the data and the header to the token's tag: with a single 4-byte literal
      // queued, 7 - 3 - 4 = 0.
      std::size_t start = q.length_ - 3 - m;
      std::string_view view(q.buffer_.get(), q.length_);
      assert(byteAt(view, start) == kLiteralTag);
      assert(static_cast<std::size_t>(decodeInt2(view, start + 1)) == m);
      // Takes only what fits, possibly nothing when the buffer is full.
      std::size_t l = std::min(buf.size() - q.length_, data.size());
      if (l > 0) std::memcpy(buf.data() + q.length_, data.data(), l);
      // The stored length and lastLiteral_ must stay equal, because the next merge finds the
      // token's start from lastLiteral_.
      encodeInt2(buf, start + 1, static_cast<long>(m + l));
      q.length_ += l;
      q.pendingProgress_ += static_cast<long>(l);
      q.lastLiteral_ = m + l;
      if (l == data.size()) return true;
      // The rest becomes a new token, which never fits: merging filled the buffer.
      lit.bytes = data.substr(l);
      return false;
    }
    // A literal that cannot merge is not split: without room for all of it, it is left whole for
    // after the flush.
    if (data.size() + q.length_ + 3 > buf.size()) return false;
    buf[q.length_] = static_cast<char>(kLiteralTag);
    encodeInt2(buf, q.length_ + 1, static_cast<long>(data.size()));
    if (!data.empty()) std::memcpy(buf.data() + q.length_ + 3, data.data(), data.size());
    q.length_ += data.size() + 3;
    q.pendingProgress_ += static_cast<long>(data.size());
    q.last_ = TokenQueue::Last::Literal;
    q.lastLiteral_ = data.size();
    return true;
  }

  // Appends what `append` left, the queue having just been flushed.
  static void appendAfterFlush(TokenQueue& q, Token token) {
    // The buffer is empty now, so a merge would look for a token that is no longer there.
    q.last_ = TokenQueue::Last::None;
    if (const Literal* lit = std::get_if<Literal>(&token)) {
      assert(lit->bytes.size() <= kMaxLiteral && "literal too long for the token queue");
      // Happens when a literal is larger than the announced file size allowed for: size 100 gives
      // 110 bytes, but a 200-byte literal needs 203. The queue is empty, so no bytes need moving
      // to the new buffer.
      if (lit->bytes.size() + 3 > q.capacity_) {
        q.buffer_ = std::make_unique_for_overwrite<char[]>(kLargeBuffer);
        q.capacity_ = kLargeBuffer;
      }
    }
    // Kept outside the assertion so that the append still runs when assertions are compiled out.
    // It has room: even the smallest buffer, 10 bytes, holds a 5-byte block token.
    [[maybe_unused]] bool done = append(q, token);
    assert(done);
  }

  static Fibrel::Promise<Fibrel::Unit> flush(TokenQueue& q, const ProgressCallback& progress,
                                             const TransmitCallback& transmit, bool force) {
    // An empty queue is skipped even with force, so no empty instruction is transmitted.
    if (!force || q.length_ == 0) return Fibrel::return_(Fibrel::Unit{});
    Util::debug("rsynctoken", [] { Util::msg("flushing the token queue\n"); });
    TransferInstruction ins(q.buffer_.get(), q.length_);
    Fibrel::Promise<Fibrel::Unit> sent = Fibrel::apply([&] { return transmit(ins); });
    // The queue is reset in the continuation because ins still points into the buffer while the
    // transmission is pending. progress is captured by copy, as the caller's reference may be gone
    // by then, whereas q is held by reference.
    return Fibrel::bind(sent, [&q, progress](Fibrel::Unit) {
      progress(q.pendingProgress_);
      q.length_ = 0;
      q.pendingProgress_ = 0;
      q.last_ = TokenQueue::Last::None;
      return Fibrel::return_(Fibrel::Unit{});
    });
  }

  static Fibrel::Promise<Fibrel::Unit> flushThenAppend(TokenQueue& q,
                                                       const ProgressCallback& progress,
                                                       const TransmitCallback& transmit,
                                                       Token rest) {
    // Copying rest copies a literal's view, not its bytes.
    return Fibrel::bind(flush(q, progress, transmit, true), [&q, rest](Fibrel::Unit) {
      appendAfterFlush(q, rest);
      return Fibrel::return_(Fibrel::Unit{});
    });
  }
};

}  // namespace Transfer
