/*
 * Exercises the persistent ordered map built by MyMap::Make, once with integer keys and once with
 * string keys that ignore case. Edits return a new map, so each test threads the result through a
 * variable and can compare it with older versions. Most tests build maps through add and remove
 * and then read them back through keysOf, find or compare. The validation and rotation tests
 * instead assemble nodes by hand with create, because it accepts keys in the wrong order and
 * leaves the tree unbalanced.
 */
#include "twbase/mymap.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/failure.h"

namespace {

// Compares instead of subtracting, so that keys far apart cannot overflow; the result is -1, 0 or
// 1.
struct IntOrder {
  int operator()(int a, int b) const { return a < b ? -1 : a > b ? 1 : 0; }
};
// Keys differing in case alone count as one binding. The comparison reads C strings, so it stops
// at an embedded NUL.
struct NoCase {
  int operator()(const std::string& a, const std::string& b) const {
    return ::strcasecmp(a.c_str(), b.c_str());
  }
};

using IM = MyMap::Make<int, IntOrder>;
using SM = MyMap::Make<std::string, NoCase>;
using IntMap = IM::Map<std::string>;
using NameMap = SM::Map<int>;

// Relies on iter visiting keys in ascending order, so the result can be compared directly with a
// sorted list.
std::vector<int> keysOf(const IntMap& m) {
  std::vector<int> ks;
  IM::iter([&](int k, const std::string&) { ks.push_back(k); }, m);
  return ks;
}

// Checks ordering, stored heights and the balance bound; returns the height.
int checkShape(const IntMap& m) {
  // An empty map has no node and counts as height 0, which gives a leaf height 1. The children are
  // checked first, so the stored height is compared with heights already verified below it.
  const auto* n = m.node();
  if (!n) return 0;
  int hl = checkShape(n->left), hr = checkShape(n->right);
  // Sibling heights may differ by 2, a looser bound than the 1 of a classic AVL tree.
  EXPECT_LE(std::abs(hl - hr), 2);
  EXPECT_EQ(n->height, std::max(hl, hr) + 1);
  return n->height;
}

// The fixed seed makes a failure repeatable. About a third of the steps remove a key, often an
// absent one, and the rest add or overwrite, with std::map receiving the same edits as the
// reference.
TEST(MyMap, AgreesWithAnOrderedMapUnderRandomEdits) {
  std::mt19937 rng(7);
  IntMap m = IM::empty<std::string>();
  std::map<int, std::string> model;
  for (int step = 0; step < 5000; ++step) {
    int k = static_cast<int>(rng() % 500);
    if (rng() % 3 == 0) {
      m = IM::remove(k, m);
      model.erase(k);
    } else {
      m = IM::add(k, std::to_string(step), m);
      model[k] = std::to_string(step);
    }
  }
  int h = checkShape(m);
  EXPECT_LE(h, 2 * 10);  // logarithmic in ~330 bindings
  EXPECT_EQ(IM::compareOrEqual(m).status, MyMap::Status::Ok);
  std::vector<int> modelKeys;
  for (const auto& [k, v] : model) {
    modelKeys.push_back(k);
    EXPECT_EQ(IM::find(k, m), v);
  }
  EXPECT_EQ(keysOf(m), modelKeys);
  // Walks the whole key range, so that absent keys are checked as well as present ones.
  for (int k = 0; k < 500; ++k) EXPECT_EQ(IM::mem(k, m), model.count(k) == 1) << k;
}

// Each edit starts from an earlier map, and the three are read after the last edit, so an update
// in place would show up as a wrong key list.
TEST(MyMap, OldVersionsStayIntact) {
  IntMap a = IM::add(1, std::string("one"), IM::empty<std::string>());
  IntMap b = IM::add(2, std::string("two"), a);
  IntMap c = IM::remove(1, b);
  EXPECT_EQ(keysOf(a), std::vector<int>{1});
  EXPECT_EQ(keysOf(b), (std::vector<int>{1, 2}));
  EXPECT_EQ(keysOf(c), std::vector<int>{2});
  EXPECT_TRUE(IM::isEmpty(IM::remove(2, c)));
  // find and findi report an absent key by throwing, unlike mem, which returns false.
  EXPECT_THROW(IM::find(1, c), Platform::NotFound);
  EXPECT_THROW(IM::findi(1, c), Platform::NotFound);
  // Removing an absent key gives an equal map.
  auto same = [](const std::string& x, const std::string& y) { return x == y; };
  EXPECT_TRUE(IM::equal(same, IM::remove(99, b), b));
}

TEST(MyMap, CaseInsensitiveKeysKeepTheLastText) {
  NameMap m = SM::add(std::string("Readme"), 1, SM::empty<int>());
  m = SM::add(std::string("b"), 2, m);
  // Adding an equal key replaces the stored key text along with the value, so "Readme" with 1
  // becomes "README" with 3 and the count stays at 2.
  m = SM::add(std::string("README"), 3, m);
  int count = 0;
  SM::iter([&](const std::string&, int) { ++count; }, m);
  EXPECT_EQ(count, 2);
  auto [key, value] = SM::findi(std::string("readme"), m);
  EXPECT_EQ(key, "README");
  EXPECT_EQ(value, 3);
}

// mapii may change a key's text but not its place in the order.
TEST(MyMap, MapiiReplacesKeysThatCompareEqual) {
  NameMap m = SM::add(std::string("a"), 1, SM::add(std::string("b"), 2, SM::empty<int>()));
  std::vector<std::string> order;
  NameMap up = SM::mapii(
      [&](const std::string& k, int v) {
        order.push_back(k);
        return std::pair<std::string, int>(k == "a" ? "A" : k, v * 10);
      },
      m);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
  auto [key, value] = SM::findi(std::string("a"), up);
  EXPECT_EQ(key, "A");
  EXPECT_EQ(value, 10);
  // The tree keeps its shape, which is possible because the new keys compare equal to the old
  // ones.
  EXPECT_EQ(up.height(), m.height());
  try {
    // "ax" does not compare equal to "a", so the call is refused instead of building a misordered
    // tree.
    SM::mapii([](const std::string& k, int v) { return std::pair(k + "x", v); }, m);
    ADD_FAILURE();
  } catch (const Platform::InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "Map.mapii");
  }
}

