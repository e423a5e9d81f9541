// fibrel.h — promises: the cooperative threads of the whole program.
//
// A cooperative thread is the promise of its result. Everything runs in one operating-system
// thread: an operation that may wait returns a Promise at once, and whatever is chained onto it
// runs synchronously inside the call that settles it (wakeup, wakeup_exn or a library connecting
// step), newest chained first. Nothing here waits; the scheduler (fibrel/fibrel_unix.h) does.
//
// A Promise is a handle to shared state: copies see the same state. It settles at most once.
// Every waiter sees the value, so T must be copyable; Promise<Unit> is the promise of a thread
// that only does work. Failures carry any exception as a std::exception_ptr.
//
// Two ways to chain, freely mixed:
//   - the primitives below (bind, recover, bindOrHandle, anyOf, discard, wait/wakeup, ...), whose
//     exact timing is the contract the rest of the system relies on;
//   - C++20 coroutines: a function returning Promise<T> may co_await other promises and
//     co_return a T. It starts eagerly and runs until its first wait; awaiting a settled promise
//     does not suspend; an exception leaving its body fails its promise. Clean-ups that matter
//     (temporary files, locks) belong in Util::finalize/unwindProtect, never in destructors of
//     locals of a coroutine, because a coroutine that waits on a promise nobody can settle any
//     more is destroyed silently.
//
// Stack depth stays constant however long a chain gets: when a settled promise has exactly one
// waiter, that waiter runs as the very last action of the settling step, and such last actions
// (including the resumption of a coroutine that finishes and wakes the one awaiting it) are run
// by a loop inside the outermost settling call instead of by nested calls.
#pragma once
#include <concepts>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/failure.h"

