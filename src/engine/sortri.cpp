/*
 * Ranks reconciliation items by a chain of keys and manages the preferences that steer the chain.
 * init registers those preferences into one shared state and must run before a sort or a menu
 * action reads them. Each item is reduced to a Keys value and compareKeys takes the first key that
 * differs; itemComparator builds the keys at every call, sortItems once per item. The menu actions
 * change the same preferences, but save the values beforehand so that restoreSortPrefs can bring
 * them back.
 */
#include "engine/sortri.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "replica/pred.h"
#include "twbase/prefs.h"
#include "twbase/util.h"

namespace Sortri {

namespace {

// The four settings as plain values, the two predicates as their pattern texts, so later changes
// to the preferences cannot reach the copy.
struct Saved {
  bool newFirst;
  bool bySize;
  std::vector<std::string> first;
  std::vector<std::string> last;
};

struct State {
  Prefs::Pref<bool> bySize;
  Prefs::Pref<bool> newFirst;
  Pred::t first;
  Pred::t last;
  // Filled by the first save of the run and kept, so that a restore always goes back to the
  // values from before the Sort menu was first used.
  std::optional<Saved> saved;
};

State& state() {
  static State s;
  return s;
}

// Items that pass come first.
int predCompare(bool pass1, bool pass2) {
  // Two items that both pass or both fail tie here and leave the decision to a later key; (true,
  // false) gives -1 and (false, true) gives 1.
  if (pass1 == pass2) return 0;
  return pass1 ? -1 : 1;
}

// One created side is enough. An item whose replicas hold no Different, such as a problem, is
// never new.
bool isNew(const Common::reconItem& ri) {
  const auto* d = std::get_if<Common::Different>(&ri.replicas);
  return d && (d->replica1.status == Common::status::Created ||
               d->replica2.status == Common::status::Created);
}

int compareText(const std::string& a, const std::string& b) {
  int c = a.compare(b);  // char_traits<char>: unsigned bytes, a proper prefix first
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

void init() {
  State& s = state();
  s.bySize = Prefs::createBool(
      "sortbysize", false, "list changed files by size, not name",
      "When this flag is set, the user interface will list changed files by size (smallest "
      "first) rather than by name.  This is useful, for example, for synchronizing over slow "
      "links, since it puts very large files at the end of the list where they will not prevent "
      "smaller files from being transferred quickly.\n\nThis preference (as well as the other "
      "sorting flags, but not the sorting preferences that require patterns as arguments) can be "
      "set interactively and temporarily using the  'Sort' menu in the graphical user "
      "interface.");
  s.newFirst = Prefs::createBool(
      "sortnewfirst", false, "list new before changed files",
      "When this flag is set, the user interface will list newly created files before all "
      "others.  This is useful, for example, for checking that newly created files are not "
      "`junk', i.e., ones that should be ignored or deleted rather than synchronized.");
  s.first = Pred::create(
      "sortfirst",
      "Each argument to \\texttt{sortfirst} is a pattern \\ARG{pathspec}, which describes a set of "
      "paths.  Files matching any of these patterns will be listed first in the user interface. "
      "The syntax of \\ARG{pathspec} is described in \\sectionref{pathspec}{Path Specification}.");
  s.last = Pred::create("sortlast",
                        "Similar to \\verb|sortfirst|, except that files matching one of these "
                        "patterns will be listed at the very end.");
  // A save left from an earlier init would make saveSortPrefs skip its work and restoreSortPrefs
  // bring back stale values.
  s.saved.reset();
}

namespace {

// The keys of one item that do not depend on the other item.
struct Keys {
  bool problematic, first, last, fresh;
  Twutil::Filesize::t size;
};

Keys keysOf(const Common::reconItem& ri, bool newFirst, bool bySize) {
  const State& s = state();
  // With bySize off the size is 0 for every item, so that key ties and riLength is not called;
  // with newFirst off, fresh is likewise false throughout.
  return {Common::problematic(ri), Pred::test(s.first, ri.path), Pred::test(s.last, ri.path),
          newFirst && isNew(ri), bySize ? Common::riLength(ri) : 0};
}

// Every key is compared, also when an earlier one already decides.
int compareKeys(const Keys& a, const Keys& b, const Path::t& pa, const Path::t& pb) {
  int problems = predCompare(a.problematic, b.problematic);
  int first = predCompare(a.first, b.first);
  // The sign is turned, so an item matching sortlast gets 1 against one that does not. Since the
  // sortfirst key is looked at earlier, an item matching both still precedes one matching neither.
  int last = -predCompare(a.last, b.last);
  int fresh = predCompare(a.fresh, b.fresh);
  // Compared rather than subtracted, because a difference of two sizes need not fit an int.
  int size = a.size < b.size ? -1 : (b.size < a.size ? 1 : 0);
  int name = compareText(pa.text(), pb.text());
  int result = 0;
  // With both flags on, a new 900-byte file against a changed 10-byte one has fresh -1 and size 1;
  // fresh stands earlier, so the result is -1. Only items with equal path texts can end at 0.
  for (int key : {problems, first, last, fresh, size, name}) {
    if (key != 0) {
      result = key;
      break;
    }
  }
  Util::debug("sort", [&] { Util::msg("%s <= %s --> %d\n", pa.text(), pb.text(), result); });
  return result;
}

}  // namespace

comparator itemComparator() {
  const bool newFirst = state().newFirst.read();
  return [newFirst](const Common::reconItem& a, const Common::reconItem& b) {
    // A preference changed in the middle of a sort that uses this comparator would make its
    // answers inconsistent with each other.
    bool bySize = state().bySize.read();
    return compareKeys(keysOf(a, newFirst, bySize), keysOf(b, newFirst, bySize), a.path, b.path);
  };
}

// The same order as itemComparator, with each item's keys computed once rather than at every
// comparison: the path predicates dominate the cost of a sort.
void sortItems(std::vector<Common::reconItem>& items) {
  const bool newFirst = state().newFirst.read();
  const bool bySize = state().bySize.read();
  // The pointers refer into items, so that vector must stay untouched until the last element has
  // been moved out below.
  std::vector<std::pair<Keys, Common::reconItem*>> keyed;
  keyed.reserve(items.size());
  for (Common::reconItem& ri : items) keyed.emplace_back(keysOf(ri, newFirst, bySize), &ri);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return compareKeys(a.first, b.first, a.second->path, b.second->path) < 0;
  });
  std::vector<Common::reconItem> sorted;
  sorted.reserve(items.size());
  for (auto& k : keyed) sorted.push_back(std::move(*k.second));
  items = std::move(sorted);
}

void saveSortPrefs() {
  State& s = state();
  if (s.saved) return;
  s.saved =
      Saved{s.newFirst.read(), s.bySize.read(), Pred::patterns(s.first), Pred::patterns(s.last)};
}

void restoreSortPrefs() {
  State& s = state();
  if (!s.saved) return;
  s.newFirst.set(s.saved->newFirst);
  s.bySize.set(s.saved->bySize);
  Pred::setPatterns(s.first, s.saved->first);
  Pred::setPatterns(s.last, s.saved->last);
}

void clearSortPrefs() {
  State& s = state();
  s.newFirst.set(false);
  s.bySize.set(false);
  Pred::setPatterns(s.first, {});
  Pred::setPatterns(s.last, {});
}

void useNameOrder() {
  // Saving has to precede clearing, or a restore would bring back the cleared values.
  saveSortPrefs();
  clearSortPrefs();
}

void useSizeOrder() {
  saveSortPrefs();
  clearSortPrefs();
  state().bySize.set(true);
}

void toggleNewFirst() {
  saveSortPrefs();
  // The size flag and the patterns stay as they are, so after useSizeOrder this puts new files
  // first and orders by size within each group.
  state().newFirst.set(!state().newFirst.read());
}

}  // namespace Sortri
