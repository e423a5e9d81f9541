// tree.h — trees whose edges carry labels and whose nodes may carry values, with an incremental
// builder.
//
// Reconciliation walks two replicas' update items and records its items on the way: it enters a
// child, adds a value, leaves, and gets the finished tree at the end (or a finished slice of it
// while it goes on). Builders are immutable values: every operation returns a new builder and
// leaves its argument valid, so a caller may keep an older one and continue from it. The
// children of an open node are kept in a shared list, newest first, so that entering and leaving
// cost the same however many siblings came before.
//
// Every walk recurses once per level of the tree and loops over the children of a node: a
// directory of 100,000 entries does not deepen the stack, and neither does dropping a builder or
// a tree with that many children. Labels are never compared.
#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/failure.h"

namespace Tree {

template <class L, class V>
struct t;

// Children in the order in which they were added, and the node's own value.
template <class L, class V>
struct Node {
  std::vector<std::pair<L, t<L, V>>> children;
  std::optional<V> value;
  friend bool operator==(const Node&, const Node&) = default;
};

// A node with a value and no children.
template <class L, class V>
struct Leaf {
  V value;
  friend bool operator==(const Leaf&, const Leaf&) = default;
};

template <class L, class V>
struct t : std::variant<Node<L, V>, Leaf<L, V>> {
  using Base = std::variant<Node<L, V>, Leaf<L, V>>;
  using Base::Base;
  t() = default;
  const Base& base() const { return *this; }
  friend bool operator==(const t& a, const t& b) { return a.base() == b.base(); }
};

namespace detail {

// A shared list, newest element first, released without recursing once per element.
template <class T>
class SharedList {
 public:
  SharedList() = default;
  SharedList(const SharedList&) = default;
  SharedList(SharedList&&) noexcept = default;
  SharedList& operator=(const SharedList& o) {
    SharedList copy(o);
    std::swap(head_, copy.head_);
    return *this;
  }
  SharedList& operator=(SharedList&& o) noexcept {
    SharedList moved(std::move(o));
    std::swap(head_, moved.head_);
    return *this;
  }
  ~SharedList() {
    std::shared_ptr<Cell> p = std::move(head_);
    while (p && p.use_count() == 1) {
      std::shared_ptr<Cell> next = std::move(p->tail);
      p = std::move(next);
    }
  }

  bool empty() const { return !head_; }
  SharedList push(T x) const {
    SharedList l;
    l.head_ = std::make_shared<Cell>(Cell{std::move(x), head_});
    return l;
  }
  // The elements, oldest first.
  std::vector<T> oldestFirst() const {
    std::vector<T> out;
    for (const Cell* c = head_.get(); c; c = c->tail.get()) out.push_back(c->head);
    return std::vector<T>(std::make_move_iterator(out.rbegin()),
                          std::make_move_iterator(out.rend()));
  }

