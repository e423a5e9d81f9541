/*
 * Pins down how promises settle and in what order their callbacks run. Most cases take a pending
 * promise from wait, attach callbacks or coroutines to it, then settle it with wakeup or
 * wakeup_exn and look at the state and the log straight afterwards. That works without a scheduler
 * because callbacks run inside the settling call. A recurring theme is where an exception goes:
 * callbacks run on an already settled source may throw to their caller, while callbacks that ran
 * later turn the exception into a failed result. The local helpers turn either outcome into a
 * message that can be compared.
 */
#include "fibrel/fibrel.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "fibrel/failure_fixture.h"
#include "twbase/thrown_fixture.h"

using Fibrel::Promise;
using Fibrel::Unit;

namespace {

using FibrelTest::boom;
using FibrelTest::Boom;
using FibrelTest::failure;

// The message of what `f` throws, or "" when it returns.
template <class F>
std::string thrown(F f) {
  // Catching by std::exception lets one helper serve both Boom and the library's own exceptions,
  // whose message is the name of the refused call, such as "wakeup" or "connect".
  return TestFs::thrownMessage<std::exception>(f);
}

}  // namespace

TEST(FibrelSettle, ReturnFailWaitStates) {
  EXPECT_EQ(Fibrel::return_(7).value(), 7);
  EXPECT_EQ(failure(Fibrel::fail<int>(Boom("x"))), "x");
  auto p = Fibrel::wait<int>();
  EXPECT_TRUE(p.isPending());
  // poll does not wait: it gives an empty optional while the promise is pending and the value once
  // it is resolved.
  EXPECT_EQ(Fibrel::poll(p), std::nullopt);
  Fibrel::wakeup(p, 4);
  EXPECT_EQ(Fibrel::poll(p), 4);
}

// The message names the call that was refused, not the state of the promise. The rule is the same
// whether the first outcome was a value or an exception.
TEST(FibrelSettle, SecondSettleRaisesAndFirstOutcomeStays) {
  auto p = Fibrel::wait<int>();
  Fibrel::wakeup(p, 1);
  EXPECT_EQ(thrown([&] { Fibrel::wakeup(p, 2); }), "wakeup");
  EXPECT_EQ(thrown([&] { Fibrel::wakeup_exn(p, boom("late")); }), "wakeup_exn");
  EXPECT_THROW(Fibrel::wakeup(p, 2), Platform::InvalidArgument);
  EXPECT_EQ(p.value(), 1);

  auto q = Fibrel::wait<int>();
  Fibrel::wakeup_exn(q, boom("first"));
  EXPECT_EQ(thrown([&] { Fibrel::wakeup(q, 2); }), "wakeup");
  EXPECT_EQ(failure(q), "first");
}

TEST(FibrelSettle, PollOfFailedRaises) {
  EXPECT_EQ(thrown([] { Fibrel::poll(Fibrel::fail<int>(Boom("bad"))); }), "bad");
}

// On a resolved source the callback has run by the time bind returns, so its exception passes
// through bind to the caller and no promise carries it. DeferredCallbackExceptionFailsResult shows
// the opposite case.
TEST(FibrelBind, ResolvedRunsAtOnceUnprotected) {
  int got = 0;
  auto r = Fibrel::bind(Fibrel::return_(3), [&](int v) {
    got = v;
    return Fibrel::return_(v + 1);
  });
  EXPECT_EQ(got, 3);
  EXPECT_EQ(r.value(), 4);
  EXPECT_EQ(thrown([] {
              Fibrel::bind(Fibrel::return_(1), [](int) -> Promise<int> { throw Boom("raised"); });
            }),
            "raised");
}

TEST(FibrelBind, FailedGivesNewFailedPromiseWithoutCalling) {
  auto p = Fibrel::fail<int>(Boom("e"));
  bool called = false;
  auto r = Fibrel::bind(p, [&](int) {
    called = true;
    return Fibrel::return_(0);
  });
  EXPECT_FALSE(called);
  // Comparing promises tests identity: the result is a separate promise, yet it holds the very
  // same exception object as the source.
  EXPECT_FALSE(r == p);
  EXPECT_EQ(r.error(), p.error());
}

