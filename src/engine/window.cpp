#include "engine/window.h"

#include <algorithm>

namespace Window {

t::t(std::size_t floor, std::size_t ceiling)
    : floor_(floor),
      ceiling_(std::max(floor, ceiling)),
      size_(floor),
      largest_(floor),
      roundEnd_(0) {}

t::Ticket t::sent(double now) { return Ticket{next_++, now, delivered_}; }

void t::answered(const Ticket& ticket, std::size_t bytes, double now) {
  delivered_ += bytes;
  const double rtt = now - ticket.at;
  if (rtt <= 0) return;  // no measure: the clock did not move
  if (minRtt_ < 0 || rtt < minRtt_) minRtt_ = rtt;
  // What was answered while this instruction was out, over the time it was out: never more than
  // what was in flight, so the estimate below can at most double in one round trip.
  const double rate = static_cast<double>(delivered_ - ticket.delivered) / rtt;
  rateNow_ = std::max(rateNow_, rate);
  if (ticket.seq >= roundEnd_) {
    if (starting_) {
      if (rateNow_ >= 1.25 * startRate_) {
        startRate_ = rateNow_;
        flatRounds_ = 0;
      } else if (++flatRounds_ == 3) {
        starting_ = false;
      }
    }
    ratePrevious_ = rateNow_;
    rateNow_ = 0;
    roundEnd_ = next_;
  }
  const double product = std::max(rateNow_, ratePrevious_) * minRtt_;
  // The start's gain only once the floor is too small: a short link never leaves the floor.
  const double gain = starting_ && 2 * product > static_cast<double>(floor_) ? 4 : 2;
  const double wanted =
      std::clamp(gain * product, static_cast<double>(floor_), static_cast<double>(ceiling_));
  size_ = static_cast<std::size_t>(wanted);
  largest_ = std::max(largest_, size_);
}

}  // namespace Window
