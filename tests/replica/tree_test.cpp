/*
 * Checks trees that are grown through a builder and then read back. A test opens levels with
 * enter, stores values with add, closes levels with leave and turns the builder into a tree with
 * finish, which refuses a builder that still has an open level. The calls return a new builder and
 * leave the given one as it was, so results are reassigned or branched from a common start.
 * Contents are mostly compared as path and value pairs, which flat produces by flattening with
 * join. The last test runs the same operations over 100000 siblings on a small stack.
 */
#include "replica/tree.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "replica/name.h"
#include "replica/path.h"

namespace {

using T = Tree::t<std::string, int>;
using B = Tree::builder<std::string, int>;
using N = Tree::Node<std::string, int>;
using L = Tree::Leaf<std::string, int>;

const B& empty() { return Tree::emptyBuilder<std::string, int>; }

// An empty prefix takes no separator: joining "x" to "" gives "x", while joining it to "r" gives
// "r/x". A value at the root therefore has the key "" in flat's result.
std::string join(const std::string& p, const std::string& label) {
  return p.empty() ? label : p + "/" + label;
}

std::vector<std::pair<std::string, int>> flat(const T& tree) {
  return Tree::flatten(tree, std::string(), join, {});
}

TEST(Tree, EmptyBuilderFinishesEmpty) {
  T tree = Tree::finish(empty());
  EXPECT_EQ(tree, T(N{}));
  EXPECT_TRUE(Tree::isEmpty(tree));
  EXPECT_FALSE(Tree::isEmpty(T(L{1})));
  EXPECT_FALSE(Tree::isEmpty(T(N{{}, 1})));
  // A level with a value and no children finishes as a leaf, not as a node with an empty child
  // list.
  EXPECT_EQ(Tree::finish(Tree::add(empty(), 7)), T(L{7}));
}

TEST(Tree, BuildingShapes) {
  EXPECT_EQ(Tree::finish(Tree::leave(Tree::add(Tree::enter(empty(), "a"), 1))),
            T(N{{{"a", T(L{1})}}, {}}));
  // Nodes with neither value nor children are dropped.
  EXPECT_EQ(Tree::finish(Tree::leave(Tree::leave(Tree::enter(Tree::enter(empty(), "a"), "b")))),
            T(N{}));
  // After the second statement the builder is back inside a, so one more leave is needed before
  // finish. Level a then has both a value and a child, which makes it a node holding 1 rather than
  // a leaf.
  B b = Tree::add(Tree::enter(empty(), "a"), 1);
  b = Tree::leave(Tree::add(Tree::enter(b, "b"), 2));
  EXPECT_EQ(Tree::finish(Tree::leave(b)), T(N{{{"a", T(N{{{"b", T(L{2})}}, 1})}}, {}}));
  // A later value replaces an earlier one.
  EXPECT_EQ(Tree::finish(Tree::add(Tree::add(empty(), 1), 2)), T(L{2}));
}

TEST(Tree, ChildrenKeepTheirOrderAndValuesComeFirst) {
  B b = Tree::add(empty(), 0);
  for (const char* label : {"x", "y", "z"}) b = Tree::leave(Tree::add(Tree::enter(b, label), 1));
  // w gets its own value 2 before v is entered. The leave on the next statement closes v, and the
  // one inside the finish call closes w.
  b = Tree::enter(b, "w");
  b = Tree::leave(Tree::add(Tree::enter(Tree::add(b, 2), "v"), 3));
  T tree = Tree::finish(Tree::leave(b));
  const auto& node = std::get<N>(tree);
  ASSERT_EQ(node.children.size(), 4u);
  EXPECT_EQ(node.children[0].first, "x");
  EXPECT_EQ(node.children[3].first, "w");
  EXPECT_EQ(flat(tree), (std::vector<std::pair<std::string, int>>{
                            {"", 0}, {"x", 1}, {"y", 1}, {"z", 1}, {"w", 2}, {"w/v", 3}}));
  // The given list follows the tree's pairs.
  auto withRest = Tree::flatten(tree, std::string("r"), join, {{"after", 9}});
  EXPECT_EQ(withRest.front(), (std::pair<std::string, int>{"r", 0}));
  EXPECT_EQ(withRest[1].first, "r/x");
  EXPECT_EQ(withRest.back(), (std::pair<std::string, int>{"after", 9}));
  // The count starts at the first argument and grows by one per value, not per node: 5 plus the
  // six pairs above is 11, and a single leaf gives 5 + 1 = 6.
  EXPECT_EQ(Tree::sizeFrom(5, tree), 11u);
  EXPECT_EQ(Tree::sizeFrom(5, T(L{1})), 6u);
  EXPECT_EQ(Tree::sizeFrom(0, T(N{})), 0u);
}

TEST(Tree, FlattenWithPaths) {
  using PT = Tree::t<Name::t, int>;
  auto e = Tree::emptyBuilder<Name::t, int>;
  auto b = Tree::enter(e, Name::fromString("d"));
  for (const char* n : {"x", "y", "z"})
    b = Tree::leave(Tree::add(Tree::enter(b, Name::fromString(n)), 1));
  PT tree = Tree::finish(Tree::leave(b));
  std::vector<std::string> paths;
  // Path::child plays the part of join here, with Path::empty as the start. d has no value of its
  // own, so it shows up only as a prefix.
  for (const auto& [p, v] : Tree::flatten(tree, Path::empty, Path::child, {})) {
    paths.push_back(Path::toString(p));
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"d/x", "d/y", "d/z"}));
}

