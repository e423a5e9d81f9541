// The cost of one remote call: both ends of a connection in this process, over a socket pair,
// with many calls in flight as the engine keeps them. The CPU per round trip (both ends together)
// is the figure to watch; count instructions (perf stat -e instructions, callgrind) for steady
// numbers on a loaded machine.
//
//   BM_RoundTrips/<in flight>   small requests (a root and a path) answered with Unit
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "fibrel/fibrel.h"
#include "fibrel/fibrel_unix.h"
#include "replica/clroot.h"
#include "replica/os.h"
#include "replica/remote.h"
#include "replica/terminal.h"
#include "twbase/trace.h"
#include "twbase/util.h"

namespace {

using Fibrel::Promise;
using Fibrel::Unit;

using Arg = std::pair<std::string, std::string>;

Remote::ServerCmd<Arg, Unit> touchCmd;

struct Ends {
  Remote::connection client, server;
  int fds[2] = {-1, -1};
};

Ends& ends() {
  static Ends e = [] {
    Util::init();
    Trace::init();
    Fibrel_unix::init();
    std::string dir = "/tmp/twyned-remote-bench-" + std::to_string(::getpid());
    ::setenv("TWYNED", dir.c_str(), 1);
    Os::init();
    Terminal::init();
    Clroot::init();
    Remote::init();
    touchCmd = Remote::registerServerCmd<Arg, Unit>(
        "benchTouch", [](Remote::connection, Arg) { return Fibrel::return_(Unit{}); });
    Ends r;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, r.fds) != 0) std::abort();
    r.client = Remote::makeConnection(r.fds[0], r.fds[0]);
    r.server = Remote::makeConnection(r.fds[1], r.fds[1]);
    Remote::disableFlowControl(r.client);
    Remote::disableFlowControl(r.server);
    Fibrel::discard(Remote::receiveLoop(r.client));
    Fibrel::discard(Remote::receiveLoop(r.server));
    return r;
  }();
  return e;
}

Promise<Unit> caller(Remote::connection c, int calls) {
  Arg a{"/home/user/replica", "dir/subdir/file-000123.txt"};
  for (int i = 0; i < calls; ++i) co_await touchCmd(c, a);
  co_return Unit{};
}

constexpr int kCalls = 20000;

template <class Start>
void runAll(benchmark::State& state, Start start) {
  const auto inFlight = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<Promise<Unit>> ps;
    ps.reserve(static_cast<std::size_t>(inFlight));
    for (int i = 0; i < inFlight; ++i) ps.push_back(start(kCalls / inFlight));
    for (const auto& p : ps) Fibrel_unix::run(p);
  }
  state.SetItemsProcessed(state.iterations() * (kCalls / inFlight) * inFlight);
}

void BM_RoundTrips(benchmark::State& state) {
  Remote::connection c = ends().client;
  runAll(state, [&](int n) { return caller(c, n); });
}
BENCHMARK(BM_RoundTrips)->Arg(1)->Arg(300)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
