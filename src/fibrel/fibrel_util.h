// fibrel_util.h — cooperative threads over lists, and limiters that bound how many run at once.
//
// The combinators start one thread per element (all before they return, except mapHeadFirst) and
// collect the outcomes in list order: they report the first failure in list order (once every
// element before it has resolved) and cancel nothing. A limiter admits callers while the weights in
// use are below its capacity and queues the others first in, first out; a leaving caller admits at
// most one queued caller, whose body starts inside the leaving step.
#pragma once
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "fibrel/fibrel.h"

namespace Fibrel_util {

namespace detail {

template <class F, class X>
using ElementResult = std::remove_cvref_t<std::invoke_result_t<F&, const X&>>;

// Collects the values of `ts` into `out` in list order, calling `notice(i + 1)` once the value of
// element i is in; the first failure in list order ends it. Loops over the ones already resolved
// and binds onto the first pending one. A handle is dropped once collected, so that an abandoned
// collection holds no cycle.
template <class B, class Notice>
Fibrel::Promise<Fibrel::Unit> collect(
    std::shared_ptr<std::vector<std::optional<Fibrel::Promise<B>>>> ts,
    std::shared_ptr<std::vector<B>> out, std::size_t i, Notice notice) {
  for (; i < ts->size(); i++) {
    Fibrel::Promise<B> t = std::move(*(*ts)[i]);
    (*ts)[i].reset();
    if (t.isFailed()) return Fibrel::fail<Fibrel::Unit>(t.error());
    if (t.isPending()) {
      return Fibrel::bind(t, [ts, out, i, notice](const B& v) mutable {
        out->push_back(v);
        notice(i + 1);
        return collect(ts, out, i + 1, notice);
      });
    }
    out->push_back(t.value());
    notice(i + 1);
  }
  return Fibrel::return_(Fibrel::Unit{});
}

template <class X, class F, class Notice>
auto mapWith(F& f, const std::vector<X>& xs, Notice notice)
    -> Fibrel::Promise<std::vector<typename ElementResult<F, X>::value_type>> {
  using B = typename ElementResult<F, X>::value_type;
  auto ts = std::make_shared<std::vector<std::optional<Fibrel::Promise<B>>>>();
  ts->reserve(xs.size());
  for (const X& x : xs) ts->emplace_back(f(x));
  auto out = std::make_shared<std::vector<B>>();
  out->reserve(xs.size());
  return Fibrel::bind(collect<B>(ts, out, 0, std::move(notice)),
                      [out] { return Fibrel::return_(std::move(*out)); });
}

}  // namespace detail

// Resolved once every promise of `ps` is resolved; failed with the failure of the first failing
// one in list order, once all before it have resolved.
Fibrel::Promise<Fibrel::Unit> join(const std::vector<Fibrel::Promise<Fibrel::Unit>>& ps);

// Settles once both have settled, whatever either does (unlike join, which fails at the first
// failure): the first one's value, else the first one's failure, else the second one's.
template <class A, class B>
Fibrel::Promise<A> bothSettled(Fibrel::Promise<A> first, Fibrel::Promise<B> second) {
  std::exception_ptr failure;
  std::optional<A> value;
  try {
    value.emplace(co_await std::move(first));
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    co_await std::move(second);
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*value);
}

// Calls `f` on every element, in list order, before returning (an exception `f` raises leaves
// iter at once and the later elements are not started); the result is the join of their
// promises.
template <class X, class F>
Fibrel::Promise<Fibrel::Unit> iter(F f, const std::vector<X>& xs) {
  std::vector<Fibrel::Promise<Fibrel::Unit>> ts;
  ts.reserve(xs.size());
  for (const X& x : xs) ts.push_back(f(x));
  return join(ts);
}

// As iter; on success the values in list order, whatever order the threads finished in.
template <class X, class F>
auto map(F f, const std::vector<X>& xs) {
  return detail::mapWith(f, xs, [](std::size_t) {});
}

// As map, calling `notice` on each element exactly when collecting reaches it: on the first one
// before anything starts, on element i+1 once element i's value is in. After a failure no
// further notice is called.
template <class X, class F, class N>
auto mapNotifying(F f, N notice, const std::vector<X>& xs) {
  if (!xs.empty()) notice(xs.front());
  auto copy = std::make_shared<std::vector<X>>(xs);
  return detail::mapWith(f, xs, [copy, notice](std::size_t i) mutable {
    if (i < copy->size()) notice((*copy)[i]);
  });
}

// The first element alone; once it resolved, map over the rest. A failing first element leaves
// the rest unstarted.
template <class X, class F>
auto mapHeadFirst(F f, const std::vector<X>& xs)
    -> Fibrel::Promise<std::vector<typename detail::ElementResult<F, X>::value_type>> {
  using B = typename detail::ElementResult<F, X>::value_type;
  if (xs.empty()) return Fibrel::return_(std::vector<B>{});
  auto rest = std::make_shared<std::vector<X>>(xs.begin() + 1, xs.end());
  return Fibrel::bind(f(xs.front()), [f, rest](const B& v) mutable {
    return Fibrel::bind(map(f, *rest), [v](const std::vector<B>& l) {
      std::vector<B> all;
      all.reserve(l.size() + 1);
      all.push_back(v);
      all.insert(all.end(), l.begin(), l.end());
      return Fibrel::return_(std::move(all));
    });
  });
}

// A bound on the total weight of the callers running at once. A handle: copies share the
// limiter. A capacity below 1 counts as 1, so a limiter can never admit nobody.
class Limiter {
 public:
  int capacity() const { return s_->capacity; }
  int inUse() const { return s_->inUse; }
  std::size_t queued() const { return s_->queue.size(); }

