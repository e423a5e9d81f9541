// rx.cpp — character sets, expression trees and the combinators of rx.h.
#include "twbase/rx.h"

#include <algorithm>
#include <unordered_map>

#include "platform/failure.h"
#include "twbase/rx_internal.h"

namespace Rx {

using namespace internal;

// ---------------------------------------------------------------------------------------------
// Character sets

namespace {
// Brings intervals into the form the other set operations rely on: ascending, disjoint and with a
// gap between neighbours.
std::vector<CharSet::Interval> normalise(std::vector<CharSet::Interval> v) {
  std::sort(v.begin(), v.end());
  std::vector<CharSet::Interval> out;
  for (auto [lo, hi] : v) {
    // The + 1 also joins intervals that merely touch, so {5,7} and {1,4} become {1,7}. The max
    // keeps the longer end when one interval lies inside the previous one.
    if (!out.empty() && lo <= out.back().second + 1) {
      out.back().second = std::max(out.back().second, hi);
    } else {
      out.emplace_back(lo, hi);
    }
  }
  return out;
}
}  // namespace

CharSet CharSet::single(int c) { return CharSet({{c, c}}); }

CharSet CharSet::range(int a, int b) {
  if (a > b) std::swap(a, b);
  return CharSet({{a, b}});
}

CharSet CharSet::unite(const CharSet& o) const {
  std::vector<Interval> v = iv_;
  v.insert(v.end(), o.iv_.begin(), o.iv_.end());
  return CharSet(normalise(std::move(v)));
}

// Sweeps both sorted lists in step. The result needs no normalise(), because a gap in either
// operand stays a gap in the output.
CharSet CharSet::intersect(const CharSet& o) const {
  std::vector<Interval> out;
  std::size_t i = 0, j = 0;
  while (i < iv_.size() && j < o.iv_.size()) {
    int lo = std::max(iv_[i].first, o.iv_[j].first);
    int hi = std::min(iv_[i].second, o.iv_[j].second);
    if (lo <= hi) out.emplace_back(lo, hi);
    // Drops the interval that ends first, since nothing later in the other list can meet it. On
    // equal ends either may go.
    if (iv_[i].second < o.iv_[j].second) {
      ++i;
    } else {
      ++j;
    }
  }
  return CharSet(std::move(out));
}

CharSet CharSet::complement(int lo, int hi) const {
  std::vector<Interval> out;
  // Lowest value not yet known to be in the set or reported. Within 0 to 255, the set {10,10}
  // gives {0,9} and then, after the loop, {11,255}.
  int next = lo;
  for (auto [a, b] : iv_) {
    if (b < lo || a > hi) continue;
    if (a > next) out.emplace_back(next, a - 1);
    next = std::max(next, b + 1);
  }
  if (next <= hi) out.emplace_back(next, hi);
  return CharSet(std::move(out));
}

CharSet CharSet::shift(int d) const {
  std::vector<Interval> v;
  for (auto [a, b] : iv_) {
    int lo = a + d, hi = b + d;
    // Intervals moved wholly outside the byte range vanish; those partly outside are clipped to
    // 0..255.
    if (hi < 0 || lo > 255) continue;
    v.emplace_back(std::max(lo, 0), std::min(hi, 255));
  }
  return CharSet(normalise(std::move(v)));
}

bool CharSet::contains(int c) const {
  for (auto [a, b] : iv_) {
    // Ascending order allows the early exit: every later interval starts even higher.
    if (c < a) return false;
    if (c <= b) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Trees and combinators

namespace internal {
TreeP mk(Kind k) {
  auto t = std::make_shared<Tree>();
  t->kind = k;
  return t;
}
TreeP mkChars(CharSet cs) {
  auto t = std::make_shared<Tree>();
  t->kind = Kind::Chars;
  t->set = std::move(cs);
  return t;
}
TreeP mkList(Kind k, std::vector<TreeP> l) {
  auto t = std::make_shared<Tree>();
  t->kind = k;
  t->members = std::move(l);
  return t;
}
TreeP mkRep(TreeP r, int min, std::optional<int> max) {
  auto t = std::make_shared<Tree>();
  t->kind = Kind::Repeat;
  t->members = {std::move(r)};
  t->min = min;
  t->max = max;
  return t;
}
TreeP mkByte(int c) { return mkChars(CharSet::single(c)); }
// An option is a choice between the empty sequence and r.
TreeP mkOpt(TreeP r) {
  return mkList(Kind::Alternative, {mkList(Kind::Sequence, {}), std::move(r)});
}
}  // namespace internal

namespace {
// Takes the operands' tree pointers without copying nodes, so expressions share subtrees.
std::vector<TreeP> trees(const std::vector<t>& l) {
  std::vector<TreeP> v;
  v.reserve(l.size());
  for (auto& r : l) v.push_back(r.treePtr());
  return v;
}
}  // namespace

t::t(TreeP tree) : impl_(std::make_shared<Impl>(std::move(tree))) {}

t str(std::string_view s) {
  std::vector<TreeP> v;
  // Going through unsigned char keeps bytes above 127 in 128..255 where plain char is signed.
  for (unsigned char c : s) v.push_back(mkByte(c));
  return t(mkList(Kind::Sequence, std::move(v)));
}

// Each byte stands for itself; "a-z" means the three characters a, - and z.
t set(std::string_view s) {
  CharSet cs;
  for (unsigned char c : s) cs = cs.unite(CharSet::single(c));
  return t(mkChars(cs));
}

t seq(const std::vector<t>& l) { return t(mkList(Kind::Sequence, trees(l))); }
t alt(const std::vector<t>& l) { return t(mkList(Kind::Alternative, trees(l))); }
t inter(const std::vector<t>& l) { return t(mkList(Kind::Intersection, trees(l))); }
t diff(const t& a, const t& b) { return t(mkList(Kind::Difference, {a.treePtr(), b.treePtr()})); }

// An absent max means no upper bound. Equal bounds are accepted, including 0 and 0.
t rep(const t& r, int min, std::optional<int> max) {
  if (min < 0 || (max && *max < min)) throw Platform::InvalidArgument("Rx.rep");
  return t(mkRep(r.treePtr(), min, max));
}
t rep0(const t& r) { return rep(r, 0, std::nullopt); }
t rep1(const t& r) { return rep(r, 1, std::nullopt); }
t opt(const t& r) { return t(mkOpt(r.treePtr())); }
// A choice with no members matches nothing, whereas the sequence with no members in epsilon()
// matches the empty string.
t empty() { return t(mkList(Kind::Alternative, {})); }
t epsilon() { return t(mkList(Kind::Sequence, {})); }
t bol() { return t(mk(Kind::Bol)); }
t eol() { return t(mk(Kind::Eol)); }
t any() { return t(mkChars(CharSet::full())); }
t notnl() { return t(mkChars(CharSet::full().intersect(CharSet::single(10).complement()))); }

namespace {
// Latin-1 capitals whose small letter lies 32 higher. 215, the multiplication sign, is left out,
// as its counterpart 247 is the division sign.
const CharSet& upperLetters() {
  static const CharSet u =
      CharSet::range(65, 90).unite(CharSet::range(192, 214)).unite(CharSet::range(216, 222));
  return u;
}

// Rebuilds the tree with both cases in every character set. The memo, keyed by node address, folds
// a shared subtree once and keeps it shared in the result; the keys stay valid because the
// caller's expression holds the original nodes.
TreeP foldCase(const TreeP& tr, std::unordered_map<const Tree*, TreeP>& memo) {
  auto it = memo.find(tr.get());
  if (it != memo.end()) return it->second;
  TreeP out;
  switch (tr->kind) {
    case Kind::Bol:
    case Kind::Eol:
      out = tr;
      break;
    case Kind::Chars: {
      const CharSet& u = upperLetters();
      static const CharSet l = u.shift(32);
      const CharSet& s = tr->set;
      // Adds the missing case in both directions: {65,65} gains 97, and {97,97} gains 65.
      out = mkChars(s.unite(s.intersect(u).shift(32)).unite(s.intersect(l).shift(-32)));
      break;
    }
    default: {
      // Works on a copy, since other expressions may share the original node.
      auto n = std::make_shared<Tree>(*tr);
      for (auto& m : n->members) m = foldCase(m, memo);
      out = n;
    }
  }
  memo.emplace(tr.get(), out);
  return out;
}
}  // namespace

t caseInsensitive(const t& r) {
  std::unordered_map<const Tree*, TreeP> memo;
  return t(foldCase(r.treePtr(), memo));
}

}  // namespace Rx
