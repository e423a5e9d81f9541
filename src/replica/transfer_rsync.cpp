// transfer_rsync.cpp — the rsync-style delta transfer: block information, the scan and the decoder.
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

// ---- The delta transfer
// ------------------------------------------------------------------------------
namespace Rsync {

namespace {

// Reads of the old and the new file are about 64 KiB: with smaller ones the system calls cost
// a tenth of the digesting. The block information and the tokens do not depend on read sizes.
constexpr std::size_t kPreprocessBuffer = 94 * kBlockSize + 492;
constexpr std::size_t kReadAhead = std::size_t{1} << 20;

// The new file read ahead in large pieces, never past `limit` bytes, handed out as the scan asks.
class ReadAhead {
 public:
  ReadAhead(int fd, std::int64_t limit) : fd_(fd), left_(std::max<std::int64_t>(limit, 0)) {}
  // As Transfer::readFully into dst[0 .. n).
  std::size_t readFully(char* dst, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      if (pos_ == end_) {
        std::size_t want = static_cast<std::size_t>(
            std::min<std::int64_t>(left_, static_cast<std::int64_t>(buf_.size())));
        if (want == 0) break;
        base_ += static_cast<std::int64_t>(end_);
        end_ = Posix::read(fd_, buf_.data(), want);
        pos_ = 0;
        left_ -= static_cast<std::int64_t>(end_);
        if (end_ == 0) {
          left_ = 0;
          break;
        }
      }
      std::size_t k = std::min(n - got, end_ - pos_);
      std::memcpy(dst + got, buf_.data() + pos_, k);
      pos_ += k;
      got += k;
    }
    return got;
  }

  // The bytes read last, from the file offset base() on, handed out or not.
  std::int64_t base() const { return base_; }
  std::string_view held() const { return std::string_view(buf_.data(), end_); }

 private:
  int fd_;
  std::int64_t left_;
  std::vector<char> buf_ = std::vector<char>(kReadAhead);
  std::size_t pos_ = 0, end_ = 0;
  std::int64_t base_ = 0;
};

// MD5 of 700-byte pieces. Through EVP every digest allocates and frees a context, which costs as
// much as a tenth of the digest itself; the plain MD5 functions work on a context on the stack.
class Md5 {
 public:
  void digest(const unsigned char* p, std::size_t n, unsigned char* out) {
    MD5_CTX ctx;
    if (MD5_Init(&ctx) != 1 || MD5_Update(&ctx, p, n) != 1 || MD5_Final(out, &ctx) != 1)
      throw Util::Fatal("MD5 failed");
  }
};

[[noreturn]] void badBlockInfo(const std::string& what) {
  throw Util::Transient("Malformed block information: " + what);
}

constexpr std::uint32_t kResidueMask = 0x7fffffff;

// A hint to bring memory into the cache. GCC drops some __builtin_prefetch calls whose address
// comes from other loads, so on x86-64 the instruction is written out.
inline void fetch(const void* p) {
#if defined(__x86_64__)
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p);
#endif
}

std::uint32_t residue(Checksum::t c) { return static_cast<std::uint32_t>(c) & kResidueMask; }

// The sender's table of the old file's blocks: buckets chosen by the low bits of the checksum,
// each listing its blocks (checksum and index) from the highest index down, all in one flat
// array. Digests stay in the block information, which must outlive the table: only a window
// whose checksum matches needs one. Two Bloom filters let nearly every window that matches
// nothing skip the buckets.
class HashTable {
 public:
  explicit HashTable(const BlockInfos& infos) {
    std::size_t n = 0;
    for (const auto& sub : infos) n += sub.size();
    std::size_t s = 32;
    while (s < n && s < 65536) s *= 2;
    buckets_ = 2 * s;
    std::size_t words1 = 64, words2 = 64;
    while (64 * words1 < 16 * n && words1 < (std::size_t{1} << 16)) words1 *= 2;
    while (64 * words2 < 64 * n && words2 < (std::size_t{1} << 18)) words2 *= 2;
    mask1_ = static_cast<std::uint32_t>(words1 - 1);
    mask2_ = static_cast<std::uint32_t>(words2 - 1);
    filter1_.assign(words1, 0);
    filter2_.assign(words2, 0);

    blocks_.reserve(n);
    for (const auto& sub : infos)
      for (const auto& b : sub) blocks_.push_back(&b);
    start_.assign(buckets_ + 1, 0);
    for (const BlockInfo* b : blocks_) ++start_[(residue(b->checksum) & (buckets_ - 1)) + 1];
    for (std::size_t i = 0; i < buckets_; ++i) {
      if (start_[i + 1] == 0) ++empty_;
      if (start_[i + 1] > 1) ++collided_;
      start_[i + 1] += start_[i];
    }
    entries_.resize(n);
    std::vector<std::uint32_t> fill(start_.begin(), start_.end() - 1);
    for (std::size_t k = n; k-- > 0;) {
      std::uint32_t r = residue(blocks_[k]->checksum);
      entries_[fill[r & (buckets_ - 1)]++] = {r, static_cast<std::uint32_t>(k)};
      filter1_[(r >> 6) & mask1_] |= bits1(r);
      filter2_[(r >> 13) & mask2_] |= bits2(r);
    }
  }

