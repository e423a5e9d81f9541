// mymap.h — immutable ordered maps as height-balanced binary search trees.
//
// MyMap::Make<Key, Order> gives the operations of maps over any key type with a total order
// (Order{}(a, b) returns negative, zero or positive); keys that compare zero are the same key
// even when their texts differ. Three operations exist for the children of an archive
// directory, whose names may be compared without regard to case: findi returns the key as
// stored, mapii may replace each key by one that compares equal, and compareOrEqual checks that a
// tree read from disk is really ordered and free of duplicates.
//
// Maps are values: every operation returns a new map sharing the untouched subtrees. The heights
// of a node's children differ by at most 2. Operations recurse only to the tree's height.
// Failures: Platform::NotFound, and Platform::InvalidArgument with the texts given below.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/failure.h"

namespace MyMap {

// Result of compareOrEqual.
enum class Status { Ok, Duplicate, Invalid };

template <class Key>
struct Check {
  Status status = Status::Ok;
  std::optional<Key> key;  // the duplicated key, for Duplicate
  bool operator==(const Check&) const = default;
};

template <class Key, class V>
struct Node;

// A tree: empty, or a node. Nodes are shared between maps and counted in place (an archive holds
// one node per entry, so a separate control block and two-word pointers would cost a third of it).
template <class Key, class V>
class Tree {
 public:
  Tree() = default;
  Tree(const Tree& o) noexcept : node_(o.node_) { retain(); }
  Tree(Tree&& o) noexcept : node_(o.node_) { o.node_ = nullptr; }
  Tree& operator=(const Tree& o) noexcept {
    Tree(o).swap(*this);
    return *this;
  }
  Tree& operator=(Tree&& o) noexcept {
    Tree(std::move(o)).swap(*this);
    return *this;
  }
  ~Tree() { release(); }
  void swap(Tree& o) noexcept { std::swap(node_, o.node_); }

  bool isEmpty() const { return node_ == nullptr; }
  // The root node, or nullptr for the empty tree.
  const Node<Key, V>* node() const { return node_; }
  int height() const;

  // A tree owning a freshly made node.
  static Tree adopt(const Node<Key, V>* n) {
    Tree t;
    t.node_ = n;
    return t;
  }

