/*
 * Chains unit promises and bounds running work by weight. Admission either charges the weight at
 * once or queues a pending promise with it; a later leave charges that queued weight itself before
 * waking the promise, so a woken caller must not enter again.
 */
#include "fibrel/fibrel_util.h"

#include <algorithm>

namespace Fibrel_util {

using Fibrel::Promise;
using Fibrel::Unit;

Promise<Unit> join(const std::vector<Promise<Unit>>& ps) {
  // The chain t0 >> (t1 >> (... >> unit)), built from the end so that a long list does not
  // recurse.
  Promise<Unit> u = Fibrel::return_(Unit{});
  for (auto it = ps.rbegin(); it != ps.rend(); ++it) {
    // Captured by value: each step needs the tail built so far, not the later u.
    u = Fibrel::bind(*it, [u] { return u; });
  }
  return u;
}

Limiter makeLimiter(int capacity) {
  auto s = std::make_shared<Limiter::State>();
  s->capacity = std::max(capacity, 1);
  return Limiter(std::move(s));
}

void resizeLimiter(const Limiter& l, int capacity) { l.s_->capacity = std::max(capacity, 1); }

bool enterLimiter(const Limiter& l, int weight) {
  auto& s = *l.s_;
  // Tests only for room left, so the sum may overshoot: capacity 4, in use 3, weight 3 gives 6.
  if (s.inUse >= s.capacity) return false;
  s.inUse += weight;
  return true;
}

Promise<Unit> queueOnLimiter(const Limiter& l, int weight) {
  auto p = Fibrel::wait<Unit>();
  l.s_->queue.emplace_back(p, weight);
  return p;
}

Promise<Unit> admit(const Limiter& l, int weight) {
  if (enterLimiter(l, weight)) return Fibrel::return_(Unit{});
  return queueOnLimiter(l, weight);
}

void leaveLimiter(const Limiter& l, int weight) {
  auto& s = *l.s_;
  if (s.inUse > s.capacity || s.queue.empty()) {
    s.inUse -= weight;
    return;
  }
  auto [p, w2] = std::move(s.queue.front());
  s.queue.pop_front();
  s.inUse = s.inUse - weight + w2;
  s.admitted.push_back(std::move(p));
  // A leave made from inside wakeup stops here; the outer loop picks up its promise.
  if (s.admitting) return;
  s.admitting = true;
  std::exception_ptr first;
  while (!s.admitted.empty()) {
    auto next = std::move(s.admitted.front());
    s.admitted.pop_front();
    try {
      Fibrel::wakeup(next, Unit{});
    } catch (...) {
      // Keeps waking the others, and lets admitting be reset, before the first failure is
      // rethrown.
      if (!first) first = std::current_exception();
    }
  }
  s.admitting = false;
  if (first) std::rethrow_exception(first);
}

}  // namespace Fibrel_util