  std::size_t buckets() const { return buckets_; }
  std::size_t blocks() const { return blocks_.size(); }
  std::uint32_t checksumOf(std::size_t k) const { return residue(blocks_[k]->checksum); }
  std::size_t empty() const { return empty_; }
  std::size_t collided() const { return collided_; }

  // 0 when no block has a checksum with the low bits of `r` (any value congruent to the checksum
  // modulo 2^31), else 1 (for about one in ten other checksums).
  std::size_t mayHold1(std::uint32_t r) const {
    return (filter1_[(r >> 6) & mask1_] >> (r & 63)) & 1;
  }
  // The same for the residue `r`, with other bits (for about one in five hundred others).
  std::size_t mayHold2(std::uint32_t r) const {
    std::uint64_t b = bits2(r);
    return (filter2_[(r >> 13) & mask2_] & b) == b;
  }

  // Starts fetching the bucket of `r`.
  void prefetch(std::uint32_t r) const { fetch(&start_[r & (buckets_ - 1)]); }

  // Starts fetching the entries of block k and the bucket of block k + 1: a window that follows
  // a match of block k - 1 is likely to match block k. The bucket of block k was fetched with
  // the previous match.
  void prefetchBlock(std::size_t k) const {
    if (k + 1 < blocks_.size()) prefetch(residue(blocks_[k + 1]->checksum));
    if (k < blocks_.size())
      fetch(&entries_[start_[residue(blocks_[k]->checksum) & (buckets_ - 1)]]);
  }

  // The index of the block whose checksum is `r` and whose bytes are the 700 at `window`; -1 when
  // there is none. The window's digest is computed at most once.
  template <class Digester>
  long find(std::uint32_t r, const unsigned char* window, Digester& md5) const {
    std::size_t b = r & (buckets_ - 1);
    bool digested = false;
    unsigned char d[16];
    for (std::uint32_t i = start_[b]; i < start_[b + 1]; ++i) {
      const Entry& e = entries_[i];
      if (e.checksum != r) continue;
      if (!digested) {
        md5.digest(window, kBlockSize, d);
        digested = true;
      }
      if (std::memcmp(d, blocks_[e.index]->digest.data(), 16) == 0)
        return static_cast<long>(e.index);
    }
    return -1;
  }

 private:
  struct Entry {
    std::uint32_t checksum;  // the residue
    std::uint32_t index;
  };
  std::size_t buckets_ = 0, empty_ = 0, collided_ = 0;
  // Two Bloom filters of the checksums of the blocks: a window whose checksum misses either
  // cannot match. The first, one bit per checksum chosen by its low 22 bits (16 bits per block,
  // 512 KiB at most), is small enough for the second-level cache and is tested at every byte.
  // The second, two bits in a word chosen by the bits from the 13th on (64 bits per block, 2 MiB
  // at most), is tested only for the windows that pass the first.
  static std::uint64_t bits1(std::uint32_t r) { return std::uint64_t{1} << (r & 63); }
  static std::uint64_t bits2(std::uint32_t r) {
    return (std::uint64_t{1} << ((r >> 1) & 63)) | (std::uint64_t{1} << ((r >> 7) & 63));
  }
  std::uint32_t mask1_ = 0, mask2_ = 0;
  std::vector<std::uint64_t> filter1_, filter2_;
  std::vector<std::uint32_t> start_;
  std::vector<const BlockInfo*> blocks_;  // by index
  std::vector<Entry> entries_;
};

