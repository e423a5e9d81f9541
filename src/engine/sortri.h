// sortri.h — the one order in which reconciliation items are shown and propagated.
//
// Problems and conflicts come first, then the paths the user asked to see first, the ordinary
// items, and the paths asked to come last; inside these groups optionally new files first and
// optionally smaller transfers first; the path text decides the rest. The graphical interface's
// Sort menu changes the sorting preferences for a while: the values from before its first change
// are saved once and can be restored any number of times.
#pragma once
#include <functional>

#include "replica/common.h"

namespace Sortri {

// Registers sortbysize, sortnewfirst, sortfirst and sortlast (in that order) and empties the
// saved sort state. Registering twice in one registry is Util::Fatal.
void init();

// -1, 0 or 1.
using comparator = std::function<int(const Common::reconItem&, const Common::reconItem&)>;

// A three-way comparison of items for a stable sort. sortnewfirst is read now; the other
// preferences at every comparison. Keys, the first non-zero one wins: problematic first,
// matching sortfirst first, matching sortlast last, new items first (when sortnewfirst), smaller
// transfer first (when sortbysize), then the path texts byte by byte.
comparator itemComparator();

// Stable sort of the items in itemComparator's order, the preferences read once for the
// whole sort.
void sortItems(std::vector<Common::reconItem>& items);

// Saves the four preferences' values unless a save was already made during this run.
void saveSortPrefs();
// Puts the saved values back (they stay saved); nothing when nothing was saved.
void restoreSortPrefs();
// sortnewfirst and sortbysize false, sortfirst and sortlast without patterns.
void clearSortPrefs();
// save, clear.
void useNameOrder();
// save, clear, sortbysize true.
void useSizeOrder();
// save, sortnewfirst negated.
void toggleNewFirst();

}  // namespace Sortri
