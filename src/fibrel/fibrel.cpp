#include "fibrel/fibrel.h"

#include <random>

namespace Fibrel::detail {

thread_local ResumeContext* currentResume = nullptr;

namespace {

// Waiters of promises dropped while pending, linked through `next` and owned by this list.
// Destroying one may drop further promises with waiters (a whole abandoned chain); they join
// the list and one loop frees them all. Trivially destructible, so that promises held by static
// objects can still be dropped at exit.
thread_local Waiter* graveyard = nullptr;
thread_local bool digging = false;

}  // namespace

StateBase::~StateBase() {
  if (waiters.empty()) return;
  while (!waiters.empty()) {
    std::unique_ptr<Waiter> w = waiters.pop();
    w->next.reset(graveyard);
    graveyard = w.release();
  }
  if (digging) return;
  digging = true;
  while (graveyard != nullptr) {
    std::unique_ptr<Waiter> w(graveyard);
    graveyard = w->next.release();
    w.reset();
  }
  digging = false;
}

void runTail(Tail t) {
  while (t.waiter) {
    Tail next = t.waiter->fire(t.src);
    t = std::move(next);
  }
}

Tail runWaiters(const std::shared_ptr<StateBase>& src, WaiterList ws) {
  if (ws.single()) return Tail{src, ws.pop()};
  while (!ws.empty()) {
    std::unique_ptr<Waiter> w = ws.pop();
    runTail(w->fire(src));
  }
  return {};
}

std::size_t randomBelow(std::size_t n) {
  static std::minstd_rand gen;
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen);
}

}  // namespace Fibrel::detail