 private:
  void retain() const;
  void release() noexcept;
  const Node<Key, V>* node_ = nullptr;
};

template <class Key, class V>
struct Node {
  Node(Tree<Key, V> l, Key k, V v, Tree<Key, V> r, int h)
      : left(std::move(l)),
        right(std::move(r)),
        height(h),
        key(std::move(k)),
        value(std::move(v)) {}
  Tree<Key, V> left;
  Tree<Key, V> right;
  int height;
  mutable std::atomic<std::uint32_t> refs{1};
  Key key;
  V value;
};

template <class Key, class V>
int Tree<Key, V>::height() const {
  return node_ ? node_->height : 0;
}

template <class Key, class V>
void Tree<Key, V>::retain() const {
  if (node_) node_->refs.fetch_add(1, std::memory_order_relaxed);
}

template <class Key, class V>
void Tree<Key, V>::release() noexcept {
  if (node_ && node_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete node_;
  node_ = nullptr;
}

template <class Key, class Order>
struct Make {
  template <class V>
  using Map = Tree<Key, V>;

  static int cmp(const Key& a, const Key& b) { return Order{}(a, b); }

  template <class V>
  static Map<V> empty() {
    return Map<V>();
  }

  template <class V>
  static bool isEmpty(const Map<V>& m) {
    return m.isEmpty();
  }

  // A node over two subtrees whose heights differ by at most 2; no rebalancing, no checks.
  template <class V>
  static Map<V> create(Map<V> l, Key k, V v, Map<V> r) {
    int h = std::max(l.height(), r.height()) + 1;
    return Map<V>::adopt(
        new Node<Key, V>(std::move(l), std::move(k), std::move(v), std::move(r), h));
  }

  // A node over two subtrees, rotated when their heights differ by more than 2. Throws
  // "Map.bal" when a rotation finds an empty subtree (impossible while the invariants hold).
  template <class V>
  static Map<V> bal(const Map<V>& l, const Key& k, const V& v, const Map<V>& r) {
    int hl = l.height(), hr = r.height();
    if (hl > hr + 2) {
      const Node<Key, V>* ln = l.node();
      if (!ln) throw Platform::InvalidArgument("Map.bal");
      if (ln->left.height() >= ln->right.height())
        return create(ln->left, ln->key, ln->value, create(ln->right, k, v, r));
      const Node<Key, V>* lr = ln->right.node();
      if (!lr) throw Platform::InvalidArgument("Map.bal");
      return create(create(ln->left, ln->key, ln->value, lr->left), lr->key, lr->value,
                    create(lr->right, k, v, r));
    }
    if (hr > hl + 2) {
      const Node<Key, V>* rn = r.node();
      if (!rn) throw Platform::InvalidArgument("Map.bal");
      if (rn->right.height() >= rn->left.height())
        return create(create(l, k, v, rn->left), rn->key, rn->value, rn->right);
      const Node<Key, V>* rl = rn->left.node();
      if (!rl) throw Platform::InvalidArgument("Map.bal");
      return create(create(l, k, v, rl->left), rl->key, rl->value,
                    create(rl->right, rn->key, rn->value, rn->right));
    }
    return create(l, k, v, r);
  }

  // The map with the binding; a binding of an equal key is replaced, key and value both.
  template <class V>
  static Map<V> add(const Key& k, const V& v, const Map<V>& m) {
    const Node<Key, V>* n = m.node();
    if (!n) return create(Map<V>(), k, v, Map<V>());
    int c = cmp(k, n->key);
    if (c == 0) return create(n->left, k, v, n->right);
    if (c < 0) return bal(add(k, v, n->left), n->key, n->value, n->right);
    return bal(n->left, n->key, n->value, add(k, v, n->right));
  }

  // The value bound to k; throws Platform::NotFound.
  template <class V>
  static const V& find(const Key& k, const Map<V>& m) {
    return findi(k, m).second;
  }

  // The results refer into the map, so they may not come from a temporary one.
  template <class V>
  static const V& find(const Key& k, const Map<V>&& m) = delete;
  template <class V>
  static std::pair<const Key&, const V&> findi(const Key& k, const Map<V>&& m) = delete;

  // (stored key, value) for k; throws Platform::NotFound.
  template <class V>
  static std::pair<const Key&, const V&> findi(const Key& k, const Map<V>& m) {
    const Node<Key, V>* n = m.node();
    while (n) {
      int c = cmp(k, n->key);
      if (c == 0) return {n->key, n->value};
      n = (c < 0 ? n->left : n->right).node();
    }
    throw Platform::NotFound();
  }

  template <class V>
  static bool mem(const Key& k, const Map<V>& m) {
    const Node<Key, V>* n = m.node();
    while (n) {
      int c = cmp(k, n->key);
      if (c == 0) return true;
      n = (c < 0 ? n->left : n->right).node();
    }
    return false;
  }

  // The map without k (an equal map when k is absent).
  template <class V>
  static Map<V> remove(const Key& k, const Map<V>& m) {
    const Node<Key, V>* n = m.node();
    if (!n) return m;
    int c = cmp(k, n->key);
    if (c == 0) return merge(n->left, n->right);
    if (c < 0) return bal(remove(k, n->left), n->key, n->value, n->right);
    return bal(n->left, n->key, n->value, remove(k, n->right));
  }

  // Calls f(key, value) in increasing key order.
  template <class F, class V>
  static void iter(F&& f, const Map<V>& m) {
    const Node<Key, V>* n = m.node();
    if (!n) return;
    iter(f, n->left);
    f(n->key, n->value);
    iter(f, n->right);
  }

  // Each value replaced by f(value); f is called in decreasing key order.
  template <class F, class V>
  static auto map(F&& f, const Map<V>& m) {
    return mapi([&f](const Key&, const V& v) { return f(v); }, m);
  }

  // Each value replaced by f(key, value); f is called in decreasing key order.
  template <class F, class V>
  static auto mapi(F&& f, const Map<V>& m) {
    using W = std::decay_t<std::invoke_result_t<F&, const Key&, const V&>>;
    const Node<Key, V>* n = m.node();
    if (!n) return Map<W>();
    Map<W> r = mapi(f, n->right);
    W v = f(n->key, n->value);
    Map<W> l = mapi(f, n->left);
    return withHeight<W>(std::move(l), n->key, std::move(v), std::move(r), n->height);
  }

  // Each binding replaced by the (key, value) pair f(key, value) returns; f is called in
  // increasing key order and the tree keeps its shape. Throws "Map.mapii" when a new key does not
  // compare equal to the old one.
  template <class F, class V>
  static auto mapii(F&& f, const Map<V>& m) {
    using P = std::decay_t<std::invoke_result_t<F&, const Key&, const V&>>;
    using W = std::decay_t<typename P::second_type>;
    const Node<Key, V>* n = m.node();
    if (!n) return Map<W>();
    Map<W> l = mapii(f, n->left);
    P p = f(n->key, n->value);
    if (cmp(p.first, n->key) != 0) throw Platform::InvalidArgument("Map.mapii");
    Map<W> r = mapii(f, n->right);
    return withHeight<W>(std::move(l), std::move(p.first), std::move(p.second), std::move(r),
                         n->height);
  }

  // f(k1, v1, f(k2, v2, ... f(kn, vn, init))) over increasing keys: f is called in decreasing key
  // order.
  template <class F, class V, class Acc>
  static Acc fold(F&& f, const Map<V>& m, Acc init) {
    const Node<Key, V>* n = m.node();
    if (!n) return init;
    Acc right = fold(f, n->right, std::move(init));
    return fold(f, n->left, f(n->key, n->value, std::move(right)));
  }

  // Both maps walked in increasing key order in step: the first pair of bindings whose keys
  // differ, or whose values differ by compareValues, decides; a map that runs out first is the
  // smaller (-1 for the first, 1 for the second); 0 when both end together.
  template <class C, class V>
  static int compare(C&& compareValues, const Map<V>& m1, const Map<V>& m2) {
    Walk<V> a(m1), b(m2);
    for (;;) {
      const Node<Key, V>* x = a.next();
      const Node<Key, V>* y = b.next();
      if (!x) return y ? -1 : 0;
      if (!y) return 1;
      int c = cmp(x->key, y->key);
      if (c != 0) return c;
      c = compareValues(x->value, y->value);
      if (c != 0) return c;
    }
  }

  // The same walk: every pair of keys compares zero, equalValues holds for every pair of values
  // and both maps end together.
  template <class E, class V>
  static bool equal(E&& equalValues, const Map<V>& m1, const Map<V>& m2) {
    Walk<V> a(m1), b(m2);
    for (;;) {
      const Node<Key, V>* x = a.next();
      const Node<Key, V>* y = b.next();
      if (!x || !y) return !x && !y;
      if (cmp(x->key, y->key) != 0 || !equalValues(x->value, y->value)) return false;
    }
  }

  // Ok for a well-ordered tree; Invalid when a key lies beyond a bound set by an ancestor;
  // otherwise Duplicate of a key equal to an ancestor's.
  template <class V>
  static Check<Key> compareOrEqual(const Map<V>& m) {
    return validate(m, nullptr, nullptr);
  }

 private:
  template <class W>
  static Map<W> withHeight(Map<W> l, Key k, W v, Map<W> r, int h) {
    return Map<W>::adopt(
        new Node<Key, W>(std::move(l), std::move(k), std::move(v), std::move(r), h));
  }

  template <class V>
  static const Node<Key, V>& minBinding(const Map<V>& m) {
    const Node<Key, V>* n = m.node();
    while (n->left.node()) n = n->left.node();
    return *n;
  }

  template <class V>
  static Map<V> removeMinBinding(const Map<V>& m) {
    const Node<Key, V>* n = m.node();
    if (!n) throw Platform::InvalidArgument("Map.remove_min_elt");
    if (n->left.isEmpty()) return n->right;
    return bal(removeMinBinding(n->left), n->key, n->value, n->right);
  }

  template <class V>
  static Map<V> merge(const Map<V>& t1, const Map<V>& t2) {
    if (t1.isEmpty()) return t2;
    if (t2.isEmpty()) return t1;
    const Node<Key, V>& least = minBinding(t2);
    return bal(t1, least.key, least.value, removeMinBinding(t2));
  }

  // In-order walk with an explicit stack of pending nodes.
  template <class V>
  class Walk {
   public:
    explicit Walk(const Map<V>& m) { pushLeft(m.node()); }
    const Node<Key, V>* next() {
      if (stack_.empty()) return nullptr;
      const Node<Key, V>* n = stack_.back();
      stack_.pop_back();
      pushLeft(n->right.node());
      return n;
    }

   private:
    void pushLeft(const Node<Key, V>* n) {
      for (; n; n = n->left.node()) stack_.push_back(n);
    }
    std::vector<const Node<Key, V>*> stack_;
  };

  static Check<Key> combine(Check<Key> a, Check<Key> b) {
    if (a.status == Status::Invalid) return a;
    if (a.status == Status::Ok) return b;
    return b.status == Status::Ok ? a : b;
  }

  template <class V>
  static Check<Key> validate(const Map<V>& m, const Key* lower, const Key* upper) {
    const Node<Key, V>* n = m.node();
    if (!n) return {};
    auto against = [&](const Key* bound, int sign) -> Check<Key> {
      if (!bound) return {};
      int c = cmp(n->key, *bound);
      if (sign < 0) c = c > 0 ? -1 : (c < 0 ? 1 : 0);
      if (c == 0) return {Status::Duplicate, n->key};
      return c < 0 ? Check<Key>{} : Check<Key>{Status::Invalid, std::nullopt};
    };
    // Below the upper bound (sign 1: key - upper < 0) and above the lower one (sign -1).
    Check<Key> own = combine(against(upper, 1), against(lower, -1));
    return combine(own,
                   combine(validate(n->left, lower, &n->key), validate(n->right, &n->key, upper)));
  }
};

}  // namespace MyMap
