// The scheduler under many cooperative threads: the cost of a pass must grow with the work done
// in it, not with the square of the number of threads.
#include <benchmark/benchmark.h>

#include <vector>

#include "fibrel/fibrel_unix.h"
#include "fibrel/pqueue.h"

namespace {

using Fibrel::Promise;
using Fibrel::Unit;

Promise<Unit> yielder(int yields) {
  for (int i = 0; i < yields; ++i) co_await Fibrel_unix::yield();
  co_return Unit{};
}

// range(0) threads that each yield range(1) times, run to the end.
void BM_RunYieldingThreads(benchmark::State& state) {
  Fibrel_unix::init();
  const auto threads = static_cast<int>(state.range(0));
  const auto yields = static_cast<int>(state.range(1));
  for (auto _ : state) {
    std::vector<Promise<Unit>> ps;
    ps.reserve(static_cast<std::size_t>(threads));
    for (int i = 0; i < threads; ++i) ps.push_back(yielder(yields));
    for (const auto& p : ps) Fibrel_unix::run(p);
  }
  state.SetItemsProcessed(state.iterations() * threads * yields);
}
BENCHMARK(BM_RunYieldingThreads)
    ->Args({1000, 100})
    ->Args({10000, 100})
    ->Args({40000, 100})
    ->Unit(benchmark::kMillisecond);

// Timed sleepers with distinct wake-up times all due at once: the timer queue's own cost.
void BM_RunTimedSleepers(benchmark::State& state) {
  Fibrel_unix::init();
  const auto threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<Promise<Unit>> ps;
    ps.reserve(static_cast<std::size_t>(threads));
    for (int i = 0; i < threads; ++i) ps.push_back(Fibrel_unix::sleep(1e-9 * (threads - i)));
    for (const auto& p : ps) Fibrel_unix::run(p);
  }
  state.SetItemsProcessed(state.iterations() * threads);
}
BENCHMARK(BM_RunTimedSleepers)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

int compareInts(const int& a, const int& b) { return a < b ? -1 : a > b ? 1 : 0; }

// Adding n elements to the persistent queue and removing them all.
void BM_PqueueAddRemove(benchmark::State& state) {
  auto ops = Pqueue::make<int>(compareInts);
  const auto n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto q = ops.empty();
    for (int i = 0; i < n; ++i) q = ops.add((i * 7919) % n, q);
    while (!ops.isEmpty(q)) q = ops.removeMin(q);
    benchmark::DoNotOptimize(q);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_PqueueAddRemove)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// A queue held at n elements while each step adds one element and removes the least: the
// scheduler's own pattern with n timed sleepers.
void BM_PqueueHold(benchmark::State& state) {
  auto ops = Pqueue::make<int>(compareInts);
  const auto n = static_cast<int>(state.range(0));
  auto q = ops.empty();
  int next = 0;
  for (; next < n; ++next) q = ops.add((next * 7919) % n, q);
  for (auto _ : state) {
    q = ops.add(ops.findMin(q) + (next++ * 7919) % n, ops.removeMin(q));
    benchmark::DoNotOptimize(q);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PqueueHold)->Arg(1000)->Arg(10000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
