// The cost of the transfer hints a scan records: one insertEntry per file of a tree.
//
//   BM_InsertFresh/N/0  N files recorded into empty tables (a scan in a fresh process);
//                       "bytes_per_file" is the heap the tables hold afterwards, per file
//   BM_InsertFresh/N/1  the same, then one lookup (the first question takes in what waits)
//   BM_InsertAgain/N    the same N files recorded again with the same fingerprints (a rescan)
//   BM_Lookup/N         asking for the file of a fingerprint, N files recorded
//   Counted/...         BM_InsertFresh/100000/0 and /1 twice each (for instruction counts)
//
// Paths have the shape of the benchmark trees ("d03/d07/f0001234.dat"), fingerprints are
// distinct 16-byte digests.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "replica/fspath.h"
#include "replica/os.h"
#include "replica/path.h"
#include "replica/xferhint.h"
#include "twbase/prefs.h"
#include "twbase/util.h"

namespace {

struct Files {
  Fspath::t root = Fspath::localString2fspath("/tmp/twyned-xferhint-bench");
  std::vector<Path::t> paths;
  std::vector<Os::fullFingerprint> fps;
  explicit Files(std::int64_t n) {
    char buf[64];
    for (std::int64_t i = 0; i < n; ++i) {
      std::snprintf(buf, sizeof buf, "d%02d/d%02d/f%07d.dat", static_cast<int>(i % 10),
                    static_cast<int>(i / 10 % 10), static_cast<int>(i));
      paths.push_back(Path::fromString(buf));
      std::string digest(16, '\0');
      std::uint64_t x = static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15u + 1;
      for (int b = 0; b < 16; ++b) digest[b] = static_cast<char>(x >> (8 * (b % 8)) ^ b);
      fps.emplace_back(digest, "");
    }
  }
  void insertAll() const {
    for (std::size_t i = 0; i < paths.size(); ++i) Xferhint::insertEntry({root, paths[i]}, fps[i]);
  }
};

void initUnits() {
  static bool done = false;
  if (done) return;
  done = true;
  Util::init();
  Prefs::init();
  Path::init();
  Fspath::init();
}

std::size_t heapInUse() { return mallinfo2().uordblks; }

void BM_InsertFresh(benchmark::State& state) {
  initUnits();
  Files files(state.range(0));
  double perFile = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto fresh = std::make_unique<Prefs::ScopedRegistry>();
    Xferhint::init();  // drops the previous round's tables
    std::size_t before = heapInUse();
    state.ResumeTiming();
    files.insertAll();
    if (state.range(1)) benchmark::DoNotOptimize(Xferhint::lookup(files.fps[0]));
    state.PauseTiming();
    perFile = static_cast<double>(heapInUse() - before) / static_cast<double>(state.range(0));
    fresh.reset();
    state.ResumeTiming();
  }
  state.counters["bytes_per_file"] = perFile;
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_InsertFresh)->ArgsProduct({{1000, 100000}, {0, 1}})->Unit(benchmark::kMillisecond);

void BM_InsertAgain(benchmark::State& state) {
  initUnits();
  Files files(state.range(0));
  Prefs::ScopedRegistry fresh;
  Xferhint::init();
  files.insertAll();
  for (auto _ : state) files.insertAll();
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_InsertAgain)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_Lookup(benchmark::State& state) {
  initUnits();
  Files files(state.range(0));
  Prefs::ScopedRegistry fresh;
  Xferhint::init();
  files.insertAll();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Xferhint::lookup(files.fps[i]));
    if (++i == files.fps.size()) i = 0;
  }
}
BENCHMARK(BM_Lookup)->Arg(100000);

// Fixed counts, for counting instructions under callgrind:
//   valgrind --tool=callgrind --toggle-collect='Xferhint::insertEntry*' \
//     --toggle-collect='Xferhint::lookup*' bench_xferhint --benchmark_filter=Counted/NAME
BENCHMARK(BM_InsertFresh)->Name("Counted/InsertFresh")->Args({100000, 0})->Iterations(2);
BENCHMARK(BM_InsertFresh)->Name("Counted/InsertFreshThenLookup")->Args({100000, 1})->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