namespace Fibrel {

// The value of a promise that only signals completion.
struct Unit {
  friend bool operator==(Unit, Unit) { return true; }
};

template <class T>
class Promise;

namespace detail {

// Blocks for the promise layer's own objects (states, waiters, coroutine frames), kept per
// thread for reuse: hundreds of them live and die in every scheduler pass, more than the
// allocator's own per-thread caches hold. Sizes beyond a few hundred bytes go to operator new.
void* allocateBlock(std::size_t n);
void freeBlock(void* p, std::size_t n) noexcept;

template <class T>
struct BlockAllocator {
  using value_type = T;
  BlockAllocator() = default;
  template <class U>
  BlockAllocator(const BlockAllocator<U>&) {}  // NOLINT: rebinding converts implicitly
  T* allocate(std::size_t n) { return static_cast<T*>(allocateBlock(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { freeBlock(p, n * sizeof(T)); }
  friend bool operator==(const BlockAllocator&, const BlockAllocator&) { return true; }
};

// Objects of the promise layer allocate their storage as blocks.
struct Pooled {
  static void* operator new(std::size_t n) { return allocateBlock(n); }
  static void operator delete(void* p, std::size_t n) noexcept { freeBlock(p, n); }
};

struct StateBase;
struct Waiter;

// A waiter that must run as the very last action of the step that produced it, with the settled
// promise it belongs to. Empty when there is nothing left to do.
struct Tail {
  std::shared_ptr<StateBase> src;
  std::unique_ptr<Waiter> waiter;
};

// One entry of a promise's waiter list; fired once, with the promise, after it settled.
struct Waiter : Pooled {
  virtual ~Waiter() = default;
  virtual Tail fire(const std::shared_ptr<StateBase>& src) = 0;
  std::unique_ptr<Waiter> next;  // the one added before it
};

// A promise's waiters, the most recently added first: adding one is one link at the head.
class WaiterList {
 public:
  WaiterList() = default;
  WaiterList(WaiterList&&) noexcept = default;
  WaiterList& operator=(WaiterList&& o) noexcept {
    clear();
    head_ = std::move(o.head_);
    return *this;
  }
  ~WaiterList() { clear(); }

  bool empty() const { return head_ == nullptr; }
  bool single() const { return head_ != nullptr && head_->next == nullptr; }
  void push(std::unique_ptr<Waiter> w) {
    w->next = std::move(head_);
    head_ = std::move(w);
  }
  // The newest waiter, unlinked. The list must not be empty.
  std::unique_ptr<Waiter> pop() {
    std::unique_ptr<Waiter> w = std::move(head_);
    head_ = std::move(w->next);
    return w;
  }
  void clear() {
    while (head_) pop();
  }

 private:
  std::unique_ptr<Waiter> head_;
};

enum class Status : unsigned char { Pending, Resolved, Failed };

struct StateBase {
  StateBase() = default;
  StateBase(const StateBase&) = delete;
  StateBase& operator=(const StateBase&) = delete;
  ~StateBase();  // frees waiters iteratively: long abandoned chains must not recurse

  Status status = Status::Pending;
  std::exception_ptr error;
  WaiterList waiters;
};

template <class T>
struct State : StateBase {
  std::optional<T> value;  // for a coroutine, set just before it settles
};

template <class T>
std::shared_ptr<State<T>> newState() {
  return std::allocate_shared<State<T>>(BlockAllocator<State<T>>{});
}

// Runs `t` and every tail it yields, in a loop.
void runTail(Tail t);

// Fires the waiters of the just-settled `src`, newest first. With exactly one waiter it is not
// run but returned, to be run as the caller's last action.
Tail runWaiters(const std::shared_ptr<StateBase>& src, WaiterList ws);

// A uniform draw in [0, n), n > 0, from the library's own generator (never seeded).
std::size_t randomBelow(std::size_t n);

// The coroutine being resumed by the innermost trampoline, and the tail it leaves when it
// finishes during that resumption.
struct ResumeContext {
  void* frame = nullptr;
  Tail tail;
};
// Defined here, constant-initialised, rather than declared `extern`: g++ 12 -O2 with
// -fsanitize=null reported the stores to it in Awaiter::Resume::fire as stores to a null pointer.
// It checks the variable's address with the flags of the add that computes it,
//     mov %fs:0x0,%rax ; add currentResume@GOTTPOFF(%rip),%rax ; je <null report>
// and the linker, relaxing the initial-exec access of a variable the program defines itself,
// rewrites that add as `lea -0x8(%rax),%rax`, which sets no flags: the je then sees those of the
// test before it (`cmpq $0x0,<TLS init function>`, zero because there is none). A variable that
// every unit defines is accessed at a fixed offset from %fs, with neither check nor relaxation.
inline thread_local ResumeContext* currentResume = nullptr;

struct Access {
  template <class T>
  static const std::shared_ptr<State<T>>& state(const Promise<T>& p) {
    return p.s_;
  }
  template <class T>
  static Promise<T> make(std::shared_ptr<State<T>> s) {
    return Promise<T>(std::move(s));
  }
};

template <class T>
struct IsPromiseT : std::false_type {};
template <class T>
struct IsPromiseT<Promise<T>> : std::true_type {};

}  // namespace detail

// True for the types Promise<T>.
template <class P>
concept IsPromise = detail::IsPromiseT<std::remove_cvref_t<P>>::value;

namespace detail {

// Calls `f` with `v`; a callback on a Promise<Unit> may also take no argument.
template <class F, class A>
decltype(auto) callWith(F& f, const A& v) {
  if constexpr (std::is_invocable_v<F&, const A&>) {
    return f(v);
  } else {
    static_assert(std::is_same_v<A, Unit> && std::is_invocable_v<F&>,
                  "callback must take the promise's value");
    return f();
  }
}

template <class F, class A>
using CallResult =
    std::remove_cvref_t<decltype(callWith(std::declval<F&>(), std::declval<const A&>()))>;

template <class F, class A>
using BoundValue = typename CallResult<F, A>::value_type;

template <class T>
struct CoroutinePromise;

}  // namespace detail

template <class T>
class Promise {
 public:
  using value_type = T;
  using promise_type = detail::CoroutinePromise<T>;

  bool isPending() const { return s_->status == detail::Status::Pending; }
  bool isResolved() const { return s_->status == detail::Status::Resolved; }
  bool isFailed() const { return s_->status == detail::Status::Failed; }
  // The value of a resolved promise; the exception of a failed one (null otherwise).
  const T& value() const { return *s_->value; }
  std::exception_ptr error() const { return s_->error; }

  // Identity: the same shared state.
  friend bool operator==(const Promise& a, const Promise& b) { return a.s_ == b.s_; }

  class Awaiter;
  Awaiter operator co_await() const& { return Awaiter(s_); }
  Awaiter operator co_await() && { return Awaiter(std::move(s_)); }

 private:
  friend struct detail::Access;
  explicit Promise(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::State<T>> s_;
};

// A new promise, resolved with `v`.
template <class T>
Promise<T> return_(T v) {
  auto s = detail::newState<T>();
  s->value.emplace(std::move(v));
  s->status = detail::Status::Resolved;
  return detail::Access::make(std::move(s));
}

// A new promise, failed with `e` (any exception object, or an exception_ptr).
template <class T>
Promise<T> fail(std::exception_ptr e) {
  auto s = detail::newState<T>();
  s->error = std::move(e);
  s->status = detail::Status::Failed;
  return detail::Access::make(std::move(s));
}
template <class T, class E>
requires(!std::is_same_v<std::remove_cvref_t<E>, std::exception_ptr>) Promise<T> fail(E&& e) {
  return fail<T>(std::make_exception_ptr(std::forward<E>(e)));
}

// A new pending promise, to be settled by its creator with wakeup or wakeup_exn.
template <class T>
Promise<T> wait() {
  return detail::Access::make(detail::newState<T>());
}

// Settles pending `p` with `v` and runs its waiters, newest first, inside this call; an exception
// a waiter raises leaves this call and the later waiters do not run. Throws
// Platform::InvalidArgument("wakeup") when `p` is already settled (it keeps its first outcome).
template <class T>
void wakeup(const Promise<T>& p, std::type_identity_t<T> v) {
  auto& s = detail::Access::state(p);
  if (s->status != detail::Status::Pending) throw Platform::InvalidArgument("wakeup");
  s->value.emplace(std::move(v));
  s->status = detail::Status::Resolved;
  detail::runTail(detail::runWaiters(s, std::move(s->waiters)));
}

// As wakeup, with a failure; Platform::InvalidArgument("wakeup_exn") when already settled.
template <class T>
void wakeup_exn(const Promise<T>& p, std::exception_ptr e) {
  auto& s = detail::Access::state(p);
  if (s->status != detail::Status::Pending) throw Platform::InvalidArgument("wakeup_exn");
  s->error = std::move(e);
  s->status = detail::Status::Failed;
  detail::runTail(detail::runWaiters(s, std::move(s->waiters)));
}
template <class T, class E>
requires(!std::is_same_v<std::remove_cvref_t<E>, std::exception_ptr>) void wakeup_exn(
    const Promise<T>& p, E&& e) {
  wakeup_exn(p, std::make_exception_ptr(std::forward<E>(e)));
}

// Looks without waiting: nothing while pending, the value when resolved; rethrows the
// exception of a failed promise.
template <class T>
std::optional<T> poll(const Promise<T>& p) {
  auto& s = detail::Access::state(p);
  switch (s->status) {
    case detail::Status::Pending:
      return std::nullopt;
    case detail::Status::Resolved:
      return *s->value;
    case detail::Status::Failed:
      break;
  }
  std::rethrow_exception(s->error);
}

// Calls `f(arg)` (or `f()`) and returns its promise unchanged; an exception `f` raises becomes
// a new failed promise instead. The one place where user exceptions become outcomes.
template <class F, class A>
auto apply(F&& f, const A& arg) -> detail::CallResult<F, A> {
  using P = detail::CallResult<F, A>;
  try {
    return detail::callWith(f, arg);
  } catch (...) {
    return fail<typename P::value_type>(std::current_exception());
  }
}
template <class F>
auto apply(F&& f) -> std::remove_cvref_t<std::invoke_result_t<F&>> {
  using P = std::remove_cvref_t<std::invoke_result_t<F&>>;
  try {
    return f();
  } catch (...) {
    return fail<typename P::value_type>(std::current_exception());
  }
}

namespace detail {

template <class T>
Tail connectStep(const std::shared_ptr<State<T>>& target, State<T>& source);

template <class T>
struct ConnectWaiter final : Waiter {
  explicit ConnectWaiter(std::shared_ptr<State<T>> t) : target(std::move(t)) {}
  Tail fire(const std::shared_ptr<StateBase>& src) override {
    return connectStep(target, static_cast<State<T>&>(*src));
  }
  std::shared_ptr<State<T>> target;
};

// Makes pending `target` take the outcome of `source`, now or when `source` settles.
template <class T>
Tail connectStep(const std::shared_ptr<State<T>>& target, State<T>& source) {
  if (target->status != Status::Pending) throw Platform::InvalidArgument("connect");
  if (source.status == Status::Pending) {
    source.waiters.push(std::make_unique<ConnectWaiter<T>>(target));
    return {};
  }
  if (source.status == Status::Resolved) {
    target->value = source.value;
  } else {
    target->error = source.error;
  }
  target->status = source.status;
  return runWaiters(target, std::move(target->waiters));
}

template <class A, class F>
struct BindWaiter final : Waiter {
  using B = BoundValue<F, A>;
  BindWaiter(std::shared_ptr<State<B>> r, F f) : r(std::move(r)), f(std::move(f)) {}
  Tail fire(const std::shared_ptr<StateBase>& src) override {
    auto& s = static_cast<State<A>&>(*src);
    Promise<B> q = s.status == Status::Resolved ? Fibrel::apply(f, *s.value) : fail<B>(s.error);
    return connectStep(r, *Access::state(q));
  }
  std::shared_ptr<State<B>> r;
  F f;
};

template <class A, class H>
struct RecoverWaiter final : Waiter {
  RecoverWaiter(std::shared_ptr<State<A>> r, H h) : r(std::move(r)), h(std::move(h)) {}
  Tail fire(const std::shared_ptr<StateBase>& src) override {
    auto& s = static_cast<State<A>&>(*src);
    if (s.status == Status::Resolved) return connectStep(r, s);
    Promise<A> q = Fibrel::apply(h, s.error);
    return connectStep(r, *Access::state(q));
  }
  std::shared_ptr<State<A>> r;
  H h;
};

template <class A, class F, class G>
struct BindOrHandleWaiter final : Waiter {
  using B = BoundValue<F, A>;
  BindOrHandleWaiter(std::shared_ptr<State<B>> r, F f, G g)
      : r(std::move(r)), f(std::move(f)), g(std::move(g)) {}
  Tail fire(const std::shared_ptr<StateBase>& src) override {
    auto& s = static_cast<State<A>&>(*src);
    Promise<B> q =
        s.status == Status::Resolved ? Fibrel::apply(f, *s.value) : Fibrel::apply(g, s.error);
    return connectStep(r, *Access::state(q));
  }
  std::shared_ptr<State<B>> r;
  F f;
  G g;
};

template <class A>
struct AnyWaiter final : Waiter {
  explicit AnyWaiter(std::shared_ptr<State<A>> r) : r(std::move(r)) {}
  Tail fire(const std::shared_ptr<StateBase>& src) override {
    if (r->status != Status::Pending) return {};
    auto& s = static_cast<State<A>&>(*src);
    if (s.status == Status::Resolved) {
      r->value = s.value;
    } else {
      r->error = s.error;
    }
    r->status = s.status;
    return runWaiters(r, std::move(r->waiters));
  }
  std::shared_ptr<State<A>> r;
};

struct DiscardWaiter final : Waiter {
  Tail fire(const std::shared_ptr<StateBase>& src) override {
    if (src->status == Status::Failed) std::rethrow_exception(src->error);
    return {};
  }
};

}  // namespace detail

// Makes pending `target` take the outcome of `source`: now if `source` is settled (running
// target's waiters), else when it settles. Throws Platform::InvalidArgument("connect") when
// `target` is not pending at that moment.
template <class T>
void connect(const Promise<T>& target, const Promise<T>& source) {
  detail::runTail(
      detail::connectStep(detail::Access::state(target), *detail::Access::state(source)));
}

// Sequencing. Resolved `p`: returns f(value) at once, and an exception of `f` leaves bind.
// Failed `p`: a new promise failed with the same exception; `f` is never called. Pending `p`:
// a new pending promise that takes the outcome of f(value) once `p` resolves (an exception of
// `f` then fails it), or p's failure.
template <class A, class F>
auto bind(const Promise<A>& p, F f) -> Promise<detail::BoundValue<F, A>> {
  using B = detail::BoundValue<F, A>;
  auto& s = detail::Access::state(p);
  switch (s->status) {
    case detail::Status::Resolved:
      return detail::callWith(f, *s->value);
    case detail::Status::Failed:
      return fail<B>(s->error);
    case detail::Status::Pending:
      break;
  }
  auto r = detail::newState<B>();
  s->waiters.push(std::make_unique<detail::BindWaiter<A, F>>(r, std::move(f)));
  return detail::Access::make(std::move(r));
}

// Infix bind: `p >> f` is bind(p, f).
template <class A, class F>
auto operator>>(const Promise<A>& p, F f) -> Promise<detail::BoundValue<F, A>> {
  return bind(p, std::move(f));
}

// The outcome of `p`, with a failure handed to `h` (exception_ptr to Promise<A>). Resolved `p`
// is returned itself; failed `p` gives h(e) at once (an exception of `h` leaves the call);
// pending `p` gives a new promise settled when `p` settles (`h` then protected).
template <class A, class H>
Promise<A> recover(const Promise<A>& p, H h) {
  auto& s = detail::Access::state(p);
  switch (s->status) {
    case detail::Status::Resolved:
      return p;
    case detail::Status::Failed:
      return h(s->error);
    case detail::Status::Pending:
      break;
  }
  auto r = detail::newState<A>();
  s->waiters.push(std::make_unique<detail::RecoverWaiter<A, H>>(r, std::move(h)));
  return detail::Access::make(std::move(r));
}
// Body form: recover(apply(body), h), so an exception the body raises reaches `h`.
template <class Body, class H>
requires(!IsPromise<Body> && std::is_invocable_v<Body&>) auto recover(Body body, H h) {
  return recover(Fibrel::apply(body), std::move(h));
}

// One of two callbacks, chosen by the outcome of `p`: f(value) at once when resolved (an
// exception of `f` leaves the call), apply(g, e) when failed (`g` is always protected), and
// either of them, protected, when `p` settles later.
template <class A, class F, class G>
auto bindOrHandle(const Promise<A>& p, F f, G g) -> Promise<detail::BoundValue<F, A>> {
  using B = detail::BoundValue<F, A>;
  auto& s = detail::Access::state(p);
  switch (s->status) {
    case detail::Status::Resolved:
      return detail::callWith(f, *s->value);
    case detail::Status::Failed:
      return Fibrel::apply(g, s->error);
    case detail::Status::Pending:
      break;
  }
  auto r = detail::newState<B>();
  s->waiters.push(
      std::make_unique<detail::BindOrHandleWaiter<A, F, G>>(r, std::move(f), std::move(g)));
  return detail::Access::make(std::move(r));
}
// Body form: bindOrHandle(apply(body), f, g).
template <class Body, class F, class G>
requires(!IsPromise<Body> && std::is_invocable_v<Body&>) auto bindOrHandle(Body body, F f, G g) {
  return bindOrHandle(Fibrel::apply(body), std::move(f), std::move(g));
}

// The first outcome among `ps`: one of the already settled ones, drawn at random (the chosen
// promise itself), else a new promise settled by the first of them to settle. An empty list
// gives a promise that never settles.
template <class A>
Promise<A> anyOf(const std::vector<Promise<A>>& ps) {
  std::size_t settled = 0;
  for (const auto& p : ps) settled += p.isPending() ? 0 : 1;
  if (settled > 0) {
    std::size_t k = detail::randomBelow(settled);
    for (const auto& p : ps) {
      if (p.isPending()) continue;
      if (k-- == 0) return p;
    }
  }
  auto r = detail::newState<A>();
  for (const auto& p : ps) {
    detail::Access::state(p)->waiters.push(std::make_unique<detail::AnyWaiter<A>>(r));
  }
  return detail::Access::make(std::move(r));
}

// Drops a result but never a failure: a failed `p` rethrows now; a pending one rethrows its
// failure later from inside the call that settles it.
template <class A>
void discard(const Promise<A>& p) {
  auto& s = detail::Access::state(p);
  switch (s->status) {
    case detail::Status::Resolved:
      return;
    case detail::Status::Failed:
      std::rethrow_exception(s->error);
    case detail::Status::Pending:
      s->waiters.push(std::make_unique<detail::DiscardWaiter>());
      return;
  }
}

// ---- Coroutine support -------------------------------------------------------------------------

template <class T>
class Promise<T>::Awaiter {
 public:
  explicit Awaiter(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}
  bool await_ready() const noexcept { return s_->status != detail::Status::Pending; }
  void await_suspend(std::coroutine_handle<> h);
  T await_resume() {
    if (s_->status == detail::Status::Failed) std::rethrow_exception(s_->error);
    if (s_.use_count() == 1) return std::move(*s_->value);  // nobody else can look at it
    return *s_->value;
  }

 private:
  struct Resume;
  std::shared_ptr<detail::State<T>> s_;
};

// Resumes a suspended coroutine once the awaited promise settles. While the coroutine waits the
// promise is held only by whoever will settle it; if it goes away unsettled, the waiting
// coroutine is destroyed with it.
template <class T>
struct Promise<T>::Awaiter::Resume final : detail::Waiter {
  Resume(std::coroutine_handle<> h, Awaiter* a) : h(h), a(a) {}
  ~Resume() override {
    if (h) h.destroy();
  }
  detail::Tail fire(const std::shared_ptr<detail::StateBase>& src) override {
    a->s_ = std::static_pointer_cast<detail::State<T>>(src);
    detail::ResumeContext ctx;
    ctx.frame = h.address();
    struct Restore {
      detail::ResumeContext* outer = detail::currentResume;
      ~Restore() { detail::currentResume = outer; }
    } restore;
    detail::currentResume = &ctx;
    std::exchange(h, nullptr).resume();
    return std::move(ctx.tail);
  }
  std::coroutine_handle<> h;
  Awaiter* a;
};

template <class T>
void Promise<T>::Awaiter::await_suspend(std::coroutine_handle<> h) {
  auto s = std::move(s_);
  s->waiters.push(std::make_unique<Resume>(h, this));
}

namespace detail {

template <class T>
struct FinalAwaiter {
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<CoroutinePromise<T>> h) noexcept {
    std::shared_ptr<State<T>> s = std::move(h.promise().state);
    void* frame = h.address();
    h.destroy();
    s->status = s->error ? Status::Failed : Status::Resolved;
    if (currentResume != nullptr && currentResume->frame == frame) {
      // Finishing inside a resumption: let the trampoline that resumed us run the waiters.
      if (s->waiters.single()) {
        currentResume->tail = Tail{s, s->waiters.pop()};
      } else if (!s->waiters.empty()) {
        currentResume->tail = Tail{s, std::make_unique<RunAll>(std::move(s->waiters))};
      }
      return;
    }
    // First run, finished before anyone could chain onto it: no waiters.
    runTail(runWaiters(s, std::move(s->waiters)));
  }
  void await_resume() const noexcept {}

  struct RunAll final : Waiter {
    explicit RunAll(WaiterList ws) : ws(std::move(ws)) {}
    Tail fire(const std::shared_ptr<StateBase>& src) override {
      return runWaiters(src, std::move(ws));
    }
    WaiterList ws;
  };
};

template <class T>
struct CoroutinePromise {
  std::shared_ptr<State<T>> state = newState<T>();

  static void* operator new(std::size_t n) { return allocateBlock(n); }
  static void operator delete(void* p, std::size_t n) noexcept { freeBlock(p, n); }

  Promise<T> get_return_object() { return Access::make(state); }
  std::suspend_never initial_suspend() noexcept { return {}; }
  FinalAwaiter<T> final_suspend() noexcept { return {}; }
  void return_value(T v) { state->value.emplace(std::move(v)); }
  void unhandled_exception() noexcept { state->error = std::current_exception(); }
};

}  // namespace detail

}  // namespace Fibrel