void checkBlockInfos(const BlockInfos& infos) {
  if (infos.empty()) badBlockInfo("no sublists");
  if (infos[0].size() >= kSublistLength)
    badBlockInfo("first sublist of " + std::to_string(infos[0].size()) + " entries");
  std::size_t n = infos[0].size();
  for (std::size_t i = 1; i < infos.size(); ++i) {
    if (infos[i].size() != kSublistLength)
      badBlockInfo("sublist " + std::to_string(i) + " of " + std::to_string(infos[i].size()) +
                   " entries");
    n += infos[i].size();
    if (n > kMaxBlocks) badBlockInfo("more than " + std::to_string(kMaxBlocks) + " blocks");
  }
  for (const auto& sub : infos)
    for (const auto& b : sub)
      if (b.checksum != Checksum::normalize(static_cast<std::uint32_t>(b.checksum)))
        badBlockInfo("checksum out of range");
}

// The scan of the new file: a buffer holding a stretch of it and the current window.
struct Scan {
  std::vector<unsigned char> buf = std::vector<unsigned char>(kReadBuffer);
  std::size_t offset = kReadBuffer;   // start of the current window
  std::size_t pending = kReadBuffer;  // start of the bytes no token covers yet
  std::size_t length = kReadBuffer;   // bytes in the buffer
  std::uint32_t checksum = 0;         // of the last window, congruent modulo 2^31
  unsigned char leaving = 0;          // first byte of the last window
  bool roll = false;
};

constexpr std::size_t kBatch = 256;

// T(x) = x * base^701 modulo 2^32 is the rolling table of Checksum::init(700) (modulo 2^31):
// a multiplication instead of a table look-up, so that the loop below vectorises.
constexpr std::uint32_t kLeavingFactor = [] {
  std::uint32_t p = 1;
  for (std::size_t i = 0; i < kBlockSize + 1; ++i) p *= Checksum::base;
  return p;
}();

// e(j) = base * w[j + 699] - T(w[j - 1]) for j from 1 to n - 1: the term that moves the window
// at j - 1 to j. A plain loop over bytes, which the compiler turns into vector code.
__attribute__((target_clones("avx2", "default"))) void rollDeltas(const unsigned char* w,
                                                                  std::size_t n, std::uint32_t* e) {
  for (std::size_t j = 1; j < n; ++j)
    e[j] = Checksum::base * w[j + kBlockSize - 1] - kLeavingFactor * w[j - 1];
}

// The digests of the windows that the scan will likely look up, taken ahead on the worker pool.
// A match of block k makes the window right after it a likely match of block k + 1, and so on
// while the weak checksums agree: the new file's unchanged stretches. Those windows' digests are
// taken side by side, and the scan takes them instead of digesting the windows one after the
// other. Which windows match, and so the tokens, are the same either way.
class AheadDigests {
 public:
  explicit AheadDigests(const unsigned char* scan) : scan_(scan) {}

  // The scan buffer now starts at this file offset.
  void rebase(std::int64_t at) { base_ = at; }

  // The digest of the window at `w` in the scan buffer.
  void digest(const unsigned char* w, std::size_t n, unsigned char* out) {
    const std::int64_t at = base_ + (w - scan_);
    if (at >= first_ && (at - first_) % static_cast<std::int64_t>(kBlockSize) == 0) {
      std::size_t j =
          static_cast<std::size_t>((at - first_) / static_cast<std::int64_t>(kBlockSize));
      if (batch_ && j < batch_->ready.size() && batch_->ready[j]) {
        std::memcpy(out, batch_->digests[j].data(), 16);
        return;
      }
    }
    md5_.digest(w, n, out);
  }

