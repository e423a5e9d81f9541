// transfer.h — file contents on the wire: the token format, the token queue, the generic
// transmission of a whole file and the rsync-style delta encoding.
//
// The sending host turns a file into tokens, packs them into a token queue and hands the queue's
// bytes over in slices of whole tokens (transfer instructions); the receiving host decodes each
// instruction into the target file. Wire form (integers unsigned, little-endian):
//   0x53 ("S") length L in 2 bytes, then L bytes        write the L bytes
//   0x42 ("B") first index I in 3 bytes, count C in 1   copy blocks I .. I+C-1 of the old file
//   0x45 ("E")                                          the file is complete
// A block is the 700 bytes at offset 700 * index of the old version of the file, which the
// receiver already holds. Consecutive literal bytes merge into one token and consecutive blocks
// into runs of up to 255, so a transfer costs its literal bytes plus 3 bytes per literal token,
// 5 per run and 1 for the end.
//
// Instructions arrive from the peer, so the decoders trust nothing in them: a malformed
// instruction, or a block token that the old file cannot satisfy, is a Util::Transient for that
// file, raised before anything of the bad token is written (the target is then incomplete and is
// to be dropped with the failed item). Block information received from the peer is checked the
// same way. The queue's own bookkeeping, which only this program produces, is guarded by
// assertions.
//
// Channels are blocking descriptors: the caller opens and closes the files and owns the
// descriptors. System errors (Platform::UnixError) pass out of every operation unchanged; the
// engine wraps the whole copy and fails the item.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fibrel/fibrel.h"
#include "platform/marshal.h"
#include "replica/checksum.h"
#include "replica/fingerprint.h"

namespace Transfer {

// The debug categories are "transfer", "transfer+", "rsynctoken", "rsynclog", "generic" and
// "rsync"; they need no registration, so this only marks the unit's place in the start-up order.
void init();

// ---- Integers of the wire form ----------------------------------------------------------------
// Store `value` little-endian in 1, 2 or 3 bytes at bytes[pos]. The value must lie in 0..255,
// 0..65535, 0..16777215 and the bytes inside the span (assertions).
void encodeInt1(std::span<char> bytes, std::size_t pos, long value);
void encodeInt2(std::span<char> bytes, std::size_t pos, long value);
void encodeInt3(std::span<char> bytes, std::size_t pos, long value);
// Read them back; the bytes must lie inside the view (assertion).
long decodeInt1(std::string_view bytes, std::size_t pos);
long decodeInt2(std::string_view bytes, std::size_t pos);
long decodeInt3(std::string_view bytes, std::size_t pos);

// ---- Tokens and the queue ----------------------------------------------------------------------

inline constexpr std::size_t kBlockSize = 700;

struct Literal {
  std::string_view bytes;  // at most 8192 bytes from a sender; copied when queued
};
struct Block {
  long index;  // 0 .. 16777215
};
struct End {};
using Token = std::variant<Literal, Block, End>;

// Whole tokens, as the transmit callback gets them and the decoders take them.
using TransferInstruction = std::string_view;

// Gets the number of data bytes just handed over or written (literal bytes plus 700 per block).
using ProgressCallback = std::function<void(long)>;
// Takes an instruction over. The view points into the queue's buffer, which is written again once
// the returned promise completes: copy or send the bytes before completing it.
using TransmitCallback = std::function<Fibrel::Promise<Fibrel::Unit>(TransferInstruction)>;

// The tokens of one transfer waiting to be handed over. Non-copyable: the transmit callback sees
// its buffer. Must outlive every promise that queueToken and flushTokenQueue return for it.
class TokenQueue {
 public:
  // For a file of `fileSize` bytes: a buffer of 65500 bytes when the size is greater than 65500,
  // else of the size plus 10, so that a small file travels in a single instruction.
  explicit TokenQueue(std::int64_t fileSize);
  TokenQueue(const TokenQueue&) = delete;
  TokenQueue& operator=(const TokenQueue&) = delete;

  std::size_t capacity() const { return capacity_; }
  std::size_t length() const { return length_; }
  long pendingProgress() const { return pendingProgress_; }

