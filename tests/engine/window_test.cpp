#include "engine/window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <deque>

namespace {

constexpr std::size_t kInstruction = 65500;

// A sender that keeps its window full over a simulated link: every instruction waits for the
// link to be free when it has a rate, crosses it, and its reply comes back `rtt` seconds later.
// The sender needs `produce` seconds for each instruction.
struct Outcome {
  std::size_t largestInFlight = 0;
  double seconds = 0;           // until the last reply
  std::size_t roundsToTop = 0;  // round trips until the window reached its ceiling (0: never)
};

Outcome simulate(Window::t& w, double rtt, double bytesPerSecond, double produce, int count) {
  struct Out {
    Window::t::Ticket ticket;
    double back;
  };
  std::deque<Out> out;
  std::size_t inFlight = 0;
  double now = 0, linkFree = 0;
  int sent = 0;
  Outcome run;
  while (sent < count || !out.empty()) {
    // Replies are taken as they come back, also while the sender is busy.
    if (!out.empty() && out.front().back <= now) {
      w.answered(out.front().ticket, kInstruction, out.front().back);
      inFlight -= kInstruction;
      out.pop_front();
      continue;
    }
    if (sent < count && (out.empty() || inFlight < w.size())) {
      Window::t::Ticket t = w.sent(now);
      double leaves = now;
      if (bytesPerSecond > 0) {
        leaves = std::max(now, linkFree) + kInstruction / bytesPerSecond;
        linkFree = leaves;
      }
      out.push_back({t, leaves + rtt});
      inFlight += kInstruction;
      run.largestInFlight = std::max(run.largestInFlight, inFlight);
      ++sent;
      now += produce;
      continue;
    }
    now = std::max(now, out.front().back);
    w.answered(out.front().ticket, kInstruction, now);
    inFlight -= kInstruction;
    out.pop_front();
    if (run.roundsToTop == 0 && w.size() == Window::kCeiling) {
      run.roundsToTop = static_cast<std::size_t>(now / rtt);
    }
  }
  run.seconds = now;
  return run;
}

// Over a long link the window quadruples about once per round trip up to its ceiling, and the data
// in flight never passes the ceiling by more than one instruction.
TEST(Window, GrowsWithTheRoundTripUpToItsCeiling) {
  for (double rtt : {0.01, 0.05, 0.1}) {
    SCOPED_TRACE(rtt);
    Window::t w;
    Outcome r = simulate(w, rtt, 0, 20e-6, 2000);
    EXPECT_EQ(w.largest(), Window::kCeiling);
    EXPECT_GT(r.roundsToTop, 0u);
    EXPECT_LE(r.roundsToTop, 5u);  // 4 here; doubling from 512 KB to 16 MiB takes 6 or 7
    EXPECT_LE(r.largestInFlight, Window::kCeiling + kInstruction);
  }
}

// On a fast link, whichever end is the slower, twice the bandwidth-delay product stays below the
// floor, and the window stays there.
TEST(Window, StaysAtItsFloorOnAFastLink) {
  struct Case {
    double rtt, rate, produce;
  } cases[] = {
      {100e-6, 0, 100e-6},     // loopback, the sender at 650 MB/s
      {100e-6, 1e9, 5e-6},     // loopback at 1 GB/s, the sender faster
      {500e-6, 125e6, 20e-6},  // a gigabit local network
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rtt);
    Window::t w;
    simulate(w, c.rtt, c.rate, c.produce, 2000);
    EXPECT_EQ(w.largest(), Window::kFloor);
  }
}

// With a rate limit the window settles near twice the bandwidth-delay product, not at its
// ceiling, once its start (which may reach four times it) is over, and the link stays busy.
TEST(Window, FollowsARateLimitedLink) {
  const double rate = 12.5e6, rtt = 0.05;  // 100 Mbit/s, 50 ms
  const double product = rate * rtt;
  Window::t w;
  Outcome r = simulate(w, rtt, rate, 20e-6, 1000);
  EXPECT_GE(static_cast<double>(w.size()), product);
  EXPECT_LE(static_cast<double>(w.size()), 3 * product);
  EXPECT_LE(static_cast<double>(w.largest()), 5 * product);
  EXPECT_LE(r.seconds, 1.1 * (1000 * kInstruction / rate) + 10 * rtt);
}

// A floor and a ceiling given by the caller hold too; a ceiling below the floor is the floor.
TEST(Window, KeepsTheBoundsItIsGiven) {
  Window::t small(100000, 400000);
  simulate(small, 0.05, 0, 20e-6, 500);
  EXPECT_EQ(small.largest(), 400000u);
  Window::t flat(100000, 1);
  simulate(flat, 0.05, 0, 20e-6, 500);
  EXPECT_EQ(flat.largest(), 100000u);
}

}  // namespace