  // After a match of block k whose window ends at file offset `next`: the windows from `next`
  // on that hold the following blocks' checksums, within the bytes that `source` holds.
  void after(std::int64_t next, std::size_t k, const HashTable& table, const ReadAhead& source) {
    if (next >= first_ && (next - first_) % static_cast<std::int64_t>(kBlockSize) == 0 && batch_ &&
        next < first_ + static_cast<std::int64_t>(batch_->ready.size() * kBlockSize))
      return;  // taken already
    std::string_view held = source.held();
    const std::int64_t from = source.base();
    if (next < from) return;
    const auto* bytes = reinterpret_cast<const unsigned char*>(held.data());
    std::size_t start = static_cast<std::size_t>(next - from);
    // A window changed in place breaks the chain for itself only; a few in a row end it (the
    // new file shifted against the old one there).
    std::vector<std::size_t> likely;
    for (std::size_t j = 0, misses = 0;
         misses < kMisses && start + (j + 1) * kBlockSize <= held.size() &&
         k + 1 + j < table.blocks();
         ++j) {
      if ((Checksum::detail::substringRaw(bytes + start + j * kBlockSize, kBlockSize) &
           kResidueMask) == table.checksumOf(k + 1 + j)) {
        likely.push_back(j);
        misses = 0;
      } else {
        ++misses;
      }
    }
    if (likely.size() < kWorthIt) return;
    const std::size_t n = likely.back() + 1;
    first_ = next;
    // Taken in small pieces by whoever comes first, this thread included, so that it never waits
    // for a worker that has not started: a worker that comes late finds nothing left to do.
    auto b = std::make_shared<Batch>();
    b->bytes = bytes + start;
    b->likely = std::move(likely);
    b->digests.resize(n);
    b->ready.assign(n, 0);
    b->pieces = (b->likely.size() + kPiece - 1) / kPiece;
    for (std::size_t i = 0; i < kHelpers; ++i) Workpool::digests().submit([b] { b->work(); });
    b->work();
    while (b->finished.load(std::memory_order_acquire) < b->pieces) std::this_thread::yield();
    batch_ = std::move(b);
  }

 private:
  struct Batch {
    const unsigned char* bytes = nullptr;  // the first window's
    std::vector<std::size_t> likely;
    std::vector<std::array<unsigned char, 16>> digests;
    std::vector<char> ready;
    std::size_t pieces = 0;
    std::atomic<std::size_t> next{0}, finished{0};
    void work() {
      Md5 md5;
      for (;;) {
        std::size_t p = next.fetch_add(1, std::memory_order_relaxed);
        if (p >= pieces) return;
        try {
          for (std::size_t l = p * kPiece; l < std::min(likely.size(), (p + 1) * kPiece); ++l) {
            std::size_t j = likely[l];
            md5.digest(bytes + j * kBlockSize, kBlockSize, digests[j].data());
            ready[j] = 1;
          }
        } catch (...) {
          // Left to the scan, which digests what is not ready and reports a failure itself.
        }
        finished.fetch_add(1, std::memory_order_release);
      }
    }
  };
  static constexpr std::size_t kPiece = 16;
  static constexpr std::size_t kHelpers = 3;
  static constexpr std::size_t kWorthIt = 32;  // fewer windows are digested as the scan goes
  static constexpr std::size_t kMisses = 4;
  const unsigned char* scan_;
  std::int64_t base_ = 0;
  std::int64_t first_ = 0;  // file offset of the first window digested ahead
  std::shared_ptr<Batch> batch_;
  Md5 md5_;
};

