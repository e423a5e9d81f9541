// window.h — how many bytes of one file transfer may be unanswered, following the link.
//
// A sender that waits for each reply before the next instruction crosses at one instruction per
// round trip; a fixed window either caps a long link (8 x 64 KB at 50 ms is 10 MB/s whatever the
// link carries) or buffers more than a short one needs. The window here starts at a floor and
// tracks the link's bandwidth-delay product: the shortest round trip seen times the fastest rate
// at which replies came back, twice over, so that it follows the link once it is full (the link,
// or the receiver). Until then, while the rate still rises by a quarter from one round trip to the
// next and twice the product is past the floor, it is four times the product, so that it can
// quadruple in each round trip: a file of tens of megabytes would otherwise spend most of its time
// growing the window. Three round trips without that rise end the start for good. On loopback the
// product stays below the floor and the window stays there.
//
// The window never leaves [floor, ceiling]. It keeps no time of its own: the caller gives the
// steady clock's seconds at each event, so that the behaviour can be driven in tests.
#pragma once
#include <cstddef>
#include <cstdint>

namespace Window {

// The defaults: what one transfer may have unanswered at first (8 instructions as the token queue
// fills them, 65500 bytes each) and at most (the budget of a whole connection, so that one large
// file alone can fill a long link).
inline constexpr std::size_t kFloor = 8 * std::size_t{65500};
inline constexpr std::size_t kCeiling = std::size_t{16} << 20;

class t {
 public:
  // What sent() hands back for answered().
  struct Ticket {
    std::uint64_t seq = 0;
    double at = 0;                // when it was sent
    std::uint64_t delivered = 0;  // bytes answered by then
  };

  explicit t(std::size_t floor = kFloor, std::size_t ceiling = kCeiling);

  // An instruction leaves now.
  Ticket sent(double now);
  // The reply of the instruction of that ticket and size came back now. Replies may come in any
  // order.
  void answered(const Ticket& ticket, std::size_t bytes, double now);

  // The bytes that may be unanswered now.
  std::size_t size() const { return size_; }
  // The largest size it has had.
  std::size_t largest() const { return largest_; }

 private:
  const std::size_t floor_, ceiling_;
  std::size_t size_;
  std::size_t largest_;
  std::uint64_t next_ = 0;       // sequence number of the next instruction
  std::uint64_t delivered_ = 0;  // bytes answered so far
  double minRtt_ = -1;           // shortest round trip seen (none yet: negative)
  // The fastest rate of replies (bytes per second) in the round trip now and in the one before:
  // a round ends when the reply to the first instruction sent after it began comes back.
  double rateNow_ = 0, ratePrevious_ = 0;
  std::uint64_t roundEnd_;
  // The start: the rate that the next round trip's must pass by a quarter, and the round trips
  // in a row that it did not.
  bool starting_ = true;
  double startRate_ = 0;
  int flatRounds_ = 0;
};

}  // namespace Window