TEST(MyMap, TraversalOrders) {
  IntMap m = IM::empty<std::string>();
  for (int k : {5, 1, 4, 2, 3}) m = IM::add(k, std::to_string(k), m);
  // Each visited key goes to the front of the accumulator, so an ascending result means that fold
  // visits 5 first and 1 last.
  std::vector<int> folded = IM::fold(
      [](int k, const std::string&, std::vector<int> acc) {
        acc.insert(acc.begin(), k);
        return acc;
      },
      m, std::vector<int>{});
  EXPECT_EQ(folded, (std::vector<int>{1, 2, 3, 4, 5}));
  std::vector<int> mapped;
  auto lengths = IM::mapi(
      [&](int k, const std::string& v) {
        mapped.push_back(k);
        return v.size() + static_cast<size_t>(k);
      },
      m);
  // mapi and map call the function from the largest key down, the reverse of iter and mapii. A
  // function with side effects depends on this order.
  EXPECT_EQ(mapped, (std::vector<int>{5, 4, 3, 2, 1}));
  // The value for 3 is "3", of length 1, plus the key 3. The mapped map also holds another value
  // type than its source.
  EXPECT_EQ(IM::find(3, lengths), 4u);
  std::vector<std::string> values;
  auto same = IM::map(
      [&](const std::string& v) {
        values.push_back(v);
        return v;
      },
      m);
  EXPECT_EQ(values, (std::vector<std::string>{"5", "4", "3", "2", "1"}));
  EXPECT_EQ(keysOf(same), (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(MyMap, CompareAndEqual) {
  auto build = [](std::vector<std::pair<int, std::string>> kvs) {
    IntMap m = IM::empty<std::string>();
    for (auto& [k, v] : kvs) m = IM::add(k, v, m);
    return m;
  };
  auto cmpV = [](const std::string& a, const std::string& b) { return a.compare(b); };
  auto eqV = [](const std::string& a, const std::string& b) { return a == b; };
  // Every case below is compared with this map. The first holds the same bindings added in
  // reverse, so the order of insertion must not matter.
  IntMap a = build({{1, "x"}, {2, "y"}});
  struct Case {
    IntMap other;
    int cmp;
  } cases[] = {
      {build({{2, "y"}, {1, "x"}}), 0},
      {build({{1, "x"}}), 1},
      {build({{1, "x"}, {2, "y"}, {3, "z"}}), -1},
      {build({{1, "x"}, {3, "y"}}), -1},
      {build({{1, "w"}, {2, "y"}}), 1},
      {build({{0, "x"}, {2, "y"}}), 1},
  };
  for (const auto& c : cases) {
    int got = IM::compare(cmpV, a, c.other);
    // compare promises just a sign, so the result is reduced to -1, 0 or 1. Bindings are compared
    // in key order, key before value: {1, 3} against {1, 2} is settled at 2 < 3, and a map that is
    // a prefix of another is the smaller.
    EXPECT_EQ((got > 0) - (got < 0), c.cmp) << keysOf(c.other).size();
    EXPECT_EQ(IM::equal(eqV, a, c.other), c.cmp == 0);
  }
}

TEST(MyMap, ValidationFindsDuplicatesAndDisorder) {
  // create joins two subtrees around a binding without checking the order, which lets the test
  // build broken trees.
  auto leaf = [](int k) { return IM::create(IntMap(), k, std::string(), IntMap()); };
  IntMap good = IM::create(leaf(1), 2, std::string(), leaf(3));
  EXPECT_EQ(IM::compareOrEqual(good).status, MyMap::Status::Ok);
  EXPECT_EQ(IM::compareOrEqual(IM::empty<std::string>()).status, MyMap::Status::Ok);
  // The duplicate 2 sits in the right subtree and equals the root; the check also returns the
  // repeated key.
  MyMap::Check<int> dup = IM::compareOrEqual(IM::create(leaf(1), 2, std::string(), leaf(2)));
  EXPECT_EQ(dup.status, MyMap::Status::Duplicate);
  EXPECT_EQ(dup.key, 2);
  EXPECT_EQ(IM::compareOrEqual(IM::create(leaf(3), 2, std::string(), leaf(4))).status,
            MyMap::Status::Invalid);
  // A key beyond a grandparent's bound.
  IntMap deep =
      IM::create(IM::create(IntMap(), 1, std::string(), leaf(9)), 5, std::string(), leaf(7));
  // 9 is in order beside its parent 1 but lies left of 5, so comparing each node with its direct
  // children would miss it.
  EXPECT_EQ(IM::compareOrEqual(deep).status, MyMap::Status::Invalid);
  // Disorder wins over a duplicate wherever they are.
  IntMap both = IM::create(leaf(2), 2, std::string(), leaf(1));
  EXPECT_EQ(IM::compareOrEqual(both).status, MyMap::Status::Invalid);
}

TEST(MyMap, BalRotatesATallSide) {
  // A left side higher by 3 is rotated into a node of balanced children.
  auto leaf = [](int k) { return IM::create(IntMap(), k, std::string(), IntMap()); };
  IntMap tall =
      IM::create(IM::create(leaf(1), 2, std::string(), leaf(3)), 4, std::string(), IntMap());
  EXPECT_EQ(tall.height(), 3);
  // Joining these with create would give height 4, with sides of 3 and 0. bal brings that down to
  // 3 and keeps the keys in order.
  IntMap fine = IM::bal(tall, 5, std::string(), IntMap());
  EXPECT_EQ(checkShape(fine), 3);
  EXPECT_EQ(keysOf(fine), (std::vector<int>{1, 2, 3, 4, 5}));
}

}  // namespace
