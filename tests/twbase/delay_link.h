// A slow link between two descriptors, for tests: every byte leaves `delay` seconds after it
// arrived, as over a long network path.
#pragma once
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <utility>

namespace DelayLink {

// Copies `in` to `out`, each piece read leaving `delay` seconds later, until `in` ends or `stop`
// is set; then ends `out`'s writing side.
inline void hold(int in, int out, double delay, const std::atomic<bool>& stop) {
  using Clock = std::chrono::steady_clock;
  std::deque<std::pair<Clock::time_point, std::string>> held;
  const auto lag =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(delay));
  bool ended = false;
  while (!stop) {
    auto now = Clock::now();
    while (!held.empty() && held.front().first <= now) {
      const std::string& piece = held.front().second;
      for (std::size_t done = 0; done < piece.size();) {
        ssize_t n = ::send(out, piece.data() + done, piece.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
      }
      held.pop_front();
    }
    if (ended && held.empty()) break;
    int wait = 20;
    if (!held.empty()) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(held.front().first - now).count();
      wait = static_cast<int>(std::clamp<long long>(ms, 0, 20));
    }
    pollfd p{in, POLLIN, 0};
    if (ended || ::poll(&p, 1, wait) <= 0) {
      if (ended) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
      continue;
    }
    char buf[1 << 16];
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n <= 0) {
      ended = true;
      continue;
    }
    held.emplace_back(Clock::now() + lag, std::string(buf, static_cast<std::size_t>(n)));
  }
  ::shutdown(out, SHUT_WR);
}

}  // namespace DelayLink
