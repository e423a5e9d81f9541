// pqueue.h — persistent priority queues (binomial heaps), used to order the scheduler's sleepers.
//
// A queue is an immutable value: every operation returns a new queue and leaves its arguments
// unchanged, sharing structure with them, so the scheduler keeps the current queue in a variable
// and replaces it. A queue is a list of binomial trees in strictly increasing order of rank; a tree
// of rank r holds 2^r elements, its children have the ranks r-1 down to 0, in that order, and no
// child is smaller than its parent. Adding and removing cost O(log n) time and allocations.
//
// Large queues are bound by memory latency, not by the comparisons: nodes and list cells are small,
// counted intrusively and recycled per thread (a rank lives in the list cell, so merging walks
// cells only), and the counts are not atomic. A queue and every queue built from it belong to the
// thread that made them.
//
//   auto ops = Pqueue::make<Sleeper>(compareSleepers);
//   auto q = ops.add(s, ops.empty());
//   Sleeper first = ops.findMin(q);  q = ops.removeMin(q);
#pragma once
#include <cstddef>
#include <cstdint>
#include <utility>

#include "platform/failure.h"

namespace Pqueue {

namespace detail {

// Recycles the memory of objects of type X through a free list, one list per thread. The memory
// goes back to the system when the thread ends with no object left; objects still alive then (a
// queue kept for the whole program) keep theirs. Allocating and freeing cost a few instructions,
// and a freed node is the next one handed out, still in the cache.
template <class X>
class Pool {
 public:
  static void* allocate() {
    Lists& l = lists();
    if (!l.free) grow(l);
    Slot* s = l.free;
    l.free = s->next;
    ++l.live;
    return s;
  }
  static void release(void* v) {
    Lists& l = lists();
    Slot* s = static_cast<Slot*>(v);
    s->next = l.free;
    l.free = s;
    --l.live;
  }

 private:
  union Slot {
    Slot* next;
    alignas(X) unsigned char bytes[sizeof(X)];
  };
  struct Block {
    Block* next;
    Slot slots[256];
  };
  // Trivially destructible, so that it stays usable while other objects die at exit.
  struct Lists {
    Slot* free;
    Block* blocks;
    std::size_t live;
  };
  struct Reaper {
    ~Reaper() {
      Lists& l = lists();
      if (l.live != 0) return;
      while (l.blocks) delete std::exchange(l.blocks, l.blocks->next);
      l.free = nullptr;
    }
  };
  static Lists& lists() {
    thread_local Lists l{};
    return l;
  }
  static void grow(Lists& l) {
    thread_local Reaper reaper;
    (void)reaper;
    Block* b = new Block;
    b->next = l.blocks;
    l.blocks = b;
    for (Slot& s : b->slots) {
      s.next = l.free;
      l.free = &s;
    }
  }
};

// A shared pointer to an immutable object that carries its own count (`refs`).
template <class X>
class Ref {
 public:
  Ref() = default;
  // Adopts a new object.
  explicit Ref(const X* p) : p_(p) { ++p_->refs; }
  Ref(const Ref& o) : p_(o.p_) {
    if (p_) ++p_->refs;
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() {
    if (p_ && --p_->refs == 0) delete p_;
  }
  const X* get() const { return p_; }
  const X* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  const X* p_ = nullptr;
};

}  // namespace detail

// The queue value for elements of type T; built and read only through the operations of Ops.
template <class T>
class Queue {
 public:
  Queue() = default;

 private:
  template <class, class>
  friend class Ops;
  struct Cell;
  struct Node {
    Node(T e, detail::Ref<Cell> c) : elt(std::move(e)), children(std::move(c)) {}
    static void* operator new(std::size_t) { return detail::Pool<Node>::allocate(); }
    static void operator delete(void* p) { detail::Pool<Node>::release(p); }
    mutable std::uint32_t refs = 0;
    T elt;
    detail::Ref<Cell> children;  // decreasing rank
  };
  struct Cell {
    Cell(int r, detail::Ref<Node> t, detail::Ref<Cell> n)
        : rank(r), tree(std::move(t)), next(std::move(n)) {}
    static void* operator new(std::size_t) { return detail::Pool<Cell>::allocate(); }
    static void operator delete(void* p) { detail::Pool<Cell>::release(p); }
    mutable std::uint32_t refs = 0;
    int rank;  // the rank of `tree`
    detail::Ref<Node> tree;
    detail::Ref<Cell> next;
  };
  using List = detail::Ref<Cell>;
  explicit Queue(List l) : trees_(std::move(l)) {}
  List trees_;  // increasing rank
};

// The six operations over queues of T ordered by `Compare`, a callable taking two elements and
// giving a negative, zero or positive int.
template <class T, class Compare>
class Ops {
 public:
  using Q = Queue<T>;
  explicit Ops(Compare compare) : compare_(std::move(compare)) {}