// Looks up the windows from s.offset on while they fit in the buffer. Returns the index of the
// first matching block, s.offset at its window; else -1, s.offset at the first window that does
// not fit.
//
// A window computed afresh follows a match, and usually matches too: it goes straight to its
// bucket. Rolled windows usually match nothing: they are taken in batches of 256, computing
// their checksums and testing them against the first filter in one loop without branches, then
// the few that pass against the second filter, then looking up the very few left in order, so
// that the loop neither waits for each memory access nor mispredicts a branch per byte.
template <class Digester>
long findMatch(Scan& s, const HashTable& table, Digester& md5, bool verbose, bool checked) {
  const unsigned char* b = s.buf.data();
  const std::size_t len = s.length;
  std::size_t off = s.offset;
  auto done = [&](std::size_t at, std::uint32_t c, long found) {
    s.offset = at;
    s.checksum = c;
    s.leaving = b[at];
    s.roll = true;
    return found;
  };
  if (off + kBlockSize > len) return -1;
  if (verbose || checked) {
    // One window at a time, with the trace line and the checks of every window looked up.
    std::uint32_t c = s.checksum;
    unsigned char leaving = s.leaving;
    for (bool roll = s.roll; off + kBlockSize <= len; ++off, roll = true) {
      c = roll ? Checksum::base * (c + b[off + kBlockSize - 1]) - kLeavingFactor * leaving
               : Checksum::detail::substringRaw(b + off, kBlockSize);
      leaving = b[off];
      Util::debug("transfer+", [&] {
        Util::msg("processBlock offset=%d toBeSent=%d length=%d blockSize = %d\n",
                  static_cast<long>(off), static_cast<long>(s.pending), static_cast<long>(len),
                  static_cast<long>(kBlockSize));
      });
      if (checked) assert(s.pending <= off && off + kBlockSize <= len);
      long k = table.find(c & kResidueMask, b + off, md5);
      if (k >= 0) return done(off, c, k);
    }
    s.offset = off;
    s.checksum = c;
    s.leaving = leaving;
    s.roll = true;
    return -1;
  }
  std::uint32_t c;
  if (!s.roll) {
    c = Checksum::detail::substringRaw(b + off, kBlockSize);
    long k = table.find(c & kResidueMask, b + off, md5);
    if (k >= 0) return done(off, c, k);
    done(off, c, -1);
    ++off;
  } else {
    c = s.checksum;
  }
  // The window at `off` rolls from the one before, whose first byte is leaving.
  unsigned char leaving = s.leaving;
  std::uint32_t sums[kBatch];
  std::uint16_t candidates[kBatch];
  while (off + kBlockSize <= len) {
    std::size_t n = std::min(kBatch, len - kBlockSize - off + 1);
    const unsigned char* w = b + off;
    // c(j+1) = base * c(j) + e(j), with e(j) = base * entering - T(leaving) computed beforehand
    // for the whole batch: one multiplication and one addition remain on the loop-carried path.
    std::uint32_t e[kBatch];
    e[0] = Checksum::base * w[kBlockSize - 1] - kLeavingFactor * leaving;
    rollDeltas(w, n, e);
    std::size_t m = 0;
    for (std::size_t j = 0; j < n; ++j) {
      c = Checksum::base * c + e[j];
      sums[j] = c;
      candidates[m] = static_cast<std::uint16_t>(j);
      m += table.mayHold1(c);
    }
    std::size_t m2 = 0;
    for (std::size_t i = 0; i < m; ++i) {
      std::uint16_t j = candidates[i];
      candidates[m2] = j;
      m2 += table.mayHold2(sums[j] & kResidueMask);
    }
    m = m2;
    // The candidates' buckets are fetched together rather than one miss after the other.
    for (std::size_t i = 0; i < m; ++i) table.prefetch(sums[candidates[i]] & kResidueMask);
    for (std::size_t i = 0; i < m; ++i) {
      std::size_t j = candidates[i];
      long k = table.find(sums[j] & kResidueMask, w + j, md5);
      if (k >= 0) return done(off + j, sums[j], k);
    }
    leaving = w[n - 1];
    off += n;
  }
  s.offset = off;
  s.checksum = c;
  s.leaving = leaving;
  s.roll = true;
  return -1;
}

// Queues `token`, waiting for a flush only when one is needed.
bool queueNow(TokenQueue& q, Token& token) { return QueueAccess::append(q, token); }

}  // namespace

