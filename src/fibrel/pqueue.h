// pqueue.h — persistent priority queues (binomial heaps), used to order the scheduler's sleepers.
//
// A queue is an immutable value: every operation returns a new queue and leaves its arguments
// unchanged, sharing structure with them, so the scheduler keeps the current queue in a variable
// and replaces it. A queue is a list of binomial trees in strictly increasing order of rank; a tree
// of rank r holds 2^r elements, its children have the ranks r-1 down to 0, in that order, and no
// child is smaller than its parent. Adding and removing cost O(log n) time and allocations.
//
//   auto ops = Pqueue::make<Sleeper>(compareSleepers);
//   auto q = ops.add(s, ops.empty());
//   Sleeper first = ops.findMin(q);  q = ops.removeMin(q);
#pragma once
#include <memory>
#include <utility>

#include "platform/failure.h"

namespace Pqueue {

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
    T elt;
    int rank;
    std::shared_ptr<const Cell> children;  // decreasing rank
  };
  struct Cell {
    std::shared_ptr<const Node> tree;
    std::shared_ptr<const Cell> next;
  };
  using List = std::shared_ptr<const Cell>;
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
  bool isEmpty(const Q& q) const { return q.trees_ == nullptr; }
  // `q` with `x` added.
  Q add(T x, const Q& q) const {
    auto leaf = std::make_shared<const Node>(Node{std::move(x), 0, nullptr});
    return Q(insert(std::move(leaf), q.trees_));
  }
  // All elements of `a` and `b`. (Named with an underscore: `union` is a keyword.)
  Q union_(const Q& a, const Q& b) const { return Q(merge(a.trees_, b.trees_)); }
  // A least element. Among trees whose roots compare equal, the later tree's root is returned.
  // Throws Platform::NotFound on the empty queue.
  const T& findMin(const Q& q) const {
    if (!q.trees_) throw Platform::NotFound();
    return minTree(q.trees_)->elt;
  }
  // `q` without the element findMin returns. Throws Platform::NotFound on the empty queue.
  Q removeMin(const Q& q) const {
    if (!q.trees_) throw Platform::NotFound();
    auto [tree, rest] = takeMin(q.trees_);
    List children;  // reversed into increasing rank
    for (const Cell* c = tree->children.get(); c; c = c->next.get())
      children = cons(c->tree, children);
    return Q(merge(children, rest));
  }

 private:
  using Node = typename Q::Node;
  using Cell = typename Q::Cell;
  using List = typename Q::List;
  using Tree = std::shared_ptr<const Node>;

  static List cons(Tree t, List l) {
    return std::make_shared<const Cell>(Cell{std::move(t), std::move(l)});
  }
  // Two trees of equal rank into one; on equal roots the first stays the root.
  Tree link(const Tree& a, const Tree& b) const {
    if (compare_(a->elt, b->elt) <= 0)
      return std::make_shared<const Node>(Node{a->elt, a->rank + 1, cons(b, a->children)});
    return std::make_shared<const Node>(Node{b->elt, b->rank + 1, cons(a, b->children)});
  }
  // Carries `t` along the list, linking while the front tree's rank is not larger.
  List insert(Tree t, List l) const {
    while (l && l->tree->rank <= t->rank) {
      t = link(t, l->tree);
      l = l->next;
    }
    return cons(std::move(t), std::move(l));
  }
  // Recursion depth is bounded by the number of trees, O(log n).
  List merge(const List& a, const List& b) const {
    if (!a) return b;
    if (!b) return a;
    if (a->tree->rank < b->tree->rank) return cons(a->tree, merge(a->next, b));
    if (b->tree->rank < a->tree->rank) return cons(b->tree, merge(a, b->next));
    return insert(link(a->tree, b->tree), merge(a->next, b->next));
  }
  // A tree is preferred to the best of the trees after it only when strictly smaller.
  const Node* minTree(const List& l) const {
    if (!l->next) return l->tree.get();
    const Node* later = minTree(l->next);
    return compare_(l->tree->elt, later->elt) < 0 ? l->tree.get() : later;
  }
  std::pair<Tree, List> takeMin(const List& l) const {
    if (!l->next) return {l->tree, nullptr};
    auto [t, rest] = takeMin(l->next);
    if (compare_(l->tree->elt, t->elt) < 0) return {l->tree, l->next};
    return {std::move(t), cons(l->tree, std::move(rest))};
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
