#include "fibrel/fibrel.h"

#include <new>
#include <random>

#if defined(__SANITIZE_ADDRESS__)
#define FIBREL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FIBREL_ASAN 1
#endif
#endif
#ifdef FIBREL_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace Fibrel::detail {

namespace {

// Free blocks by size, in steps of 16 bytes up to kLargestBlock. Each list keeps at most
// kKeptPerSize blocks, so that a burst of promises leaves little memory behind.
constexpr std::size_t kStep = 16;
constexpr std::size_t kLargestBlock = 512;
constexpr std::size_t kSizes = kLargestBlock / kStep;
constexpr unsigned kKeptPerSize = 4096;

struct FreeBlock {
  FreeBlock* next;
};

// The pool frees what it keeps when its thread ends; blocks freed after that (by objects that
// outlive the thread's locals) go straight back to operator delete.
struct BlockPool {
  FreeBlock* heads[kSizes] = {};
  unsigned counts[kSizes] = {};
  ~BlockPool() {
    for (std::size_t i = 0; i < kSizes; ++i) {
      while (FreeBlock* b = heads[i]) {
#ifdef FIBREL_ASAN
        ASAN_UNPOISON_MEMORY_REGION(b, (i + 1) * kStep);
#endif
        heads[i] = b->next;
        ::operator delete(b);
      }
    }
    gone = true;
  }
  static thread_local bool gone;
};
thread_local bool BlockPool::gone = false;

BlockPool& pool() {
  thread_local BlockPool p;
  return p;
}

}  // namespace

void* allocateBlock(std::size_t n) {
  if (n == 0 || n > kLargestBlock || BlockPool::gone) return ::operator new(n);
  const std::size_t k = (n - 1) / kStep;
  BlockPool& p = pool();
  if (FreeBlock* b = p.heads[k]) {
#ifdef FIBREL_ASAN
    ASAN_UNPOISON_MEMORY_REGION(b, (k + 1) * kStep);
#endif
    p.heads[k] = b->next;
    --p.counts[k];
    return b;
  }
  return ::operator new((k + 1) * kStep);
}

void freeBlock(void* ptr, std::size_t n) noexcept {
  if (ptr == nullptr) return;
  if (n == 0 || n > kLargestBlock || BlockPool::gone) {
    ::operator delete(ptr);
    return;
  }
  const std::size_t k = (n - 1) / kStep;
  BlockPool& p = pool();
  if (p.counts[k] >= kKeptPerSize) {
    ::operator delete(ptr);
    return;
  }
  auto* b = static_cast<FreeBlock*>(ptr);
  b->next = p.heads[k];
  p.heads[k] = b;
  ++p.counts[k];
#ifdef FIBREL_ASAN
  ASAN_POISON_MEMORY_REGION(b, (k + 1) * kStep);
#endif
}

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
