/*
 * Pins the behaviour of the Safelist functions on vectors: results, the order in which callbacks
 * run, and the exact error messages. Failures are checked through invalid(), which turns a thrown
 * Platform::InvalidArgument into its message so that it can be compared as text; lookups that find
 * nothing throw Platform::NotFound instead. Many cases use small lists with distinct values, so
 * that a wrong order or a dropped element shows in the result.
 */
#include "twbase/safelist.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/failure.h"
#include "twbase/thrown_fixture.h"

namespace {

using L = std::vector<int>;

// The Platform::InvalidArgument message of `f`, or "" when it does not throw.
template <class F>
std::string invalid(F f) {
  return TestFs::thrownMessage<Platform::InvalidArgument>(f);
}

// The size matters: a version that recursed once per element could run out of stack here.
TEST(Safelist, MapOfAMillionVisitsInOrder) {
  L big(1000000);
  for (int i = 0; i < 1000000; ++i) big[i] = i;
  int expect = 0;
  bool inOrder = true;
  auto out = Safelist::map(
      [&](int x) {
        // Once a value comes out of order, the && stops evaluating, so expect no longer advances
        // and inOrder stays false.
        inOrder = inOrder && x == expect++;
        return x * 2;
      },
      big);
  EXPECT_TRUE(inOrder);
  ASSERT_EQ(out.size(), 1000000u);
  EXPECT_EQ(out.back(), 1999998);
  // The next lambda counts with the same variable, so it has to start from 0 again.
  expect = 0;
  // revMap reverses the results but must still call the function from first to last. A call out of
  // order adds 1000000000 to its value, which still fits a 32-bit int, and would show in the front
  // or back element checked below.
  auto rev = Safelist::revMap([&](int x) { return x + (x == expect++ ? 0 : 1000000000); }, big);
  EXPECT_EQ(rev.front(), 999999);
  EXPECT_EQ(rev.back(), 0);
}

TEST(Safelist, FoldsVisitInTheirOrders) {
  L l{1, 2, 3};
  L seen;
  // foldRight starts at the last element and passes the accumulator second; foldLeft goes forward
  // and passes it first. Putting each element in front while going backwards restores the list.
  L rebuilt = Safelist::foldRight(
      [&](int x, L acc) {
        seen.push_back(x);
        acc.insert(acc.begin(), x);
        return acc;
      },
      l, L{});
  EXPECT_EQ(rebuilt, l);
  EXPECT_EQ(seen, (L{3, 2, 1}));
  EXPECT_EQ(Safelist::foldLeft([](std::string a, int x) { return a + std::to_string(x); },
                               std::string(">"), l),
            ">123");
}

TEST(Safelist, LengthMismatchesFail) {
  L two{1, 2}, three{1, 2, 3};
  auto add = [](int a, int b) { return a + b; };
  EXPECT_EQ(invalid([&] { Safelist::combine(two, three); }), "Util.combine");
  // map2 reports the same name as revMap2, so its message alone does not tell which of the two was
  // called.
  EXPECT_EQ(invalid([&] { Safelist::map2(add, two, three); }), "List.rev_map2");
  EXPECT_EQ(invalid([&] { Safelist::revMap2(add, three, two); }), "List.rev_map2");
  EXPECT_EQ(invalid([&] { Safelist::iter2([](int, int) {}, two, three); }), "List.iter2");
  EXPECT_EQ(Safelist::map2(add, two, two), (L{2, 4}));
  EXPECT_EQ(Safelist::revMap2(add, two, L{10, 20}), (L{22, 11}));
  EXPECT_EQ(Safelist::combine(two, std::vector<char>{'a', 'b'}),
            (std::vector<std::pair<int, char>>{{1, 'a'}, {2, 'b'}}));
}

TEST(Safelist, Transpose) {
  using M = std::vector<L>;
  EXPECT_EQ(Safelist::transpose(M{{1, 2}, {3, 4}, {5, 6}}), (M{{1, 3, 5}, {2, 4, 6}}));
  EXPECT_EQ(Safelist::transpose(M{}), M{});
  EXPECT_EQ(Safelist::transpose(M{{7}, {8}}), (M{{7, 8}}));
  // Rows after an empty first row are not examined.
  EXPECT_EQ(Safelist::transpose(M{{}, {1, 2, 3}}), M{});
  struct Case {
    M rows;
    const char* error;
  } bad[] = {
      {{{1, 2}, {3}}, "Safelist.transpose"},
      {{{1}, {2, 3}}, "Safelist.transpose"},
      {{{1, 2, 3}, {4}}, "Safelist.transpose (2)"},
      {{{1, 2}, {}}, "Safelist.transpose (2)"},
  };
  for (const auto& c : bad)
    EXPECT_EQ(invalid([&] { Safelist::transpose(c.rows); }), c.error) << c.rows.size();
}

TEST(Safelist, BuildingAndSplitting) {
  using P = std::vector<std::pair<int, std::string>>;
  EXPECT_EQ(Safelist::append(L{1}, L{2, 3}), (L{1, 2, 3}));
  EXPECT_EQ(Safelist::concat(std::vector<L>{{1}, {}, {2, 3}}), (L{1, 2, 3}));
  EXPECT_EQ(Safelist::flatten(std::vector<L>{{4}, {5}}), (L{4, 5}));
  // Just the first list is reversed: {2, 1} becomes 1, 2, and the remaining lists follow in their
  // own order.
  EXPECT_EQ(Safelist::revAppendLists(L{2, 1}, std::vector<L>{{3}, {4, 5}}), (L{1, 2, 3, 4, 5}));
  // L(x, x) with parentheses is x copies of x, so 0 gives an empty list that leaves no trace in
  // the result.
  EXPECT_EQ(Safelist::flattenMap([](int x) { return L(x, x); }, L{1, 0, 2}), (L{1, 2, 2}));
  EXPECT_EQ(
      Safelist::filterMap([](int x) { return x % 2 ? std::optional<int>(x * 10) : std::nullopt; },
                          L{1, 2, 3}),
      (L{10, 30}));
  // The two halves are filtered independently: 1 goes to the second list, 3 to the first, and 2 to
  // both, as the number 2 and as 'c'.
  auto fm2 = Safelist::filterMap2(
      [](int x) {
        return std::pair<std::optional<int>, std::optional<char>>(
            x > 1 ? std::optional<int>(x) : std::nullopt,
            x < 3 ? std::optional<char>('a' + x) : std::nullopt);
      },
      L{1, 2, 3});
  EXPECT_EQ(fm2.first, (L{2, 3}));
  EXPECT_EQ(fm2.second, (std::vector<char>{'b', 'c'}));
  auto both = Safelist::filterBoth([](int x) { return x > 1; }, L{3, 1, 2, 0});
  EXPECT_EQ(both.first, (L{3, 2}));
  EXPECT_EQ(both.second, (L{1, 0}));
  auto [keys, values] = Safelist::split(P{{1, "a"}, {2, "b"}});
  EXPECT_EQ(keys, (L{1, 2}));
  EXPECT_EQ(values, (std::vector<std::string>{"a", "b"}));
  std::vector<std::string> seen;
  Safelist::iteri([&](size_t i, const std::string& s) { seen.push_back(std::to_string(i) + s); },
                  values);
  EXPECT_EQ(seen, (std::vector<std::string>{"0a", "1b"}));
  // Removal takes out each occurrence, not just the first, for plain values as well as for pairs
  // with the given key.
  EXPECT_EQ(Safelist::remove(2, L{2, 1, 2, 3}), (L{1, 3}));
  EXPECT_EQ(Safelist::removeAssoc(1, P{{1, "a"}, {2, "b"}, {1, "c"}}), (P{{2, "b"}}));
}

TEST(Safelist, AllElementsEqual) {
  // With fewer than two elements there is nothing to differ, so the answer is true.
  EXPECT_TRUE(Safelist::allElementsEqual(L{}));
  EXPECT_TRUE(Safelist::allElementsEqual(L{5}));
  EXPECT_TRUE(Safelist::allElementsEqual(L{5, 5, 5}));
  EXPECT_FALSE(Safelist::allElementsEqual(L{5, 5, 6}));
}

TEST(Safelist, OrdinaryOperations) {
  using P = std::vector<std::pair<std::string, int>>;
  L l{3, 1, 2};
  EXPECT_EQ(Safelist::rev(l), (L{2, 1, 3}));
  EXPECT_EQ(Safelist::revAppend(L{1, 2}, L{3}), (L{2, 1, 3}));
  EXPECT_EQ(Safelist::hd(l), 3);
  EXPECT_EQ(Safelist::tl(l), (L{1, 2}));
  EXPECT_EQ(invalid([] { Safelist::hd(L{}); }), "hd");
  EXPECT_EQ(invalid([] { Safelist::tl(L{}); }), "tl");
  EXPECT_EQ(Safelist::nth(l, 2), 2);
  EXPECT_EQ(invalid([&] { Safelist::nth(l, 3); }), "nth");
  // A negative index is told apart from one past the end by its message.
  EXPECT_EQ(invalid([&] { Safelist::nth(l, -1); }), "List.nth");
  EXPECT_TRUE(Safelist::mem(1, l));
  EXPECT_FALSE(Safelist::mem(4, l));
  // The key "b" occurs twice, and the first pair wins.
  EXPECT_EQ(Safelist::assoc(std::string("b"), P{{"a", 1}, {"b", 2}, {"b", 3}}), 2);
  EXPECT_THROW(Safelist::assoc(std::string("z"), P{}), Platform::NotFound);
  EXPECT_EQ(Safelist::find([](int x) { return x < 3; }, l), 1);
  EXPECT_THROW(Safelist::find([](int x) { return x > 3; }, l), Platform::NotFound);
  EXPECT_TRUE(Safelist::forAll([](int x) { return x > 0; }, l));
  EXPECT_TRUE(Safelist::exists([](int x) { return x == 2; }, l));
  EXPECT_EQ(Safelist::filter([](int x) { return x != 1; }, l), (L{3, 2}));
  EXPECT_EQ(Safelist::partition([](int x) { return x > 1; }, l).second, (L{1}));
  // The comparison returns a negative, zero or positive int, not a bool as std::sort expects.
  EXPECT_EQ(Safelist::sort([](int a, int b) { return a - b; }, l), (L{1, 2, 3}));
  // Stable: equal keys keep their order.
  P ties{{"x", 2}, {"y", 1}, {"z", 2}, {"w", 1}};
  auto bySecond = [](const auto& a, const auto& b) { return a.second - b.second; };
  EXPECT_EQ(Safelist::stableSort(bySecond, ties), (P{{"y", 1}, {"w", 1}, {"x", 2}, {"z", 2}}));
  EXPECT_EQ(Safelist::length(l), 3u);
}

}  // namespace