  // The empty queue.
  Q empty() const { return Q(); }
  // True for the empty queue.
  bool isEmpty(const Q& q) const { return !q.trees_; }
  // `q` with `x` added.
  Q add(T x, const Q& q) const {
    return Q(insert(0, Tree(new Node(std::move(x), List())), q.trees_));
  }
  // All elements of `a` and `b`. (Named with an underscore: `union` is a keyword.)
  Q union_(const Q& a, const Q& b) const { return Q(merge(a.trees_, b.trees_)); }
  // A least element. Among trees whose roots compare equal, the later tree's root is returned.
  // Throws Platform::NotFound on the empty queue.
  const T& findMin(const Q& q) const {
    if (!q.trees_) throw Platform::NotFound();
    return minTree(q.trees_.get())->elt;
  }
  // `q` without the element findMin returns. Throws Platform::NotFound on the empty queue.
  Q removeMin(const Q& q) const {
    if (!q.trees_) throw Platform::NotFound();
    Taken t = takeMin(q.trees_);
    List children;  // reversed into increasing rank
    for (const Cell* c = t.tree->children.get(); c; c = c->next.get())
      children = cons(c->rank, c->tree, std::move(children));
    return Q(merge(children, t.rest));
  }

 private:
  using Node = typename Q::Node;
  using Cell = typename Q::Cell;
  using List = typename Q::List;
  using Tree = detail::Ref<Node>;

  static List cons(int rank, Tree t, List l) {
    return List(new Cell(rank, std::move(t), std::move(l)));
  }
  // Two trees of equal rank into one; on equal roots the first stays the root.
  Tree link(int rank, const Tree& a, const Tree& b) const {
    if (compare_(a->elt, b->elt) <= 0) return Tree(new Node(a->elt, cons(rank, b, a->children)));
    return Tree(new Node(b->elt, cons(rank, a, b->children)));
  }
  // Carries `t` (of rank `rank`) along the list, linking while the front tree's rank is not
  // larger.
  List insert(int rank, Tree t, List l) const {
    while (l && l->rank <= rank) {
      t = link(rank, t, l->tree);
      ++rank;
      l = l->next;
    }
    return cons(rank, std::move(t), std::move(l));
  }
  // Recursion depth is bounded by the number of trees, O(log n).
  List merge(const List& a, const List& b) const {
    if (!a) return b;
    if (!b) return a;
    if (a->rank < b->rank) return cons(a->rank, a->tree, merge(a->next, b));
    if (b->rank < a->rank) return cons(b->rank, b->tree, merge(a, b->next));
    return insert(a->rank + 1, link(a->rank, a->tree, b->tree), merge(a->next, b->next));
  }
  // A tree is preferred to the best of the trees after it only when strictly smaller.
  const Node* minTree(const Cell* l) const {
    if (!l->next) return l->tree.get();
    const Node* later = minTree(l->next.get());
    return compare_(l->tree->elt, later->elt) < 0 ? l->tree.get() : later;
  }
  struct Taken {
    Tree tree;
    List rest;
  };
  Taken takeMin(const List& l) const {
    if (!l->next) return {l->tree, List()};
    Taken t = takeMin(l->next);
    if (compare_(l->tree->elt, t.tree->elt) < 0) return {l->tree, l->next};
    return {std::move(t.tree), cons(l->rank, l->tree, std::move(t.rest))};
  }

  Compare compare_;
};

// The operations for the ordering `compare`.
template <class T, class Compare>
Ops<T, Compare> make(Compare compare) {
  return Ops<T, Compare>(std::move(compare));
}

// Nothing to register; present for the initialisation order.
void init();

}  // namespace Pqueue