 private:
  friend struct QueueAccess;
  enum class Last { None, Literal, Block };
  // Not cleared when made: only the bytes in use are ever read.
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  Last last_ = Last::None;
  std::size_t lastLiteral_ = 0;  // data bytes of the last literal token
  long nextBlock_ = 0;           // the index that continues the last run
  std::size_t length_ = 0;       // bytes in use, whole tokens only
  long pendingProgress_ = 0;     // data bytes queued since the last flush
};

// A new queue for a file of `fileSize` bytes (see TokenQueue).
inline TokenQueue makeTokenQueue(std::int64_t fileSize) { return TokenQueue(fileSize); }

// Appends the token, merging it into the last one when it can, and flushing first when it does
// not fit. A literal longer than 65497 bytes is a programming error (assertion); its bytes must
// stay valid until the promise completes. The promise completes at once unless a flush waits for
// the transmit callback; its failure passes out.
Fibrel::Promise<Fibrel::Unit> queueToken(TokenQueue& q, const ProgressCallback& progress,
                                         const TransmitCallback& transmit, const Token& token);

// With `force` and a non-empty buffer: hands the buffer's tokens over, then reports the pending
// progress and empties the queue. Otherwise completes at once.
Fibrel::Promise<Fibrel::Unit> flushTokenQueue(TokenQueue& q, const ProgressCallback& progress,
                                              const TransmitCallback& transmit, bool force);

// ---- Channels -----------------------------------------------------------------------------------

// Reads into bytes[pos .. pos+length) until it is full or a read returns 0; the bytes read.
std::size_t readFully(int fd, std::span<char> bytes, std::size_t pos, std::size_t length);

// Writes the bytes to the descriptor, all of them.
void output(int fd, std::string_view bytes);

// ---- Generic transmission ---------------------------------------------------------------------

// Sends the first `length` bytes of `fd` as literal tokens and the end token. A source that
// turns out shorter ends at its end. The caller keeps the callbacks' targets alive until the
// promise completes.
Fibrel::Promise<Fibrel::Unit> send(int fd, std::int64_t length, ProgressCallback progress,
                                   TransmitCallback transmit);

// The next bytes of the file being sent, at most the number asked for (and at least one unless
// the file ends), and whether the file ends with them. They stay valid until the next call.
struct Piece {
  std::string_view bytes;
  bool end = false;
};
using ReadCallback = std::function<Fibrel::Promise<Piece>(std::size_t max)>;
// The same with the file's bytes from `read`, which is never asked past `length` bytes in all,
// nor again once it said the file ends; its failure passes out.
Fibrel::Promise<Fibrel::Unit> send(ReadCallback read, std::int64_t length,
                                   ProgressCallback progress, TransmitCallback transmit);

// Decodes one instruction of a generic transmission into `fd`; true when it held the end token
// (bytes after it are ignored). Feed every instruction of a file once, in order. Util::Transient
// on a malformed instruction (unknown tag, a block token, a token running past the end). The bytes
// written also go to `digest` when one is given.
bool receive(int fd, const ProgressCallback& progress, TransferInstruction instruction,
             Fingerprint::Stream* digest = nullptr);

// ---- The delta transfer
// ---------------------------------------------------------------------------
namespace Rsync {

// What the sender knows of one 700-byte block of the old file.
struct BlockInfo {
  Checksum::t checksum = 0;
  std::array<unsigned char, 16> digest{};  // MD5 of the block

  friend bool operator==(const BlockInfo&, const BlockInfo&) = default;
  // The checksum as an integer, the digest as a 16-byte string. Decoding refuses a checksum
  // outside the signed 31-bit range or a digest of another length with Util::Transient.
  void marshal(Marshal::Writer& w) const;
  static BlockInfo unmarshal(Marshal::Reader& r);
};

inline constexpr std::size_t kSublistLength = 100000;
inline constexpr std::size_t kMaxBlocks = std::size_t{1} << 24;

// The blocks of an old file in file order, cut into sublists: every sublist but the first holds
// 100000 entries, the first the rest (possibly none). There is always at least one sublist.
using BlockInfos = std::vector<std::vector<BlockInfo>>;

// Whether a file of this size is worth the delta transfer: at least one whole block.
bool aboveThreshold(std::int64_t size);

// The block information of the old file at `fd`, read from its start: computeBlockInfos then
// cutIntoSublists. Runs on the receiver.
BlockInfos preprocess(int fd);
// One entry for every whole block of the file, in file order, at most 16777216.
std::vector<BlockInfo> computeBlockInfos(int fd);
BlockInfos cutIntoSublists(const std::vector<BlockInfo>& infos);

// Sends the first `length` bytes of the new file at `fd` as block tokens for the windows that
// match a block of the old file and literal tokens for the rest, then the end token; where
// several blocks match a window, the highest index is sent. Runs on the sender; reads the file
// in large pieces, never past `length`. `infos` come from the peer: a list that breaks the sublist
// rules (no sublist, a first sublist of 100000 or more, another of a size other than 100000, more
// than 16777216 blocks, a checksum out of range) fails with Util::Transient before anything is
// sent.
Fibrel::Promise<Fibrel::Unit> compress(BlockInfos infos, int fd, std::int64_t length,
                                       ProgressCallback progress, TransmitCallback transmit);

// Decodes one instruction of a delta transfer into `outFd`, copying blocks from the old file at
// `oldFd`; reports the bytes written once, and returns true when the instruction held the end
// token. Util::Transient on a malformed instruction, and on a block token that reaches past the
// end of the old file (which then changed since its block information was computed); nothing of
// that token is written unless the old file shrinks while it is being copied.
// The bytes written also go to `digest` when one is given.
bool decompress(int oldFd, int outFd, const ProgressCallback& progress,
                TransferInstruction instruction, Fingerprint::Stream* digest = nullptr);
// The token walk of decompress without the progress report: (end token seen, bytes written).
std::pair<bool, long> decompressTokens(int oldFd, int outFd, TransferInstruction instruction,
                                       Fingerprint::Stream* digest = nullptr);

}  // namespace Rsync

}  // namespace Transfer