void BlockInfo::marshal(Marshal::Writer& w) const {
  w.int64(checksum);
  w.bytes(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

BlockInfo BlockInfo::unmarshal(Marshal::Reader& r) {
  BlockInfo b;
  std::int64_t c = r.int64();
  if (c < -(std::int64_t{1} << 30) || c >= (std::int64_t{1} << 30))
    badBlockInfo("checksum out of range");
  b.checksum = static_cast<Checksum::t>(c);
  std::string_view d = r.bytesView();
  if (d.size() != b.digest.size()) badBlockInfo("digest of " + std::to_string(d.size()) + " bytes");
  std::memcpy(b.digest.data(), d.data(), d.size());
  return b;
}

bool aboveThreshold(std::int64_t size) { return size >= static_cast<std::int64_t>(kBlockSize); }

namespace {

// Old files of this many blocks (about 11 MB) or more are described on the worker pool, each job
// taking one stretch of the file: digesting the blocks is the costly part.
constexpr std::size_t kParallelBlocks = 16384;
constexpr std::size_t kPreprocessThreads = 4;

// The blocks from `first` to `last` of the file into infos[first .. last); the number of blocks
// described from `first` on, fewer when the file ends early.
std::size_t describeBlocks(int fd, std::size_t first, std::size_t last,
                           std::vector<BlockInfo>& infos) {
  constexpr std::size_t perRead = kPreprocessBuffer / kBlockSize;
  std::vector<unsigned char> buf(perRead * kBlockSize);
  Md5 md5;
  for (std::size_t k = first; k < last;) {
    std::size_t want = std::min(perRead, last - k) * kBlockSize;
    std::size_t have = 0;
    while (have < want) {
      std::size_t n = Posix::pread(fd, buf.data() + have, want - have,
                                   static_cast<off_t>(k * kBlockSize + have));
      if (n == 0) break;
      have += n;
    }
    for (std::size_t pos = 0; pos + kBlockSize <= have; pos += kBlockSize, ++k) {
      BlockInfo& b = infos[k];
      b.checksum =
          Checksum::normalize(Checksum::detail::substringRaw(buf.data() + pos, kBlockSize));
      md5.digest(buf.data() + pos, kBlockSize, b.digest.data());
    }
    if (have < want) return k - first;
  }
  return last - first;
}

// The first blocks of the file, in stretches described side by side. The list ends where a
// stretch ends early (the file shrank); the caller goes on reading where it ends.
std::vector<BlockInfo> describeInParallel(int fd, std::size_t blocks) {
  std::vector<BlockInfo> infos(blocks);
  std::size_t per = (blocks + kPreprocessThreads - 1) / kPreprocessThreads;
  auto stretch = [&infos, fd, blocks, per](std::size_t i) {
    std::size_t first = std::min(blocks, i * per), last = std::min(blocks, first + per);
    return describeBlocks(fd, first, last, infos);
  };
  std::vector<std::future<std::size_t>> others;
  for (std::size_t i = 1; i < kPreprocessThreads; ++i)
    others.push_back(Workpool::digests().submit([&stretch, i] { return stretch(i); }));
  // Every stretch is waited for before a failure goes on: they all write into infos.
  std::vector<std::size_t> done;
  std::exception_ptr failure;
  auto collect = [&](auto&& describe) {
    try {
      done.push_back(describe());
    } catch (...) {
      if (!failure) failure = std::current_exception();
      done.push_back(0);
    }
  };
  collect([&] { return stretch(0); });
  for (auto& f : others) collect([&f] { return f.get(); });
  if (failure) std::rethrow_exception(failure);
  std::size_t n = 0;
  for (std::size_t i = 0; i < kPreprocessThreads; ++i) {
    n += done[i];
    if (done[i] < std::min(blocks, i * per + per) - std::min(blocks, i * per)) break;
  }
  infos.resize(n);
  return infos;
}

}  // namespace

std::vector<BlockInfo> computeBlockInfos(int fd) {
  Util::debug("rsync", [] { Util::msg("preprocessing\n"); });
  Util::debug("rsynclog",
              [] { Util::msg("block size = %d bytes\n", static_cast<long>(kBlockSize)); });
  Trace::Timer timer = Trace::startTimer("Preprocessing old file");
  Md5 md5;
  std::vector<BlockInfo> infos;
  const struct stat st = Posix::fstat(fd);
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) / kBlockSize >= kParallelBlocks)
    infos = describeInParallel(
        fd, std::min<std::size_t>(static_cast<std::size_t>(st.st_size) / kBlockSize, kMaxBlocks));
  // The rest, if the file grew meanwhile or is not a plain file, read in order.
  Posix::lseek(fd, static_cast<off_t>(infos.size() * kBlockSize), SEEK_SET);
  std::vector<unsigned char> buf(kPreprocessBuffer);
  std::size_t have = 0;
  while (infos.size() < kMaxBlocks) {
    std::size_t n = Posix::read(fd, buf.data() + have, buf.size() - have);
    if (n == 0) break;
    have += n;
    std::size_t pos = 0;
    for (; have - pos >= kBlockSize && infos.size() < kMaxBlocks; pos += kBlockSize) {
      BlockInfo& b = infos.emplace_back();
      b.checksum =
          Checksum::normalize(Checksum::detail::substringRaw(buf.data() + pos, kBlockSize));
      md5.digest(buf.data() + pos, kBlockSize, b.digest.data());
    }
    std::memmove(buf.data(), buf.data() + pos, have - pos);
    have -= pos;
  }
  Util::debug("rsynclog", [&] { Util::msg("%d blocks\n", static_cast<long>(infos.size())); });
  Trace::showTimer(timer);
  return infos;
}

BlockInfos cutIntoSublists(const std::vector<BlockInfo>& infos) {
  std::size_t first = infos.size() % kSublistLength;
  BlockInfos out;
  out.reserve(infos.size() / kSublistLength + 1);
  out.emplace_back(infos.begin(), infos.begin() + static_cast<std::ptrdiff_t>(first));
  for (std::size_t i = first; i < infos.size(); i += kSublistLength)
    out.emplace_back(infos.begin() + static_cast<std::ptrdiff_t>(i),
                     infos.begin() + static_cast<std::ptrdiff_t>(i + kSublistLength));
  return out;
}

