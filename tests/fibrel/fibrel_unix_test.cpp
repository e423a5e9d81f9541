// The scheduler: passes, sleepers, yields, nested runs and the failures that leave run.
#include "fibrel/fibrel_unix.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "platform/posix.h"

namespace {

using Fibrel::Promise;
using Fibrel::Unit;

double seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

class FibrelUnixScheduler : public ::testing::Test {
 protected:
  void SetUp() override { Fibrel_unix::init(); }
};

// Counts passes: resumes once per pass until *stop.
Promise<Unit> ticker(int* passes, const bool* stop) {
  while (!*stop) {
    co_await Fibrel_unix::yield();
    ++*passes;
  }
  co_return Unit{};
}

// Logs "<name><i>@<pass>" each time it resumes, n times.
Promise<Unit> yielder(std::vector<std::string>* log, const int* passes, std::string name, int n) {
  for (int i = 1; i <= n; ++i) {
    co_await Fibrel_unix::yield();
    log->push_back(name + std::to_string(i) + "@" + std::to_string(*passes));
  }
  co_return Unit{};
}

TEST_F(FibrelUnixScheduler, RunOnSettledPromiseReturnsAtOnce) {
  auto sleeper = Fibrel_unix::yield();
  EXPECT_EQ(Fibrel_unix::run(Fibrel::return_(5)), 5);
  EXPECT_TRUE(sleeper.isPending());  // no pass happened
  EXPECT_THROW(Fibrel_unix::run(Fibrel::fail<int>(Util::Transient("gone"))), Util::Transient);
  EXPECT_TRUE(sleeper.isPending());
  Fibrel_unix::run(sleeper);
}

TEST_F(FibrelUnixScheduler, YieldingThreadsTakeTurnsOncePerPass) {
  int passes = 0;
  bool stop = false;
  std::vector<std::string> log;
  auto t = ticker(&passes, &stop);
  auto a = yielder(&log, &passes, "a", 3);
  auto b = yielder(&log, &passes, "b", 3);
  Fibrel_unix::run(Fibrel::bind(a, [b] { return b; }));
  stop = true;
  Fibrel_unix::run(t);
  // The ticker was created first, so it counts each pass before a and b resume in it.
  EXPECT_EQ(log, (std::vector<std::string>{"a1@1", "b1@1", "a2@2", "b2@2", "a3@3", "b3@3"}));
}

TEST_F(FibrelUnixScheduler, NonPositiveDelaysMeanTheNextPassInCreationOrder) {
  std::vector<int> order;
  auto note = [&order](int i) { return [&order, i] { order.push_back(i); }; };
  auto s1 = Fibrel_unix::sleep(0.4);  // far apart: a loaded machine must not reorder them
  auto s2 = Fibrel_unix::sleep(-5.0);
  auto s3 = Fibrel_unix::yield();
  auto s4 = Fibrel_unix::sleep(0.0);
  auto s5 = Fibrel_unix::sleep(0.2);
  int i = 0;
  for (auto* s : {&s1, &s2, &s3, &s4, &s5}) {
    ++i;
    Fibrel::bind(*s, [f = note(i)] {
      f();
      return Fibrel::return_(Unit{});
    });
  }
  Fibrel_unix::run(s2);
  EXPECT_EQ(order, (std::vector<int>{2, 3, 4}));  // all in the first pass
  Fibrel_unix::run(s1);
  EXPECT_EQ(order, (std::vector<int>{2, 3, 4, 5, 1}));
}

TEST_F(FibrelUnixScheduler, EqualDelaysResumeInCreationOrder) {
  std::vector<int> order;
  std::vector<Promise<Unit>> ps;
  for (int i = 0; i < 8; ++i) {
    ps.push_back(Fibrel::bind(Fibrel_unix::sleep(0.01), [&order, i] {
      order.push_back(i);
      return Fibrel::return_(Unit{});
    }));
  }
  Fibrel_unix::run(ps.back());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

// A yield made in the wake step is the least sleeper but too new: the step stops there, and a
// timed sleeper already due waits behind it until the next pass.
TEST_F(FibrelUnixScheduler, WakeStepStopsAtTooNewSleeper) {
  std::vector<std::string> log;
  auto y = Fibrel::bind(Fibrel_unix::yield(), [&log] {
    log.push_back("y");
    return Fibrel::bind(Fibrel_unix::yield(), [&log] {
      log.push_back("z");
      return Fibrel::return_(Unit{});
    });
  });
  auto x = Fibrel::bind(Fibrel_unix::sleep(0.001), [&log] {
    log.push_back("x");
    return Fibrel::return_(Unit{});
  });
  double until = seconds() + 0.01;
  while (seconds() < until) {
  }
  Fibrel_unix::run(x);
  EXPECT_EQ(log, (std::vector<std::string>{"y", "z", "x"}));
  EXPECT_TRUE(y.isResolved());
}

TEST_F(FibrelUnixScheduler, SleeperNeverWakesEarly) {
  for (double d : {0.001, 0.02, 0.1}) {
    double start = seconds();
    Fibrel_unix::run(Fibrel_unix::sleep(d));
    EXPECT_GE(seconds() - start, d) << d;
  }
}

// A wait that ends early (a child's output, its end signal) must not count as the whole delay.
TEST_F(FibrelUnixScheduler, WaitEndedEarlyDoesNotWakeSleeperEarly) {
  {
    double start = seconds();
    auto sleeper = Fibrel_unix::sleep(0.3);
    auto status = Fibrel_unix::system("sleep 0.05");
    double ended = 0;
    auto sleeperDone = Fibrel::bind(sleeper, [&ended] {
      ended = seconds();
      return Fibrel::return_(Unit{});
    });
    Fibrel_unix::run(status);  // normally ends the 0.3 s wait after about 0.05 s
    Fibrel_unix::run(sleeperDone);
    EXPECT_GE(ended - start, 0.3);
  }
  {
    double start = seconds();
    auto sleeper = Fibrel_unix::sleep(0.3);
    double ended = 0;
    auto sleeperDone = Fibrel::bind(sleeper, [&ended] {
      ended = seconds();
      return Fibrel::return_(Unit{});
    });
    auto in = Fibrel_unix::run(Fibrel_unix::openProcessIn("sleep 0.05; echo hi"));
    EXPECT_EQ(Fibrel_unix::run(Fibrel_unix::readLine(in)), "hi");  // normally after 0.05 s
    Fibrel_unix::run(sleeperDone);
    EXPECT_GE(ended - start, 0.3);
    Fibrel_unix::run(Fibrel_unix::close_process_in(in));
  }
}

// A loop that binds the rest of itself onto a yield: one pass per step, in constant stack (a
// frame per step would overflow the stack long before 200,000 steps).
Promise<Unit> countdown(int n, int* steps) {
  if (n == 0) return Fibrel::return_(Unit{});
  return Fibrel::bind(Fibrel_unix::yield(), [n, steps] {
    ++*steps;
    return countdown(n - 1, steps);
  });
}

Promise<Unit> yieldMany(int n, int* steps) {
  for (int i = 0; i < n; ++i) {
    co_await Fibrel_unix::yield();
    ++*steps;
  }
  co_return Unit{};
}

TEST_F(FibrelUnixScheduler, LongWaitingLoopsKeepTheStackFlat) {
  int steps = 0;
  Fibrel_unix::run(countdown(200'000, &steps));
  EXPECT_EQ(steps, 200'000);
  steps = 0;
  Fibrel_unix::run(yieldMany(200'000, &steps));
  EXPECT_EQ(steps, 200'000);
}

// A thread that interrupts the scheduler's wait with a signal of its own.
TEST_F(FibrelUnixScheduler, InterruptedWaitServesNobodyAndGoesOn) {
  struct sigaction sa {
  }, old{};
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  auto [r, w] = Fibrel_unix::run(Fibrel_unix::pipe());
  std::string buf(4, '\0');
  auto reading = Fibrel_unix::read(r, buf, 0, 4);
  double start = seconds();
  auto sleeper = Fibrel_unix::sleep(0.2);
  auto child = Fibrel_unix::system("sleep 0.05; kill -USR1 $PPID");
  Fibrel_unix::run(sleeper);
  EXPECT_GE(seconds() - start, 0.2);
  EXPECT_TRUE(reading.isPending());
  Posix::writeAll(w, "ok");
  EXPECT_EQ(Fibrel_unix::run(reading), 2);
  EXPECT_EQ(Fibrel_unix::run(child).number, 0);
  ::sigaction(SIGUSR1, &old, nullptr);
  Posix::close(r);
  Posix::close(w);
}

TEST_F(FibrelUnixScheduler, NestedRunFromInsideAContinuation) {
  auto p = Fibrel::bind(Fibrel_unix::yield(), [] {
    int inner =
        Fibrel_unix::run(Fibrel::bind(Fibrel_unix::sleep(0.01), [] { return Fibrel::return_(7); }));
    return Fibrel::return_(inner + 1);
  });
  EXPECT_EQ(Fibrel_unix::run(p), 8);
}

// Both reads are ready in one pass; the first one's continuation runs a nested run that serves
// the second. The outer pass must then skip it, not perform or settle it again.
TEST_F(FibrelUnixScheduler, NestedRunServesRequestTheOuterPassChose) {
  auto [ra, wa] = Fibrel_unix::run(Fibrel_unix::pipe());
  auto [rb, wb] = Fibrel_unix::run(Fibrel_unix::pipe());
  std::string bufA(8, '\0'), bufB(8, '\0');
  auto readB = Fibrel_unix::read(rb, bufB, 0, 8);
  auto readA = Fibrel_unix::read(ra, bufA, 0, 8);
  ASSERT_TRUE(readA.isPending());
  ASSERT_TRUE(readB.isPending());
  long innerB = -1;
  auto afterA = Fibrel::bind(readA, [readB, &innerB](long n) {
    innerB = Fibrel_unix::run(readB);
    return Fibrel::return_(n);
  });
  Posix::writeAll(wa, "aaa");
  Posix::writeAll(wb, "bb");
  EXPECT_EQ(Fibrel_unix::run(afterA), 3);
  EXPECT_EQ(innerB, 2);
  EXPECT_EQ(bufB.substr(0, 2), "bb");
  for (int fd : {ra, wa, rb, wb}) Posix::close(fd);
}

TEST_F(FibrelUnixScheduler, NothingQueuedIsAnInternalErrorNotAHang) {
  try {
    Fibrel_unix::run(Fibrel::wait<int>());
    FAIL() << "run returned";
  } catch (const Util::Fatal& e) {
    EXPECT_NE(std::string(e.what()).find("Internal error: Fibrel_unix.run"), std::string::npos);
  }
}

TEST_F(FibrelUnixScheduler, FailureOfADiscardedThreadLeavesRunAndTheRestStaysQueued) {
  auto failing = Fibrel::bind(Fibrel_unix::yield(),
                              [] { return Fibrel::fail<Unit>(Util::Transient("lost thread")); });
  Fibrel::discard(failing);
  auto later = Fibrel_unix::sleep(0.02);
  try {
    Fibrel_unix::run(later);
    FAIL() << "run returned";
  } catch (const Util::Transient& e) {
    EXPECT_STREQ(e.what(), "lost thread");
  }
  EXPECT_TRUE(later.isPending());
  Fibrel_unix::run(later);
}

// Work on a thread of its own leaves the cooperative threads running: the job waits for a value
// that only a cooperative thread hands it. Its value and its failure come back through the
// promise.
TEST_F(FibrelUnixScheduler, WorkOnAThreadOfItsOwn) {
  std::promise<int> handoff;
  std::future<int> got = handoff.get_future();
  auto doubled = Fibrel_unix::onThread([&got] { return got.get() * 2; });
  auto giver = Fibrel::bind(Fibrel_unix::yield(), [&handoff] {
    handoff.set_value(21);
    return Fibrel::return_(Unit{});
  });
  EXPECT_EQ(Fibrel_unix::run(doubled), 42);
  Fibrel_unix::run(giver);
  auto failing = Fibrel_unix::onThread([]() -> int { throw Util::Transient("on its thread"); });
  EXPECT_THROW(Fibrel_unix::run(failing), Util::Transient);
}

}  // namespace