// Waiters behave like a stack: the callback attached last runs first. Code that depends on order
// must therefore register in reverse.
TEST(FibrelBind, PendingWaitersRunNewestFirstInsideWakeup) {
  auto p = Fibrel::wait<int>();
  std::vector<std::string> log;
  auto a = Fibrel::bind(p, [&](int v) {
    log.push_back("first " + std::to_string(v));
    return Fibrel::return_(v);
  });
  auto b = p >> [&](int v) {
    log.push_back("second " + std::to_string(v));
    return Fibrel::return_(std::to_string(v));
  };
  EXPECT_TRUE(a.isPending());
  Fibrel::wakeup(p, 5);
  EXPECT_EQ(log, (std::vector<std::string>{"second 5", "first 5"}));
  EXPECT_EQ(a.value(), 5);
  EXPECT_EQ(b.value(), "5");
}

TEST(FibrelBind, DeferredCallbackExceptionFailsResult) {
  auto p = Fibrel::wait<Unit>();
  // This callback runs inside wakeup, long after bind has returned, so its exception becomes the
  // failure of r and wakeup itself returns normally.
  auto r = Fibrel::bind(p, []() -> Promise<int> { throw Boom("later"); });
  Fibrel::wakeup(p, Unit{});
  EXPECT_EQ(failure(r), "later");

  auto q = Fibrel::wait<int>();
  auto s = Fibrel::bind(q, [](int v) { return Fibrel::return_(v); });
  Fibrel::wakeup_exn(q, boom("source"));
  EXPECT_EQ(failure(s), "source");
}

TEST(FibrelBind, ResultTakesOutcomeOfPendingContinuation) {
  auto p = Fibrel::wait<int>();
  auto inner = Fibrel::wait<std::string>();
  // Settling p only starts the callback; r then follows the promise the callback gave back and
  // stays pending until that one settles.
  auto r = Fibrel::bind(p, [&](int) { return inner; });
  Fibrel::wakeup(p, 1);
  EXPECT_TRUE(r.isPending());
  Fibrel::wakeup(inner, std::string("done"));
  EXPECT_EQ(r.value(), "done");
}

TEST(FibrelConnect, SettlingALibraryPromiseMakesTheSourceRaiseConnect) {
  auto p = Fibrel::wait<int>();
  bool ran = false;
  auto r = Fibrel::bind(p, [&](int v) {
    ran = true;
    return Fibrel::return_(v);
  });
  // r belongs to bind, but is settled by hand here. When p settles, the callback still runs, its
  // result 1 finds r already holding 9, and the refusal leaves through wakeup(p). p had taken its
  // value before its waiters ran, so it stays resolved with 1.
  Fibrel::wakeup(r, 9);
  EXPECT_EQ(thrown([&] { Fibrel::wakeup(p, 1); }), "connect");
  EXPECT_TRUE(ran);
  EXPECT_EQ(r.value(), 9);
  EXPECT_EQ(p.value(), 1);

  // A settled target is refused at once, even though the source has a value ready.
  auto target = Fibrel::return_(0);
  EXPECT_EQ(thrown([&] { Fibrel::connect(target, Fibrel::return_(1)); }), "connect");
}

TEST(FibrelConnect, TargetTakesSourceOutcomeNowOrLater) {
  auto t = Fibrel::wait<int>();
  auto s = Fibrel::wait<int>();
  Fibrel::connect(t, s);
  EXPECT_TRUE(t.isPending());
  Fibrel::wakeup_exn(s, boom("via"));
  EXPECT_EQ(failure(t), "via");
}

TEST(FibrelWaiters, RaisingWaiterStopsLaterOnesAndPromiseKeepsState) {
  auto p = Fibrel::wait<int>();
  auto older = Fibrel::bind(p, [](int v) { return Fibrel::return_(v); });
  Fibrel::discard(p);  // newest: runs first, raises
  EXPECT_EQ(thrown([&] { Fibrel::wakeup_exn(p, boom("lost?")); }), "lost?");
  EXPECT_TRUE(p.isFailed());
  EXPECT_TRUE(older.isPending());  // its waiter never ran
}