 private:
  struct State {
    int capacity = 1;
    int inUse = 0;
    std::deque<std::pair<Fibrel::Promise<Fibrel::Unit>, int>> queue;
    // Callers admitted by a leave nested inside another leave of this limiter; the outer one
    // starts them, so a long queue of bodies that finish at once does not nest on the stack.
    std::deque<Fibrel::Promise<Fibrel::Unit>> admitted;
    bool admitting = false;
  };
  explicit Limiter(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;

  friend Limiter makeLimiter(int capacity);
  friend void resizeLimiter(const Limiter& l, int capacity);
  friend void leaveLimiter(const Limiter& l, int weight);
  friend bool enterLimiter(const Limiter& l, int weight);
  friend Fibrel::Promise<Fibrel::Unit> queueOnLimiter(const Limiter& l, int weight);
};

// A new limiter with nothing in use and nobody queued.
Limiter makeLimiter(int capacity);

// Replaces the capacity; admits nobody by itself.
void resizeLimiter(const Limiter& l, int capacity);

// Gives a finished caller's weight back, admitting the first queued caller when the weights in
// use were not above the capacity; the admitted caller's body starts inside this call (inside the
// outermost such call when leaves nest, so that the stack stays flat).
void leaveLimiter(const Limiter& l, int weight);

// Internal steps of runLimited: admission when anything is left (adds the weight), and queueing.
bool enterLimiter(const Limiter& l, int weight);
Fibrel::Promise<Fibrel::Unit> queueOnLimiter(const Limiter& l, int weight);

// Settles once `weight` (positive, not above the capacity) is admitted; the caller then holds it
// and gives it back through runAdmitted or leaveLimiter. Lets a producer wait for room before it
// builds the next caller, so that a long queue of waiting callers never forms.
Fibrel::Promise<Fibrel::Unit> admit(const Limiter& l, int weight);

// Runs `body` (no argument, returns a Fibrel::Promise<A>) with `weight` already admitted; the
// weight is given back exactly once, when body's promise settles or when body raises. The body's
// failure passes through unchanged.
template <class Body>
auto runAdmitted(const Limiter& l, int weight, Body body)
    -> std::remove_cvref_t<std::invoke_result_t<Body&>> {
  using P = std::remove_cvref_t<std::invoke_result_t<Body&>>;
  using A = typename P::value_type;
  return Fibrel::recover(
      [&]() {
        return Fibrel::bind(body(), [l, weight](const A& v) {
          leaveLimiter(l, weight);
          return Fibrel::return_(v);
        });
      },
      [l, weight](std::exception_ptr e) {
        leaveLimiter(l, weight);
        return Fibrel::fail<A>(std::move(e));
      });
}

// Runs `body` once admitted with `weight` (positive, not above the capacity), as runAdmitted.
template <class Body>
auto runLimited(const Limiter& l, int weight, Body body)
    -> std::remove_cvref_t<std::invoke_result_t<Body&>> {
  using P = std::remove_cvref_t<std::invoke_result_t<Body&>>;
  auto run = [l, weight, body]() mutable -> P { return runAdmitted(l, weight, body); };
  if (enterLimiter(l, weight)) return run();
  return Fibrel::bind(queueOnLimiter(l, weight), std::move(run));
}

}  // namespace Fibrel_util
