// safelist.h — the list operations the whole program uses.
//
// Lists are std::vector values; every operation takes its lists by const reference and returns
// a new one. Lists can be very long (every entry of a large directory, every path of an archive)
// so every operation here is a loop and uses constant stack whatever the length. The names,
// argument orders and failures are those the rest of the program relies on: callers are called
// in the order documented for each operation. Failures are Platform::InvalidArgument (with the
// texts below) and Platform::NotFound.
#pragma once
#include <algorithm>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/failure.h"

namespace Safelist {

template <class T>
using List = std::vector<T>;

// f of each element, in order; f is called from the first element to the last.
template <class F, class T>
auto map(F&& f, const List<T>& l) {
  List<std::decay_t<std::invoke_result_t<F&, const T&>>> out;
  out.reserve(l.size());
  for (const T& x : l) out.push_back(f(x));
  return out;
}

// The results of map in reverse order; f is still called from the first element to the last.
template <class F, class T>
auto revMap(F&& f, const List<T>& l) {
  auto out = map(f, l);
  std::reverse(out.begin(), out.end());
  return out;
}

// f of each pair of elements at the same position, in order. Throws "List.rev_map2" when the
// lengths differ (before calling f).
template <class F, class A, class B>
auto map2(F&& f, const List<A>& l1, const List<B>& l2) {
  if (l1.size() != l2.size()) throw Platform::InvalidArgument("List.rev_map2");
  List<std::decay_t<std::invoke_result_t<F&, const A&, const B&>>> out;
  out.reserve(l1.size());
  for (size_t i = 0; i < l1.size(); ++i) out.push_back(f(l1[i], l2[i]));
  return out;
}

// The results of map2 in reverse order.
template <class F, class A, class B>
auto revMap2(F&& f, const List<A>& l1, const List<B>& l2) {
  auto out = map2(f, l1, l2);
  std::reverse(out.begin(), out.end());
  return out;
}

// l1 followed by l2.
template <class T>
List<T> append(const List<T>& l1, const List<T>& l2) {
  List<T> out;
  out.reserve(l1.size() + l2.size());
  out.insert(out.end(), l1.begin(), l1.end());
  out.insert(out.end(), l2.begin(), l2.end());
  return out;
}

// All lists joined in order.
template <class T>
List<T> concat(const List<List<T>>& lists) {
  size_t n = 0;
  for (const auto& l : lists) n += l.size();
  List<T> out;
  out.reserve(n);
  for (const auto& l : lists) out.insert(out.end(), l.begin(), l.end());
  return out;
}
template <class T>
List<T> flatten(const List<List<T>>& lists) {
  return concat(lists);
}

// The accumulator reversed, followed by all lists in order.
template <class T>
List<T> revAppendLists(const List<T>& acc, const List<List<T>>& lists) {
  List<T> out(acc.rbegin(), acc.rend());
  for (const auto& l : lists) out.insert(out.end(), l.begin(), l.end());
  return out;
}

// The lists f gives for each element, joined in order.
template <class F, class T>
auto flattenMap(F&& f, const List<T>& l) {
  std::decay_t<std::invoke_result_t<F&, const T&>> out;
  for (const T& x : l) {
    auto part = f(x);
    out.insert(out.end(), std::make_move_iterator(part.begin()),
               std::make_move_iterator(part.end()));
  }
  return out;
}

// f(... f(f(init, x1), x2) ..., xn).
template <class F, class Acc, class T>
Acc foldLeft(F&& f, Acc init, const List<T>& l) {
  for (const T& x : l) init = f(std::move(init), x);
  return init;
}

// f(x1, f(x2, ... f(xn, init))); f is called from the last element to the first.
template <class F, class T, class Acc>
Acc foldRight(F&& f, const List<T>& l, Acc init) {
  for (auto it = l.rbegin(); it != l.rend(); ++it) init = f(*it, std::move(init));
  return init;
}

// The values of f that are present, in order.
template <class F, class T>
auto filterMap(F&& f, const List<T>& l) {
  using Opt = std::decay_t<std::invoke_result_t<F&, const T&>>;
  List<typename Opt::value_type> out;
  for (const T& x : l) {
    Opt r = f(x);
    if (r) out.push_back(std::move(*r));
  }
  return out;
}

// f gives a pair of optional values per element; the result is the pair (present first
// components in order, present second components in order).
template <class F, class T>
auto filterMap2(F&& f, const List<T>& l) {
  using P = std::decay_t<std::invoke_result_t<F&, const T&>>;
  using A = typename P::first_type::value_type;
  using B = typename P::second_type::value_type;
  std::pair<List<A>, List<B>> out;
  for (const T& x : l) {
    P r = f(x);
    if (r.first) out.first.push_back(std::move(*r.first));
    if (r.second) out.second.push_back(std::move(*r.second));
  }
  return out;
}

// (elements that satisfy p, elements that do not), each in order.
template <class P, class T>
std::pair<List<T>, List<T>> filterBoth(P&& p, const List<T>& l) {
  std::pair<List<T>, List<T>> out;
  for (const T& x : l) (p(x) ? out.first : out.second).push_back(x);
  return out;
}

// (first components, second components), each in order.
template <class A, class B>
std::pair<List<A>, List<B>> split(const List<std::pair<A, B>>& pairs) {
  std::pair<List<A>, List<B>> out;
  out.first.reserve(pairs.size());
  out.second.reserve(pairs.size());
  for (const auto& [a, b] : pairs) {
    out.first.push_back(a);
    out.second.push_back(b);
  }
  return out;
}

// The pairs of elements at the same position; throws "Util.combine" when one list ends first.
template <class A, class B>
List<std::pair<A, B>> combine(const List<A>& l1, const List<B>& l2) {
  if (l1.size() != l2.size()) throw Platform::InvalidArgument("Util.combine");
  List<std::pair<A, B>> out;
  out.reserve(l1.size());
  for (size_t i = 0; i < l1.size(); ++i) out.emplace_back(l1[i], l2[i]);
  return out;
}

// The list of columns. Columns are taken while the first row has elements; a row that runs out
// while the first row still has two or more throws "Safelist.transpose (2)"; when the first row
// has one left, every row must have exactly one left, else "Safelist.transpose". Rows after an
// empty first row are not examined.
template <class T>
List<List<T>> transpose(const List<List<T>>& rows) {
  List<List<T>> cols;
  for (size_t k = 0; !rows.empty() && rows[0].size() > k; ++k) {
    bool last = rows[0].size() - k == 1;
    List<T> col;
    col.reserve(rows.size());
    for (const auto& row : rows) {
      if (last ? row.size() != k + 1 : row.size() <= k)
        throw Platform::InvalidArgument(last ? "Safelist.transpose" : "Safelist.transpose (2)");
      col.push_back(row[k]);
    }
    cols.push_back(std::move(col));
  }
  return cols;
}

// Calls f(i, element) with i counting from 0.
template <class F, class T>
void iteri(F&& f, const List<T>& l) {
  for (size_t i = 0; i < l.size(); ++i) f(i, l[i]);
}

// Every element not equal to x, in order.
template <class T>
List<T> remove(const T& x, const List<T>& l) {
  List<T> out;
  for (const T& y : l)
    if (!(y == x)) out.push_back(y);
  return out;
}

// Every pair whose first component is not equal to key, in order.
template <class K, class V>
List<std::pair<K, V>> removeAssoc(const K& key, const List<std::pair<K, V>>& pairs) {
  List<std::pair<K, V>> out;
  for (const auto& p : pairs)
    if (!(p.first == key)) out.push_back(p);
  return out;
}

// True for fewer than two elements; otherwise whether each element equals the next.
template <class T>
bool allElementsEqual(const List<T>& l) {
  for (size_t i = 1; i < l.size(); ++i)
    if (!(l[i - 1] == l[i])) return false;
  return true;
}

// ---- The ordinary operations ----

template <class F, class T>
void iter(F&& f, const List<T>& l) {
  for (const T& x : l) f(x);
}

// Throws "List.iter2" when the lengths differ (before calling f).
template <class F, class A, class B>
void iter2(F&& f, const List<A>& l1, const List<B>& l2) {
  if (l1.size() != l2.size()) throw Platform::InvalidArgument("List.iter2");
  for (size_t i = 0; i < l1.size(); ++i) f(l1[i], l2[i]);
}

template <class T>
List<T> rev(const List<T>& l) {
  return List<T>(l.rbegin(), l.rend());
}

// l1 reversed, followed by l2.
template <class T>
List<T> revAppend(const List<T>& l1, const List<T>& l2) {
  List<T> out(l1.rbegin(), l1.rend());
  out.insert(out.end(), l2.begin(), l2.end());
  return out;
}

// The first element; throws "hd" on the empty list.
template <class T>
const T& hd(const List<T>& l) {
  if (l.empty()) throw Platform::InvalidArgument("hd");
  return l.front();
}

// All but the first element; throws "tl" on the empty list.
template <class T>
List<T> tl(const List<T>& l) {
  if (l.empty()) throw Platform::InvalidArgument("tl");
  return List<T>(l.begin() + 1, l.end());
}

// The n-th element from 0; throws "List.nth" when n is negative, "nth" when the list is shorter.
template <class T>
const T& nth(const List<T>& l, long long n) {
  if (n < 0) throw Platform::InvalidArgument("List.nth");
  if (static_cast<unsigned long long>(n) >= l.size()) throw Platform::InvalidArgument("nth");
  return l[static_cast<size_t>(n)];
}

template <class T>
size_t length(const List<T>& l) {
  return l.size();
}

template <class T>
bool mem(const T& x, const List<T>& l) {
  return std::find(l.begin(), l.end(), x) != l.end();
}

// The value paired with the first occurrence of key; throws Platform::NotFound.
template <class K, class V>
const V& assoc(const K& key, const List<std::pair<K, V>>& pairs) {
  for (const auto& p : pairs)
    if (p.first == key) return p.second;
  throw Platform::NotFound();
}

template <class P, class T>
bool forAll(P&& p, const List<T>& l) {
  return std::all_of(l.begin(), l.end(), p);
}

template <class P, class T>
bool exists(P&& p, const List<T>& l) {
  return std::any_of(l.begin(), l.end(), p);
}

// The first element satisfying p; throws Platform::NotFound.
template <class P, class T>
const T& find(P&& p, const List<T>& l) {
  for (const T& x : l)
    if (p(x)) return x;
  throw Platform::NotFound();
}

template <class P, class T>
List<T> filter(P&& p, const List<T>& l) {
  List<T> out;
  for (const T& x : l)
    if (p(x)) out.push_back(x);
  return out;
}

// (elements that satisfy p, the others), each in order.
template <class P, class T>
std::pair<List<T>, List<T>> partition(P&& p, const List<T>& l) {
  return filterBoth(p, l);
}

// Sorted by cmp (negative, zero or positive); equal elements keep their order.
template <class C, class T>
List<T> stableSort(C&& cmp, const List<T>& l) {
  List<T> out = l;
  std::stable_sort(out.begin(), out.end(),
                   [&cmp](const T& a, const T& b) { return cmp(a, b) < 0; });
  return out;
}

template <class C, class T>
List<T> sort(C&& cmp, const List<T>& l) {
  return stableSort(cmp, l);
}

}  // namespace Safelist