TEST(FibrelRecover, Forms) {
  auto ok = Fibrel::return_(1);
  bool handled = false;
  auto handler = [&](std::exception_ptr) {
    handled = true;
    return Fibrel::return_(-1);
  };
  // Nothing to handle means no new promise: a resolved source comes back as itself, unlike bind on
  // a failed one.
  EXPECT_TRUE(Fibrel::recover(ok, handler) == ok);

  auto p = Fibrel::wait<int>();
  auto r = Fibrel::recover(p, handler);
  Fibrel::wakeup(p, 8);
  EXPECT_EQ(r.value(), 8);
  // The flag is shared by all the forms, so this check has to come before the failed source below
  // sets it.
  EXPECT_FALSE(handled);

  auto f = Fibrel::recover(Fibrel::fail<int>(Boom("x")), handler);
  EXPECT_TRUE(handled);
  EXPECT_EQ(f.value(), -1);

  // A body that raises before returning a promise reaches the handler at once.
  std::string seen;
  auto b = Fibrel::recover([]() -> Promise<int> { throw Boom("body"); },
                           [&](std::exception_ptr e) {
                             seen = thrown([&] { std::rethrow_exception(e); });
                             return Fibrel::return_(2);
                           });
  EXPECT_EQ(seen, "body");
  EXPECT_EQ(b.value(), 2);
}

// The handler follows the rule of bind callbacks: run inside recover, it throws to the caller; run
// later inside wakeup_exn, it fails the result.
TEST(FibrelRecover, HandlerExceptionLeavesOnlyWhenSourceAlreadyFailed) {
  auto raising = [](std::exception_ptr) -> Promise<int> { throw Boom("handler"); };
  EXPECT_EQ(thrown([&] { Fibrel::recover(Fibrel::fail<int>(Boom("x")), raising); }), "handler");
  auto p = Fibrel::wait<int>();
  auto r = Fibrel::recover(p, raising);
  Fibrel::wakeup_exn(p, boom("x"));
  EXPECT_EQ(failure(r), "handler");
}

// Unlike the handler of recover, this failure callback never throws to the caller: even on an
// already failed source, its exception becomes the failure of the result.
TEST(FibrelBindOrHandle, FailureCallbackAlwaysProtected) {
  auto onValue = [](int v) { return Fibrel::return_(v * 2); };
  auto raising = [](std::exception_ptr) -> Promise<int> { throw Boom("g"); };
  EXPECT_EQ(failure(Fibrel::bindOrHandle(Fibrel::fail<int>(Boom("x")), onValue, raising)), "g");
  auto p = Fibrel::wait<int>();
  auto r = Fibrel::bindOrHandle(p, onValue, raising);
  Fibrel::wakeup_exn(p, boom("x"));
  EXPECT_EQ(failure(r), "g");

  auto q = Fibrel::wait<int>();
  auto s = Fibrel::bindOrHandle(q, onValue, raising);
  Fibrel::wakeup(q, 21);
  EXPECT_EQ(s.value(), 42);
}

TEST(FibrelBindOrHandle, ValueCallbackUnprotectedOnResolvedSource) {
  auto raisingF = [](int) -> Promise<int> { throw Boom("f"); };
  auto g = [](std::exception_ptr) { return Fibrel::return_(0); };
  EXPECT_EQ(thrown([&] { Fibrel::bindOrHandle(Fibrel::return_(1), raisingF, g); }), "f");
  auto p = Fibrel::wait<int>();
  auto r = Fibrel::bindOrHandle(p, raisingF, g);
  Fibrel::wakeup(p, 1);
  // The failure callback sees failures of the source only. Had it also been given the exception of
  // the value callback, r would have resolved to 0.
  EXPECT_EQ(failure(r), "f");
  // Body form: the body's own exception goes to the failure callback.
  auto b = Fibrel::bindOrHandle([]() -> Promise<int> { throw Boom("body"); }, raisingF,
                                [](std::exception_ptr) { return Fibrel::return_(5); });
  EXPECT_EQ(b.value(), 5);
}

TEST(FibrelAnyOf, SettledOnesAreChosenAtRandom) {
  auto failed = Fibrel::fail<int>(Boom("f"));
  auto ok = Fibrel::return_(1);
  std::vector<Promise<int>> ps{Fibrel::wait<int>(), failed, ok};
  int failedSeen = 0, okSeen = 0;
  for (int i = 0; i < 200; i++) {
    auto r = Fibrel::anyOf(ps);
    if (r == failed) failedSeen++;
    if (r == ok) okSeen++;
  }
  // anyOf returned one of the settled promises itself each time; a sum of 200 shows that the
  // pending one was never picked. With an even choice, 200 draws would miss one of the two with
  // probability 2^-199, so the checks below do not flicker.
  EXPECT_EQ(failedSeen + okSeen, 200);
  EXPECT_GT(failedSeen, 0);
  EXPECT_GT(okSeen, 0);
}

