/*
 * Checks the order in which reconciled items are listed and the preferences that shape it. A table
 * runs lists of items through sortItems and again through a comparator from itemComparator, so
 * both ways of ordering must agree. The other tests pin down when a comparator reads its
 * preferences, and that the sort-menu calls can be undone. Settings travel through the shared
 * preference registry, so the table resets it before every case.
 */
#include "engine/sortri.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "recon_fixture.h"

namespace {

using namespace ReconTest;

const auto M = status::Modified, U = status::Unchanged, CR = status::Created;
const auto C = direction::Conflict, R12 = direction::Replica1ToReplica2;

// An ordinary item going from replica 1, moving `length` bytes.
Common::reconItem plain(const std::string& path, long length = 10, status s1 = M) {
  // With the default status only replica 1 has changed, and both directions agree, so the item
  // counts as ordinary.
  return different(path, s1, U, R12, R12, length);
}
// Both directions stay at Conflict. The table's decided conflict differs only in its first
// direction, R12, and sorts by path among the ordinary items.
Common::reconItem conflict(const std::string& path) { return different(path, M, M, C, C); }

// Takes the list by value, so the caller's items keep their order and can be sorted again under
// other preferences.
std::vector<std::string> sorted(std::vector<Common::reconItem> items) {
  Sortri::sortItems(items);
  std::vector<std::string> out;
  for (const auto& ri : items) out.push_back(Path::toString(ri.path));
  return out;
}

using Strings = std::vector<std::string>;

class SortriOrder : public Env {};

TEST_F(SortriOrder, Orders) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> prefs;
    std::vector<Common::reconItem> items;
    Strings expected;
  } cases[] = {
      {"conflicts first, in path order",
       {},
       {plain("a"), conflict("d"), conflict("b")},
       {"b", "d", "a"}},
      {"a problem is problematic", {}, {plain("a"), problem("z")}, {"z", "a"}},
      {"a decided conflict is ordinary",
       {},
       {plain("c"), different("b", M, M, R12, C), conflict("d")},
       {"d", "b", "c"}},
      {"bytes, not case rules",
       {},
       {plain("a"), plain("B"), plain("ab"), plain("A")},
       {"A", "B", "a", "ab"}},
      {"sortfirst",
       {{"sortfirst", "Name z*"}},
       {plain("a"), plain("z"), conflict("q")},
       {"q", "z", "a"}},
      {"sortlast", {{"sortlast", "Name a"}}, {plain("a"), plain("b"), plain("c")}, {"b", "c", "a"}},
      {"sortfirst is decided before sortlast",
       {{"sortfirst", "Name m"}, {"sortlast", "Name m"}},
       {plain("a"), plain("m")},
       {"m", "a"}},
      {"conflicts before sortfirst",
       {{"sortfirst", "Name b"}},
       {plain("b"), conflict("c")},
       {"c", "b"}},
      {"new first",
       {{"sortnewfirst", "true"}},
       {plain("a"), plain("b", 10, CR),
        different("c", U, CR, direction::Replica2ToReplica1, direction::Replica2ToReplica1)},
       {"b", "c", "a"}},
      {"new first off", {}, {plain("b", 10, CR), plain("a")}, {"a", "b"}},
      {"by size, then by path",
       {{"sortbysize", "true"}},
       {plain("a", 500), plain("b", 20), plain("c", 20), plain("d", 1)},
       {"d", "b", "c", "a"}},
      {"by size: conflicts move nothing and still come first",
       {{"sortbysize", "true"}},
       {plain("a", 1), conflict("z")},
       {"z", "a"}},
  };
  for (const auto& c : cases) {
    // Without the reset a sortfirst or sortbysize from one case would still steer the next.
    Prefs::registry().resetToDefaults();
    for (const auto& [name, value] : c.prefs) setPref(name, value);
    EXPECT_EQ(sorted(c.items), c.expected) << c.what;
    // The comparator gives the same order.
    auto items = c.items;
    // Made only after the case's preferences are set, because sortnewfirst is fixed at this
    // moment.
    auto cmp = Sortri::itemComparator();
    std::stable_sort(items.begin(), items.end(),
                     [&](const auto& a, const auto& b) { return cmp(a, b) < 0; });
    Strings viaComparator;
    for (const auto& ri : items) viaComparator.push_back(Path::toString(ri.path));
    EXPECT_EQ(viaComparator, c.expected) << c.what;
  }
}

