// Costs of the promise primitives and of coroutine hand-off.
#include <benchmark/benchmark.h>

#include "fibrel/fibrel.h"
#include "fibrel/fibrel_util.h"

using Fibrel::Promise;
using Fibrel::Unit;

namespace {

// The input is resolved before bind sees it, so no wakeup is needed; this is the counterpart to
// the pending case below.
void BM_BindResolved(benchmark::State& state) {
  for (auto _ : state) {
    auto r = Fibrel::bind(Fibrel::return_(1), [](int v) { return Fibrel::return_(v + 1); });
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_BindResolved);

void BM_BindPendingThenWakeup(benchmark::State& state) {
  for (auto _ : state) {
    auto p = Fibrel::wait<int>();
    // The bind must come before the wakeup: p is still pending here, so the callback has to wait
    // for the value 1 and then makes r 2.
    auto r = Fibrel::bind(p, [](int v) { return Fibrel::return_(v + 1); });
    Fibrel::wakeup(p, 1);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_BindPendingThenWakeup);

// co_await binds tighter than +, so an input of 1 gives 2.
Promise<int> awaitOnce(Promise<int> p) { co_return co_await std::move(p) + 1; }

void BM_CoroutineAwaitResolved(benchmark::State& state) {
  for (auto _ : state) {
    auto r = awaitOnce(Fibrel::return_(1));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CoroutineAwaitResolved);

Promise<long> awaitMany(long n) {
  long sum = 0;
  auto ready = Fibrel::return_(1);
  // One resolved promise is awaited again and again, so n = 1000 sums to 1000 with a single
  // coroutine frame.
  for (long i = 0; i < n; i++) sum += co_await ready;
  co_return sum;
}

void BM_ReadyAwaitInsideCoroutine(benchmark::State& state) {
  for (auto _ : state) {
    auto r = awaitMany(1000);
    benchmark::DoNotOptimize(r);
  }
  // Items are awaits, so this factor must equal the argument of awaitMany.
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ReadyAwaitInsideCoroutine);

void BM_CoroutineSuspendThenWakeup(benchmark::State& state) {
  for (auto _ : state) {
    auto p = Fibrel::wait<int>();
    // A copy goes in, because p is still needed for the wakeup.
    auto r = awaitOnce(p);
    Fibrel::wakeup(p, 1);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CoroutineSuspendThenWakeup);

void BM_RunLimitedAdmitted(benchmark::State& state) {
  auto l = Fibrel_util::makeLimiter(1);
  for (auto _ : state) {
    auto r = Fibrel_util::runLimited(l, 1, [] { return Fibrel::return_(Unit{}); });
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RunLimitedAdmitted);

}  // namespace
BENCHMARK_MAIN();