BlockInfos preprocess(int fd) { return cutIntoSublists(computeBlockInfos(fd)); }

Fibrel::Promise<Fibrel::Unit> compress(BlockInfos infos, int fd, std::int64_t length,
                                       ProgressCallback progress, TransmitCallback transmit) {
  Util::debug("rsync", [] { Util::msg("compressing\n"); });
  Util::debug("rsynclog", [] {
    Util::msg("compression buffer size = %d bytes\n", static_cast<long>(kReadBuffer));
    Util::msg("block size = %d bytes\n", static_cast<long>(kBlockSize));
  });
  Trace::Timer timer = Trace::startTimer("Compressing the new file");
  checkBlockInfos(infos);
  TokenQueue q(length);
  const HashTable table(infos);
  Util::debug("rsynclog", [&] {
    Util::msg("%d hash table entries\n", static_cast<long>(table.buckets()));
    Util::msg("%d empty, %d used, %d collided\n", static_cast<long>(table.empty()),
              static_cast<long>(table.buckets() - table.empty()),
              static_cast<long>(table.collided()));
  });
  const bool verbose = Trace::enabled("transfer+");
  const bool checked = Trace::enabled("rsynctoken");
  Scan s;
  AheadDigests md5(s.buf.data());
  ReadAhead source(fd, length);
  std::int64_t readSoFar = 0;
  auto bytes = [&s](std::size_t from, std::size_t to) {
    return std::string_view(reinterpret_cast<const char*>(s.buf.data()) + from, to - from);
  };
  for (;;) {
    if (s.offset + kBlockSize <= s.length) {
      long k = findMatch(s, table, md5, verbose, checked);
      if (k < 0) continue;
      if (s.pending < s.offset) {
        Token lit = Literal{bytes(s.pending, s.offset)};
        if (!queueNow(q, lit)) co_await QueueAccess::flushThenAppend(q, progress, transmit, lit);
      }
      table.prefetchBlock(static_cast<std::size_t>(k) + 1);
      md5.after(readSoFar - static_cast<std::int64_t>(s.length - s.offset - kBlockSize),
                static_cast<std::size_t>(k), table, source);
      Token blk = Block{k};
      if (!queueNow(q, blk)) co_await QueueAccess::flushThenAppend(q, progress, transmit, blk);
      s.offset += kBlockSize;
      s.pending = s.offset;
      s.roll = false;
    } else if (s.length == kReadBuffer) {
      if (s.pending < s.offset) {
        Token lit = Literal{bytes(s.pending, s.offset)};
        if (!queueNow(q, lit)) co_await QueueAccess::flushThenAppend(q, progress, transmit, lit);
      }
      std::size_t kept = s.length - s.offset;
      std::memmove(s.buf.data(), s.buf.data() + s.offset, kept);
      std::int64_t remaining = length - readSoFar;
      std::size_t room = kReadBuffer - kept;
      std::size_t ask =
          remaining > static_cast<std::int64_t>(kReadBuffer)
              ? room
              : std::min(static_cast<std::size_t>(std::max<std::int64_t>(remaining, 0)), room);
      std::size_t n = source.readFully(reinterpret_cast<char*>(s.buf.data()) + kept, ask);
      readSoFar += static_cast<std::int64_t>(n);
      s.offset = 0;
      s.pending = 0;
      s.length = kept + n;
      md5.rebase(readSoFar - static_cast<std::int64_t>(s.length));
      Util::debug("rsynctoken", [&] {
        Util::msg("updating the compression buffer\n");
        Util::msg("new length = %d bytes\n", static_cast<long>(s.length));
      });
    } else {
      if (s.pending < s.length) {
        Token lit = Literal{bytes(s.pending, s.length)};
        if (!queueNow(q, lit)) co_await QueueAccess::flushThenAppend(q, progress, transmit, lit);
      }
      Token end = End{};
      if (!queueNow(q, end)) co_await QueueAccess::flushThenAppend(q, progress, transmit, end);
      break;
    }
  }
  co_await flushTokenQueue(q, progress, transmit, true);
  Trace::showTimer(timer);
  co_return Fibrel::Unit{};
}