TEST_F(SortriOrder, ComparatorTakesNewFirstWhenMadeAndTheRestAtEachComparison) {
  auto fresh = plain("b", 10, CR), old = plain("a", 5);
  setPref("sortnewfirst", "true");
  auto cmp = Sortri::itemComparator();
  // cmp keeps the earlier value and puts the new b before a (-1), while a comparator made now goes
  // by path and puts b after a (1).
  setPref("sortnewfirst", "false");
  EXPECT_EQ(cmp(fresh, old), -1);
  EXPECT_EQ(Sortri::itemComparator()(fresh, old), 1);
  auto big = plain("a", 100), small = plain("b", 1);
  EXPECT_EQ(cmp(big, small), -1);
  // The existing cmp sees this change: by path a precedes b, but by size 1 precedes 100, so the
  // answer flips from -1 to 1.
  setPref("sortbysize", "true");
  EXPECT_EQ(cmp(big, small), 1);
  EXPECT_EQ(cmp(small, small), 0);
}

TEST_F(SortriOrder, SortMenuChangesAreUndoneByRestore) {
  setPref("sortfirst", "Name f");
  setPref("sortlast", "Name l");
  setPref("sortnewfirst", "true");
  // Reads the four sort preferences as text from the dump, in a fixed order, so two snapshots can
  // be compared whole. A name absent from the dump gives an empty string.
  auto state = [] {
    std::vector<std::string> out;
    for (const char* name : {"sortnewfirst", "sortbysize", "sortfirst", "sortlast"}) {
      std::string v;
      for (const auto& [n, text] : Prefs::dump())
        if (n == name) v = text;
      out.push_back(v);
    }
    return out;
  };
  const auto before = state();
  Sortri::restoreSortPrefs();  // nothing saved yet
  EXPECT_EQ(state(), before);

  // Size order also sets aside the name patterns and new-first: the sizes 1, 5, 7, 9 alone give l,
  // a, n, f.
  Sortri::useSizeOrder();
  auto items = std::vector<Common::reconItem>{plain("f", 9), plain("l", 1), plain("a", 5),
                                              plain("n", 7, CR)};
  EXPECT_EQ(sorted(items), (Strings{"l", "a", "n", "f"}));
  // New-first is added on top of the size order, so n leads and the rest stay at 1, 5, 9.
  Sortri::toggleNewFirst();
  EXPECT_EQ(sorted(items), (Strings{"n", "l", "a", "f"}));
  Sortri::restoreSortPrefs();
  EXPECT_EQ(state(), before);
  // All three original settings count again: f by sortfirst, n as new, a as ordinary, l by
  // sortlast.
  EXPECT_EQ(sorted(items), (Strings{"f", "n", "a", "l"}));

  // The first save is kept: later menu changes and restores go back to the same values.
  Sortri::useNameOrder();
  EXPECT_EQ(sorted(items), (Strings{"a", "f", "l", "n"}));
  Sortri::restoreSortPrefs();
  Sortri::restoreSortPrefs();
  EXPECT_EQ(state(), before);

  Sortri::clearSortPrefs();
  EXPECT_EQ(sorted(items), (Strings{"a", "f", "l", "n"}));
  // After clearing, new-first is off, so one toggle turns it on and lifts only n out of the name
  // order.
  Sortri::toggleNewFirst();
  EXPECT_EQ(sorted(items), (Strings{"n", "a", "f", "l"}));
}

}  // namespace