 private:
  struct Cell {
    T head;
    std::shared_ptr<Cell> tail;
  };
  std::shared_ptr<Cell> head_;
};

}  // namespace detail

template <class L, class V>
struct builder {
  // The enclosing builder as it was when the current node was entered, and the node's label;
  // none at the top.
  std::shared_ptr<const std::pair<builder, L>> parent;
  std::optional<V> value;
  // The finished children of the current node, newest first.
  detail::SharedList<std::pair<L, t<L, V>>> children;
};

// At the top, with no value and no children.
template <class L, class V>
inline const builder<L, V> emptyBuilder{};

// A builder for a new node under `label` below b's node.
template <class L, class V>
builder<L, V> enter(const builder<L, V>& b, std::type_identity_t<L> label) {
  builder<L, V> n;
  n.parent = std::make_shared<const std::pair<builder<L, V>, L>>(b, std::move(label));
  return n;
}

// b with its value set (an earlier value is replaced).
template <class L, class V>
builder<L, V> add(const builder<L, V>& b, std::type_identity_t<V> value) {
  builder<L, V> n = b;
  n.value = std::move(value);
  return n;
}

namespace detail {
// The node of a builder: Leaf for a value alone, Node when it has children, none when empty.
template <class L, class V>
std::optional<t<L, V>> close(const builder<L, V>& b) {
  if (b.children.empty()) {
    if (!b.value) return std::nullopt;
    return t<L, V>(Leaf<L, V>{*b.value});
  }
  return t<L, V>(Node<L, V>{b.children.oldestFirst(), b.value});
}
}  // namespace detail

// The parent builder with the current node put in front of its children; an empty node is
// dropped. At the top: Platform::InvalidArgument "Tree.leave".
template <class L, class V>
builder<L, V> leave(const builder<L, V>& b) {
  if (!b.parent) throw Platform::InvalidArgument("Tree.leave");
  const auto& [up, label] = *b.parent;
  auto node = detail::close(b);
  if (!node) return up;
  builder<L, V> n = up;
  n.children = up.children.push({label, std::move(*node)});
  return n;
}

// The tree of a builder at the top: Leaf for a value alone, otherwise Node (also when empty).
// Below the top: Platform::InvalidArgument "Tree.finish".
template <class L, class V>
t<L, V> finish(const builder<L, V>& b) {
  if (b.parent) throw Platform::InvalidArgument("Tree.finish");
  if (auto node = detail::close(b)) return std::move(*node);
  return t<L, V>(Node<L, V>{});
}

// The tree built so far (every open node left, then finished) and a fresh builder with the same
// chain of open labels but no values and no children; slicing the fresh one later gives the next
// part, without overlap.
template <class L, class V>
std::pair<t<L, V>, builder<L, V>> slice(const builder<L, V>& b) {
  std::vector<L> labels;  // innermost first
  builder<L, V> cur = b;
  while (cur.parent) {
    labels.push_back(cur.parent->second);
    cur = leave(cur);
  }
  builder<L, V> fresh;
  for (auto it = labels.rbegin(); it != labels.rend(); ++it) fresh = enter(fresh, *it);
  return {finish(cur), std::move(fresh)};
}

// A Node with no children and no value.
template <class L, class V>
bool isEmpty(const t<L, V>& tree) {
  const auto* n = std::get_if<Node<L, V>>(&tree.base());
  return n && n->children.empty() && !n->value;
}

// The same shape with every label and value mapped.
template <class L, class V, class FL, class FV>
auto map(FL&& fl, FV&& fv, const t<L, V>& tree) {
  using L2 = std::decay_t<std::invoke_result_t<FL&, const L&>>;
  using V2 = std::decay_t<std::invoke_result_t<FV&, const V&>>;
  if (const auto* leaf = std::get_if<Leaf<L, V>>(&tree.base()))
    return t<L2, V2>(Leaf<L2, V2>{fv(leaf->value)});
  const auto& node = std::get<Node<L, V>>(tree.base());
  Node<L2, V2> out;
  out.children.reserve(node.children.size());
  for (const auto& [label, child] : node.children)
    out.children.emplace_back(fl(label), map(fl, fv, child));
  if (node.value) out.value = fv(*node.value);
  return t<L2, V2>(std::move(out));
}

// f(path, value) for every value: a node's own value before its children, children in order;
// a child's path is ext(node's path, label).
template <class L, class V, class P, class Ext, class F>
void iteri(const t<L, V>& tree, const P& path, Ext&& ext, F&& f) {
  if (const auto* leaf = std::get_if<Leaf<L, V>>(&tree.base())) {
    f(path, leaf->value);
    return;
  }
  const auto& node = std::get<Node<L, V>>(tree.base());
  if (node.value) f(path, *node.value);
  for (const auto& [label, child] : node.children) iteri(child, ext(path, label), ext, f);
}

// count plus the number of values in the tree.
template <class L, class V>
std::size_t sizeFrom(std::size_t count, const t<L, V>& tree) {
  if (std::holds_alternative<Leaf<L, V>>(tree.base())) return count + 1;
  const auto& node = std::get<Node<L, V>>(tree.base());
  if (node.value) ++count;
  for (const auto& entry : node.children) count = sizeFrom(count, entry.second);
  return count;
}

// The (path, value) pairs in the order of iteri, followed by `rest`.
template <class L, class V, class P, class Ext>
std::vector<std::pair<P, V>> flatten(const t<L, V>& tree, const P& path, Ext&& ext,
                                     std::vector<std::pair<P, V>> rest) {
  std::vector<std::pair<P, V>> out;
  out.reserve(sizeFrom(0, tree) + rest.size());
  iteri(tree, path, ext, [&](const P& p, const V& v) { out.emplace_back(p, v); });
  out.insert(out.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return out;
}

}  // namespace Tree