namespace {

// The bytes that an instruction decodes to, gathered into large writes: a run of blocks is read
// from the old file with one call, straight into the buffer.
class Gather {
 public:
  Gather(int outFd, Fingerprint::Stream* digest) : outFd_(outFd), digest_(digest) {}
  char* room(std::size_t n) {
    if (buf_.size() - used_ < n) {
      flush();
      if (buf_.size() < n) buf_.resize(std::max(n, kGather));
    }
    return buf_.data() + used_;
  }
  void grow(std::size_t n) { used_ += n; }
  void flush() {
    if (used_ == 0) return;
    std::string_view bytes(buf_.data(), used_);
    used_ = 0;
    output(outFd_, bytes);
    if (digest_) digest_->update(bytes);
  }

 private:
  static constexpr std::size_t kGather = std::size_t{256} << 10;
  int outFd_;
  Fingerprint::Stream* digest_;
  std::vector<char> buf_;
  std::size_t used_ = 0;
};

}  // namespace

namespace {

std::pair<bool, long> decodeInto(Gather& out, int oldFd, TransferInstruction ins) {
  long count = 0;
  std::optional<std::int64_t> oldSize;  // taken at the first block token
  std::size_t pos = 0;
  while (pos < ins.size()) {
    unsigned char tag = byteAt(ins, pos);
    if (tag == kEndTag) {
      out.flush();
      return {true, count};
    }
    if (tag == kBlockTag) {
      if (ins.size() - pos < 5) malformed("truncated block token");
      long first = decodeInt3(ins, pos + 1);
      long blocks = decodeInt1(ins, pos + 4);
      if (blocks == 0) malformed("block run of no blocks");
      Util::debug("rsynctoken", [&] {
        Util::msg("decompressing %d block(s) (sequence %d->%d)\n", blocks, first,
                  first + blocks - 1);
      });
      std::int64_t start = static_cast<std::int64_t>(first) * static_cast<std::int64_t>(kBlockSize);
      std::size_t todo = static_cast<std::size_t>(blocks) * kBlockSize;
      auto tooShort = [&](std::int64_t size) {
        throw Util::Transient("The old version of the file has " + std::to_string(size) +
                              " bytes, fewer than the transfer needs (" +
                              std::to_string(start + static_cast<std::int64_t>(todo)) +
                              "): it changed during the transfer");
      };
      if (!oldSize) oldSize = Posix::fstat(oldFd).st_size;
      if (*oldSize < start + static_cast<std::int64_t>(todo)) tooShort(*oldSize);
      char* dst = out.room(todo);
      std::size_t got = 0;
      while (got < todo) {
        std::size_t n = Posix::pread(oldFd, dst + got, todo - got,
                                     static_cast<off_t>(start) + static_cast<off_t>(got));
        if (n == 0) tooShort(Posix::fstat(oldFd).st_size);
        got += n;
      }
      out.grow(todo);
      count += blocks * static_cast<long>(kBlockSize);
      pos += 5;
    } else if (tag == kLiteralTag) {
      if (ins.size() - pos < 3) malformed("truncated literal token");
      std::size_t len = static_cast<std::size_t>(decodeInt2(ins, pos + 1));
      if (ins.size() - pos - 3 < len)
        malformed("literal of " + std::to_string(len) + " bytes runs past the end of the data");
      Util::debug("rsynctoken",
                  [&] { Util::msg("decompressing string (%d bytes)\n", static_cast<long>(len)); });
      if (len > 0) {
        std::memcpy(out.room(len), ins.data() + pos + 3, len);
        out.grow(len);
      }
      count += static_cast<long>(len);
      pos += 3 + len;
    } else {
      malformed("unknown token " + std::to_string(tag));
    }
  }
  out.flush();
  return {false, count};
}

}  // namespace

std::pair<bool, long> decompressTokens(int oldFd, int outFd, TransferInstruction ins,
                                       Fingerprint::Stream* digest) {
  Gather out(outFd, digest);
  try {
    return decodeInto(out, oldFd, ins);
  } catch (...) {
    // What came before the bad token is written, as when it was written token by token.
    try {
      out.flush();
    } catch (const Platform::UnixError&) {
    }
    throw;
  }
}

bool decompress(int oldFd, int outFd, const ProgressCallback& progress,
                TransferInstruction instruction, Fingerprint::Stream* digest) {
  auto [ended, count] = decompressTokens(oldFd, outFd, instruction, digest);
  progress(count);
  return ended;
}

}  // namespace Rsync

}  // namespace Transfer