TEST(FibrelAnyOf, FirstToSettleDecides) {
  auto a = Fibrel::wait<int>();
  auto b = Fibrel::wait<int>();
  auto r = Fibrel::anyOf(std::vector<Promise<int>>{a, b});
  int seen = 0;
  auto after = Fibrel::bind(r, [&](int v) {
    seen = v;
    return Fibrel::return_(v);
  });
  Fibrel::wakeup(b, 2);
  // The loser's later failure neither changes r nor leaves through this call.
  Fibrel::wakeup_exn(a, boom("late"));
  EXPECT_EQ(r.value(), 2);
  EXPECT_EQ(seen, 2);
  // With nothing to choose from, the result is pending rather than an error.
  EXPECT_TRUE(Fibrel::anyOf(std::vector<Promise<int>>{}).isPending());
}

// A discarded promise has no one to look at it, so its failure is thrown: by discard itself if it
// has already failed, otherwise out of the call that settles it.
TEST(FibrelDiscard, FailureIsNeverLost) {
  Fibrel::discard(Fibrel::return_(1));
  EXPECT_EQ(thrown([] { Fibrel::discard(Fibrel::fail<int>(Boom("now"))); }), "now");
  auto p = Fibrel::wait<int>();
  Fibrel::discard(p);
  EXPECT_EQ(thrown([&] { Fibrel::wakeup_exn(p, boom("later")); }), "later");
  auto q = Fibrel::wait<int>();
  Fibrel::discard(q);
  Fibrel::wakeup(q, 1);  // nothing to report
}

// apply protects the call even though it runs at once, which bind on a resolved source does not.
TEST(FibrelApply, ExceptionBecomesFailedPromise) {
  EXPECT_EQ(Fibrel::apply([](int v) { return Fibrel::return_(v + 1); }, 1).value(), 2);
  EXPECT_EQ(failure(Fibrel::apply([](int) -> Promise<int> { throw Boom("a"); }, 1)), "a");
}

// ---- Coroutines -------------------------------------------------------------------------------

namespace {

// The promise is taken by value so that the coroutine keeps its own handle while suspended; a
// reference to a temporary would dangle. The log is only pointed to and must outlive the
// coroutine.
Promise<int> addOne(Promise<int> p, std::vector<std::string>* log) {
  log->push_back("start");
  int v = co_await std::move(p);
  log->push_back("resumed");
  co_return v + 1;
}

Promise<int> throwsAfter(Promise<int> p) {
  int v = co_await std::move(p);
  if (v > 0) throw Boom("positive");
  co_return v;
}

Promise<std::string> catches(Promise<int> p) {
  try {
    // Awaiting a failed promise rethrows its exception at this point, so an ordinary try block
    // handles it, with or without a suspension before.
    co_await p;
  } catch (const Boom& e) {
    co_return std::string("caught ") + e.what();
  }
  co_return std::string("none");
}

}  // namespace

TEST(FibrelCoroutine, StartsEagerlyAndResumesInsideWakeup) {
  std::vector<std::string> log;
  auto p = Fibrel::wait<int>();
  auto r = addOne(p, &log);
  EXPECT_EQ(log, std::vector<std::string>{"start"});
  EXPECT_TRUE(r.isPending());
  Fibrel::wakeup(p, 1);
  EXPECT_EQ(log, (std::vector<std::string>{"start", "resumed"}));
  EXPECT_EQ(r.value(), 2);
}

TEST(FibrelCoroutine, SettledAwaitDoesNotSuspend) {
  std::vector<std::string> log;
  auto r = addOne(Fibrel::return_(1), &log);
  EXPECT_EQ(log, (std::vector<std::string>{"start", "resumed"}));
  EXPECT_EQ(r.value(), 2);
}