TEST(Tree, MisuseIsInvalidArgument) {
  try {
    Tree::leave(empty());
    // Reached only if leave returns normally at the root, where no level is open to close.
    ADD_FAILURE();
  } catch (const Platform::InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "Tree.leave");
  }
  try {
    Tree::finish(Tree::enter(empty(), "a"));
    ADD_FAILURE();
  } catch (const Platform::InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "Tree.finish");
  }
}

TEST(Tree, BuildersAreImmutable) {
  B a = Tree::leave(Tree::add(Tree::enter(empty(), "a"), 1));
  // withB and withC both grow from a. If entering b altered anything that a still uses, withC
  // would list b as well.
  B withB = Tree::leave(Tree::add(Tree::enter(a, "b"), 2));
  B withC = Tree::leave(Tree::add(Tree::enter(a, "c"), 3));
  EXPECT_EQ(flat(Tree::finish(a)), (std::vector<std::pair<std::string, int>>{{"a", 1}}));
  EXPECT_EQ(flat(Tree::finish(withB)),
            (std::vector<std::pair<std::string, int>>{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(flat(Tree::finish(withC)),
            (std::vector<std::pair<std::string, int>>{{"a", 1}, {"c", 3}}));
}

TEST(Tree, SlicesDoNotOverlap) {
  B b = Tree::enter(Tree::enter(empty(), "a"), "b");
  b = Tree::leave(Tree::add(Tree::enter(b, "f"), 1));
  b = Tree::add(b, 2);
  // slice gives back what was gathered so far, under its full path from the root, and a builder at
  // the same position. The value 2 is listed first although it was added after f, since a level's
  // value precedes its children.
  auto [first, fresh] = Tree::slice(b);
  EXPECT_EQ(flat(first), (std::vector<std::pair<std::string, int>>{{"a/b", 2}, {"a/b/f", 1}}));
  // The fresh builder is still inside a/b and holds nothing.
  EXPECT_TRUE(Tree::isEmpty(Tree::finish(Tree::leave(Tree::leave(fresh)))));
  B more = Tree::leave(Tree::add(Tree::enter(fresh, "g"), 3));
  auto [second, again] = Tree::slice(more);
  EXPECT_EQ(flat(second), (std::vector<std::pair<std::string, int>>{{"a/b/g", 3}}));
  EXPECT_TRUE(Tree::isEmpty(Tree::finish(Tree::leave(Tree::leave(again)))));
  // The sliced builder itself is unchanged.
  EXPECT_EQ(flat(Tree::finish(Tree::leave(Tree::leave(b)))),
            (std::vector<std::pair<std::string, int>>{{"a/b", 2}, {"a/b/f", 1}}));
  EXPECT_TRUE(Tree::isEmpty(Tree::slice(empty()).first));
}

TEST(Tree, MapAndIteri) {
  B b = Tree::add(Tree::enter(empty(), "a"), 1);
  b = Tree::leave(Tree::add(Tree::enter(b, "b"), 2));
  T tree = Tree::finish(Tree::leave(b));
  // Labels and values go through separate functions, and the value type may change: label a
  // becomes aa, and the int 1 becomes the string "10".
  auto mapped = Tree::map([](const std::string& l) { return l + l; },
                          [](int v) { return std::to_string(v * 10); }, tree);
  std::vector<std::pair<std::string, std::string>> seen;
  Tree::iteri(mapped, std::string(">"), join,
              [&](const std::string& p, const std::string& v) { seen.emplace_back(p, v); });
  EXPECT_EQ(seen,
            (std::vector<std::pair<std::string, std::string>>{{">/aa", "10"}, {">/aa/bb", "20"}}));
}

// Runs f on a thread with a small stack, so that recursion once per child would overflow it.
void onSmallStack(const std::function<void()>& f) {
  pthread_attr_t attr;
  // A failed ASSERT returns from this helper only and the caller carries on. Its counters then
  // still hold zero, so its own checks fail too.
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 1 << 20), 0);
  pthread_t thread;
  auto run = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  // The thread receives a pointer to the caller's function object, not a copy, so the join has to
  // come before this function returns. The cast only fits the void* parameter; run turns it back
  // into a const pointer.
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&f)), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
}

TEST(Tree, HundredThousandChildrenInConstantStack) {
  const int n = 100000;
  long sum = 0;
  size_t size = 0, flatSize = 0;
  onSmallStack([&] {
    B b = Tree::enter(empty(), "dir");
    for (int i = 0; i < n; ++i) b = Tree::leave(Tree::add(Tree::enter(b, std::to_string(i)), i));
    {
      B dropped = b;  // a builder with that many children is released as well
    }
    // b is sliced while still inside dir and is then finished itself, as slicing leaves it
    // unchanged.
    auto [sliced, fresh] = Tree::slice(b);
    T tree = Tree::finish(Tree::leave(b));
    T mapped = Tree::map([](const std::string& l) { return l; }, [](int v) { return v + 1; }, tree);
    size = Tree::sizeFrom(0, mapped);
    flatSize = flat(sliced).size();
    Tree::iteri(tree, std::string(), join, [&](const std::string&, int v) { sum += v; });
  });
  EXPECT_EQ(size, static_cast<size_t>(n));
  EXPECT_EQ(flatSize, static_cast<size_t>(n));
  // The values are 0 to n - 1, so the sum is 4999950000. That exceeds a 32-bit int, hence the cast
  // before the multiplication.
  EXPECT_EQ(sum, static_cast<long>(n) * (n - 1) / 2);
}

}  // namespace