TEST(FibrelCoroutine, ExceptionsFailThePromiseAndAwaitRethrows) {
  // No suspension happens here, yet the exception still ends up in the promise and not with the
  // caller, unlike a throwing bind callback on a resolved source.
  EXPECT_EQ(failure(throwsAfter(Fibrel::return_(1))), "positive");
  auto p = Fibrel::wait<int>();
  auto r = throwsAfter(p);
  Fibrel::wakeup(p, 3);
  EXPECT_EQ(failure(r), "positive");
  EXPECT_EQ(catches(Fibrel::fail<int>(Boom("x"))).value(), "caught x");
  auto q = Fibrel::wait<int>();
  auto c = catches(q);
  Fibrel::wakeup_exn(q, boom("y"));
  EXPECT_EQ(c.value(), "caught y");
}

TEST(FibrelCoroutine, MixesWithPrimitives) {
  auto p = Fibrel::wait<int>();
  std::vector<std::string> log;
  // The coroutine turns 4 into 5 and the callback makes it 50.
  auto chained = Fibrel::bind(addOne(p, &log), [](int v) { return Fibrel::return_(v * 10); });
  auto two = Fibrel::wait<Unit>();
  auto both = Fibrel::bindOrHandle(
      two, [] { return Fibrel::return_(Unit{}); },
      [](std::exception_ptr e) { return Fibrel::fail<Unit>(e); });
  Fibrel::wakeup(p, 4);
  Fibrel::wakeup(two, Unit{});
  EXPECT_EQ(chained.value(), 50);
  EXPECT_TRUE(both.isResolved());
}

TEST(FibrelCoroutine, AbandonedWaitIsFreed) {
  // A coroutine waiting on a promise that nobody can settle any more goes away with it (the
  // sanitizer build reports a leak otherwise).
  std::vector<std::string> log;
  // The awaited promise is a temporary, so the test keeps no handle with which it could be
  // settled.
  auto r = addOne(Fibrel::wait<int>(), &log);
  EXPECT_TRUE(r.isPending());
}

namespace {

Promise<int> wakesOther(Promise<int> mine, Promise<int> other, std::vector<std::string>* log) {
  int v = co_await std::move(mine);
  log->push_back("a resumed");
  Fibrel::wakeup(other, v + 1);  // resumes b inside this call; b finishes there
  log->push_back("a goes on");
  co_return v;
}

Promise<int> awaits(Promise<int> p, std::vector<std::string>* log, std::string name) {
  int v = co_await std::move(p);
  log->push_back(name + " got " + std::to_string(v));
  co_return v;
}

}  // namespace

TEST(FibrelCoroutine, FinishingCoroutineRunsItsWaitersInsideTheSettlingCall) {
  std::vector<std::string> log;
  auto pa = Fibrel::wait<int>();
  auto pb = Fibrel::wait<int>();
  auto b = awaits(pb, &log, "b");
  auto a = wakesOther(pa, pb, &log);
  auto first = Fibrel::bind(a, [&](int v) {
    log.push_back("first waiter " + std::to_string(v));
    return Fibrel::return_(v);
  });
  auto second = Fibrel::bind(a, [&](int v) {
    log.push_back("second waiter " + std::to_string(v));
    return Fibrel::return_(v);
  });
  auto onB = awaits(b, &log, "on b");
  // Resumes a with 1, which settles pb with 2. b finishes there and runs its own waiter, all
  // nested before a logs again. Only when a returns do its two waiters run, newest first.
  Fibrel::wakeup(pa, 1);
  EXPECT_EQ(log, (std::vector<std::string>{"a resumed", "b got 2", "on b got 2", "a goes on",
                                           "second waiter 1", "first waiter 1"}));
  EXPECT_TRUE(first.isResolved() && second.isResolved() && onB.isResolved());
}

TEST(FibrelCoroutine, FailureOfAnUnwatchedCoroutineReachesTheSettler) {
  auto p = Fibrel::wait<int>();
  auto r = throwsAfter(p);
  // Leaves a waiter on r that throws. wakeup(p, 1) resumes the coroutine, its Boom fails r, and
  // that waiter passes the exception on to whoever called wakeup, while r keeps its failure.
  Fibrel::discard(r);
  EXPECT_EQ(thrown([&] { Fibrel::wakeup(p, 1); }), "positive");
  EXPECT_EQ(failure(r), "positive");
}
