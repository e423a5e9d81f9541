// rx_match.cpp — matching: normalised nodes, their derivatives and the lazily built automaton.
#include <algorithm>
#include <cassert>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "platform/failure.h"
#include "twbase/rx.h"
#include "twbase/rx_internal.h"

namespace Rx {

using namespace internal;

// ---------------------------------------------------------------------------------------------
// Normalised nodes, interned: equal nodes are one object.

namespace {
enum NK : std::uint8_t { NBol, NEol, NSet, NAlt, NSeq, NRep, NInter, NDiff };

// Nullability bits: which following positions let a node match the empty text here.
constexpr int kNever = 0, kAtEnd = 1, kBeforeNl = 2, kBeforeOther = 4, kAlways = 7;
constexpr int kAtEol = kAtEnd | kBeforeNl;

struct Node {
  NK kind;
  bool anchors = false;   // some Bol or Eol below: nullability depends on the position
  int min = 0, max = -1;  // repetition; -1: unbounded
  std::vector<int> classes;
  std::vector<const Node*> m;
  std::size_t hash = 0;
  std::uint32_t id = 0;
  mutable std::int8_t null[2] = {-1, -1};
};

struct NodeHash {
  std::size_t operator()(const Node* n) const { return n->hash; }
};
struct NodeEq {
  bool operator()(const Node* a, const Node* b) const {
    return a->hash == b->hash && a->kind == b->kind && a->min == b->min && a->max == b->max &&
           a->classes == b->classes && a->m == b->m;
  }
};

std::size_t mix(std::size_t h, std::size_t v) {
  return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

struct Interner {
  std::unordered_set<const Node*, NodeHash, NodeEq> table{101};
  std::uint32_t nextId = 0;
};
Interner& interner() {
  static Interner* in = new Interner;  // lives for the whole process
  return *in;
}

const Node* intern(Node&& n) {
  std::size_t h = n.kind;
  h = mix(h, static_cast<std::size_t>(n.min));
  h = mix(h, static_cast<std::size_t>(n.max));
  for (int c : n.classes) h = mix(h, static_cast<std::size_t>(c));
  for (auto* x : n.m) h = mix(h, x->hash);
  n.hash = h;
  auto& in = interner();
  auto it = in.table.find(&n);
  if (it != in.table.end()) return *it;
  n.anchors = n.kind == NBol || n.kind == NEol;
  for (auto* x : n.m) n.anchors = n.anchors || x->anchors;
  n.id = in.nextId++;
  const Node* p = new Node(std::move(n));
  in.table.insert(p);
  return p;
}

const Node* mkNode(NK k, std::vector<const Node*> m) {
  Node n;
  n.kind = k;
  n.m = std::move(m);
  return intern(std::move(n));
}
const Node* mkSetNode(std::vector<int> classes) {
  Node n;
  n.kind = NSet;
  n.classes = std::move(classes);
  return intern(std::move(n));
}
const Node* mkRepNode(const Node* e, int min, int max) {
  Node n;
  n.kind = NRep;
  n.m = {e};
  n.min = min;
  n.max = max;
  return intern(std::move(n));
}

const Node* emptyNode() {
  static const Node* n = mkNode(NAlt, {});
  return n;
}
const Node* epsNode() {
  static const Node* n = mkNode(NSeq, {});
  return n;
}
const Node* universalNode() {
  static const Node* n = mkNode(NInter, {});
  return n;
}
const Node* bolNode() {
  static const Node* n = mkNode(NBol, {});
  return n;
}
const Node* eolNode() {
  static const Node* n = mkNode(NEol, {});
  return n;
}

// The total order that sorts alternatives and intersections; sequences with equal first members
// come together, so that merging can combine them.
bool less(const Node* a, const Node* b) {
  if (a->kind != b->kind) return a->kind < b->kind;
  if (a->kind == NSeq) {
    auto first = [](const Node* n) {
      return n->m.empty() ? -1 : static_cast<long long>(n->m[0]->id);
    };
    if (first(a) != first(b)) return first(a) < first(b);
  }
  return a->id < b->id;
}

// A sequence of two or more members is kept as a chain of pairs (first member, rest), the rest
// being the sequence of the remaining members or the last member itself. Interning then shares
// every suffix, so a derivative that drops the first member costs one lookup, not a copy.
bool isSeq(const Node* n) { return n->kind == NSeq && !n->m.empty(); }

// The members of a sequence node in order (a non-sequence is its own single member).
void appendMembers(const Node* n, std::vector<const Node*>& out) {
  while (isSeq(n)) {
    out.push_back(n->m[0]);
    n = n->m[1];
  }
  if (n != epsNode()) out.push_back(n);
}

const Node* seqList(const std::vector<const Node*>& l) {
  if (l.empty()) return epsNode();
  const Node* r = l.back();
  for (auto i = l.rbegin() + 1; i != l.rend(); ++i) r = mkNode(NSeq, {*i, r});
  return r;
}

const Node* seq2(const Node* a, const Node* b) {
  if (a == emptyNode() || b == emptyNode()) return emptyNode();
  if (a == epsNode()) return b;
  if (b == epsNode()) return a;
  if (!isSeq(a)) return mkNode(NSeq, {a, b});
  std::vector<const Node*> m;
  appendMembers(a, m);
  const Node* r = b;
  for (auto i = m.rbegin(); i != m.rend(); ++i) r = mkNode(NSeq, {*i, r});
  return r;
}

const Node* restOf(const Node* s) { return s->m[1]; }

const Node* alt2(const Node* a, const Node* b);

// Two sequences with the same first member: the shared prefix once, then the two rests. The
// prefix is walked in a loop: long patterns with a long common start must not recurse.
const Node* combine(const Node* a, const Node* b) {
  std::vector<const Node*> prefix;
  while (isSeq(a) && isSeq(b) && a->m[0] == b->m[0]) {
    prefix.push_back(a->m[0]);
    a = restOf(a);
    b = restOf(b);
  }
  const Node* r = alt2(a, b);
  for (auto i = prefix.rbegin(); i != prefix.rend(); ++i) r = seq2(*i, r);
  return r;
}

std::vector<const Node*> merge(const std::vector<const Node*>& l1,
                               const std::vector<const Node*>& l2) {
  std::deque<const Node*> a(l1.begin(), l1.end()), b(l2.begin(), l2.end());
  std::vector<const Node*> out;
  while (!a.empty() && !b.empty()) {
    const Node *x = a.front(), *y = b.front();
    if (x == y) {
      out.push_back(x);
      a.pop_front();
      b.pop_front();
    } else if (isSeq(x) && isSeq(y) && x->m[0] == y->m[0]) {
      a.front() = combine(x, y);
      b.pop_front();
    } else if (less(x, y)) {
      out.push_back(x);
      a.pop_front();
    } else {
      out.push_back(y);
      b.pop_front();
    }
  }
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

const Node* alt2(const Node* a, const Node* b) {
  if (a == b) return a;
  if (a == emptyNode()) return b;
  if (b == emptyNode()) return a;
  if (isSeq(a) && isSeq(b) && a->m[0] == b->m[0]) return combine(a, b);
  bool altA = a->kind == NAlt, altB = b->kind == NAlt;
  if (altA && altB) return mkNode(NAlt, merge(a->m, b->m));
  if (altA && a->m.size() == 1 && a->m[0] == b) return b;
  if (altB && b->m.size() == 1 && b->m[0] == a) return a;
  if (altA) return mkNode(NAlt, merge(a->m, {b}));
  if (altB) return mkNode(NAlt, merge({a}, b->m));
  return less(a, b) ? mkNode(NAlt, {a, b}) : mkNode(NAlt, {b, a});
}

const Node* rep(const Node* e, int min, int max) {
  if (e == emptyNode()) return min == 0 ? epsNode() : emptyNode();
  if (e == epsNode()) return epsNode();
  if (max == 0) return epsNode();
  if (min == 0 && max == 1) return alt2(epsNode(), e);
  if (min == 1 && max == 1) return e;
  return mkRepNode(e, min, max);
}

// Sorted union of two sorted member lists, duplicates dropped.
std::vector<const Node*> unionSorted(const std::vector<const Node*>& a,
                                     const std::vector<const Node*>& b) {
  std::vector<const Node*> out;
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out), less);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

const Node* inter2(const Node* a, const Node* b) {
  if (a == b) return a;
  if (a == universalNode()) return b;
  if (b == universalNode()) return a;
  bool ia = a->kind == NInter, ib = b->kind == NInter;
  if (ia && ib) return mkNode(NInter, unionSorted(a->m, b->m));
  if (ia && a->m.size() == 1 && a->m[0] == b) return b;
  if (ib && b->m.size() == 1 && b->m[0] == a) return a;
  if (ia) return mkNode(NInter, unionSorted(a->m, {b}));
  if (ib) return mkNode(NInter, unionSorted({a}, b->m));
  return less(a, b) ? mkNode(NInter, {a, b}) : mkNode(NInter, {b, a});
}

const Node* diff2(const Node* a, const Node* b) {
  if (a == b) return emptyNode();
  if (a == emptyNode()) return emptyNode();
  if (a->kind == NDiff) return diff2(a->m[0], alt2(a->m[1], b));
  if (b == emptyNode()) return a;
  return mkNode(NDiff, {a, b});
}

// ---------------------------------------------------------------------------------------------
// Nullability and derivatives

int nullable(const Node* n, bool atLineStart) {
  std::int8_t& memo = n->null[atLineStart ? 1 : 0];
  if (memo >= 0) return memo;
  int r = kNever;
  switch (n->kind) {
    case NBol:
      r = atLineStart ? kAlways : kNever;
      break;
    case NEol:
      r = kAtEol;
      break;
    case NSet:
      r = kNever;
      break;
    case NAlt:
      for (auto* x : n->m) {
        r |= nullable(x, atLineStart);
        if (r == kAlways) break;
      }
      break;
    case NSeq: {
      r = kAlways;
      const Node* x = n;
      for (; isSeq(x) && r != kNever; x = x->m[1]) r &= nullable(x->m[0], atLineStart);
      if (r != kNever && x != epsNode()) r &= nullable(x, atLineStart);
      break;
    }
    case NInter:
      r = kAlways;
      for (auto* x : n->m) {
        r &= nullable(x, atLineStart);
        if (r == kNever) break;
      }
      break;
    case NRep:
      r = n->min == 0 ? kAlways : nullable(n->m[0], atLineStart);
      break;
    case NDiff:
      r = nullable(n->m[0], atLineStart) & ~nullable(n->m[1], atLineStart) & kAlways;
      break;
  }
  memo = static_cast<std::int8_t>(r);
  return r;
}

struct DerivKey {
  const Node* n;
  int c;
  bool atLineStart;
  int nl;
  friend bool operator==(const DerivKey&, const DerivKey&) = default;
};
struct DerivKeyHash {
  std::size_t operator()(const DerivKey& k) const {
    return mix(mix(mix(k.n->hash, static_cast<std::size_t>(k.c)), k.atLineStart),
               static_cast<std::size_t>(k.nl));
  }
};
std::unordered_map<DerivKey, const Node*, DerivKeyHash>& derivMemo() {
  static auto* m = new std::unordered_map<DerivKey, const Node*, DerivKeyHash>(101);
  return *m;
}

const Node* deriv(const Node* n, int c, bool als, int nl) {
  DerivKey key{n, c, als, nl};
  auto& memo = derivMemo();
  if (auto it = memo.find(key); it != memo.end()) return it->second;
  // The anchors are judged at the position before the byte c.
  const int bit = c == nl ? kBeforeNl : kBeforeOther;
  const Node* r = emptyNode();
  switch (n->kind) {
    case NBol:
    case NEol:
      break;
    case NSet:
      if (std::binary_search(n->classes.begin(), n->classes.end(), c)) r = epsNode();
      break;
    case NAlt:
      for (auto it = n->m.rbegin(); it != n->m.rend(); ++it) r = alt2(deriv(*it, c, als, nl), r);
      break;
    case NSeq: {
      // x1 x2 ... xk: d(x1) rest1, plus d(x2) rest2 when x1 can be skipped here, and so on.
      std::vector<const Node*> terms;
      const Node* x = n;
      for (;;) {
        if (!isSeq(x)) {
          if (x != epsNode()) terms.push_back(deriv(x, c, als, nl));
          break;
        }
        terms.push_back(seq2(deriv(x->m[0], c, als, nl), x->m[1]));
        if (!(nullable(x->m[0], als) & bit)) break;
        x = x->m[1];
      }
      for (auto it = terms.rbegin(); it != terms.rend(); ++it) r = alt2(*it, r);
      break;
    }
    case NRep: {
      const Node* e = n->m[0];
      int min1 = n->min > 0 ? n->min - 1 : 0;
      int max1 = n->max < 0 ? -1 : n->max - 1;
      const Node* tail = rep(e, min1, max1);
      r = seq2(deriv(e, c, als, nl), tail);
      // e{n,m} is e e{n-1,m-1}: when e can match the empty text here, the tail may start at once.
      // Without anchors that case is already covered (e then matches the empty text anywhere).
      if (n->min > 0 && e->anchors && (nullable(e, als) & bit))
        r = alt2(r, deriv(tail, c, als, nl));
      break;
    }
    case NInter:
      r = universalNode();
      for (auto it = n->m.rbegin(); it != n->m.rend(); ++it) r = inter2(deriv(*it, c, als, nl), r);
      break;
    case NDiff:
      r = diff2(deriv(n->m[0], c, als, nl), deriv(n->m[1], c, als, nl));
      break;
  }
  memo.emplace(key, r);
  return r;
}

std::uint64_t gTransitions = 0;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Automata

// A state's row is a slice of one flat table, and a transition is stored as the target's row
// offset, so that a warm byte costs one class lookup and one dependent table load.
struct State {
  bool notDead = false;
  bool atLineStart = false;
  bool final = false;
  const Node* node = nullptr;
};

namespace {
constexpr std::int32_t kNotComputed = -1;  // a row entry whose transition is not computed yet
constexpr std::int32_t kNoDeadState = -2;

struct StateKey {
  const Node* n;
  bool als;
  friend bool operator==(const StateKey&, const StateKey&) = default;
};
struct StateKeyHash {
  std::size_t operator()(const StateKey& k) const { return mix(k.n->hash, k.als); }
};
}  // namespace

struct Automaton {
  std::uint8_t classOf[256];
  int classCount = 0;
  int nlClass = 0;
  std::int32_t initial = 0;          // row offset of the initial state
  std::int32_t dead = kNoDeadState;  // row offset of the dead state, once it exists
  std::vector<std::int32_t> next;    // the rows, one after another: target row offsets
  std::vector<State> states;         // by row offset / classCount
  std::unordered_map<StateKey, std::int32_t, StateKeyHash> table{97};
};

// Here, where Automaton is complete.
t::Impl::Impl(TreeP t) : tree(std::move(t)) {}
t::Impl::~Impl() = default;

namespace {
// The row offset of the state for (node, atLineStart), created when new. There is one dead
// state: where nothing can match, the line position no longer matters.
std::int32_t findState(Automaton& a, bool als, const Node* n) {
  if (n == emptyNode()) als = false;
  auto it = a.table.find({n, als});
  if (it != a.table.end()) return it->second;
  State st;
  st.notDead = n != emptyNode();
  st.atLineStart = als;
  st.final = (nullable(n, als) & kAtEnd) != 0;
  st.node = n;
  auto off = static_cast<std::int32_t>(a.next.size());
  a.next.insert(a.next.end(), static_cast<std::size_t>(a.classCount), kNotComputed);
  a.states.push_back(st);
  if (!st.notDead) a.dead = off;
  a.table.emplace(StateKey{n, als}, off);
  return off;
}

const State& stateAt(const Automaton& a, std::int32_t off) {
  return a.states[static_cast<std::size_t>(off / a.classCount)];
}

std::int32_t transition(Automaton& a, std::int32_t off, int c) {
  ++gTransitions;
  const State& s = stateAt(a, off);
  const Node* d = deriv(s.node, c, s.atLineStart, a.nlClass);
  std::int32_t target = findState(a, c == a.nlClass, d);
  a.next[static_cast<std::size_t>(off + c)] = target;
  return target;
}

void marks(const TreeP& tr, bool (&mark)[257], std::unordered_set<const Tree*>& seen) {
  if (!seen.insert(tr.get()).second) return;
  switch (tr->kind) {
    case Kind::Bol:
    case Kind::Eol:
      mark[10] = mark[11] = true;
      break;
    case Kind::Chars:
      for (auto [lo, hi] : tr->set.intervals()) mark[lo] = mark[hi + 1] = true;
      break;
    default:
      for (auto& m : tr->members) marks(m, mark, seen);
  }
}

struct Translator {
  Automaton& a;
  std::map<CharSet, const Node*> sets;
  std::unordered_map<const Tree*, const Node*> done;

  const Node* setNode(const CharSet& cs) {
    auto& iv = cs.intervals();
    if (iv.size() == 1 && iv[0].first == iv[0].second) return mkSetNode({a.classOf[iv[0].first]});
    auto it = sets.find(cs);
    if (it != sets.end()) return it->second;
    std::vector<int> cls;
    for (auto [lo, hi] : iv)
      for (int c = a.classOf[lo]; c <= a.classOf[hi]; ++c) cls.push_back(c);
    const Node* n = mkSetNode(std::move(cls));
    sets.emplace(cs, n);
    return n;
  }

  const Node* tr(const TreeP& t) { return trRaw(*t); }

  const Node* trRaw(const Tree& tree) {
    const Tree* t = &tree;
    auto it = done.find(t);
    if (it != done.end()) return it->second;
    const Node* r = nullptr;
    const auto& m = t->members;
    switch (t->kind) {
      case Kind::Bol:
        r = bolNode();
        break;
      case Kind::Eol:
        r = eolNode();
        break;
      case Kind::Chars:
        r = setNode(t->set);
        break;
      case Kind::Sequence: {
        // Folding seq2 from the right, done in one pass: the parsers nest sequences in pairs, and
        // a long pattern must not leave a node per prefix behind.
        std::vector<const Node*> items;
        std::vector<const Tree*> todo{t};
        bool none = false;
        while (!todo.empty() && !none) {
          const Tree* x = todo.back();
          todo.pop_back();
          if (x->kind == Kind::Sequence && !done.count(x)) {
            for (auto i = x->members.rbegin(); i != x->members.rend(); ++i)
              todo.push_back(i->get());
            continue;
          }
          const Node* n = x->kind == Kind::Sequence ? done.at(x) : trRaw(*x);
          if (n == emptyNode()) none = true;
          appendMembers(n, items);
        }
        r = none ? emptyNode() : seqList(std::move(items));
        break;
      }
      case Kind::Alternative:
        r = emptyNode();
        for (auto i = m.rbegin(); i != m.rend(); ++i) r = alt2(tr(*i), r);
        break;
      case Kind::Repeat:
        r = rep(tr(m[0]), t->min, t->max ? *t->max : -1);
        break;
      case Kind::Intersection:
        r = universalNode();
        for (auto i = m.rbegin(); i != m.rend(); ++i) r = inter2(tr(*i), r);
        break;
      case Kind::Difference:
        r = diff2(tr(m[0]), tr(m[1]));
        break;
    }
    done.emplace(t, r);
    return r;
  }
};

std::unique_ptr<Automaton> compile(const TreeP& tree) {
  auto a = std::make_unique<Automaton>();
  bool mark[257] = {};
  std::unordered_set<const Tree*> seen;
  marks(tree, mark, seen);
  a->classOf[0] = 0;
  for (int b = 1; b < 256; ++b)
    a->classOf[b] = static_cast<std::uint8_t>(a->classOf[b - 1] + (mark[b] ? 1 : 0));
  a->classCount = a->classOf[255] + 1;
  a->nlClass = a->classOf[10];
  Translator t{*a, {}, {}};
  const Node* n = t.tr(tree);
  a->initial = findState(*a, true, n);
  return a;
}

void print(const Node* n, bool nested, bool inSeqOrRep, std::string& out) {
  switch (n->kind) {
    case NSet: {
      out += '[';
      for (std::size_t i = 0; i < n->classes.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(n->classes[i]);
      }
      out += ']';
      break;
    }
    case NAlt:
      if (nested) out += '(';
      for (std::size_t i = 0; i < n->m.size(); ++i) {
        if (i) out += '|';
        print(n->m[i], true, false, out);
      }
      if (nested) out += ')';
      break;
    case NSeq: {
      if (inSeqOrRep) out += '(';
      std::vector<const Node*> m;
      appendMembers(n, m);
      for (auto* x : m) print(x, true, true, out);
      if (inSeqOrRep) out += ')';
      break;
    }
    case NRep:
      print(n->m[0], true, true, out);
      if (n->min == 0 && n->max < 0) {
        out += '*';
      } else {
        out +=
            '{' + std::to_string(n->min) + ',' + (n->max < 0 ? "" : std::to_string(n->max)) + '}';
      }
      break;
    default:
      out += '?';
  }
}
}  // namespace

namespace {
// Automata grow as they match, and the nodes and derivatives are shared by all of them: a match
// on one thread must not run beside a match on another (update detection scans both replicas at
// once).
std::recursive_mutex& matchLock() {
  static std::recursive_mutex m;
  return m;
}
}  // namespace

Automaton& compiled(const t& r) {
  std::lock_guard<std::recursive_mutex> lock(matchLock());
  auto& c = r.impl_->compiled;
  if (!c) c = compile(r.impl_->tree);
  return *c;
}

Automaton& searchCompiled(const t& r) {
  std::lock_guard<std::recursive_mutex> lock(matchLock());
  auto& c = r.impl_->search;
  if (!c) {
    TreeP anyStar = mkRep(mkChars(CharSet::full()), 0, std::nullopt);
    c = compile(mkList(Kind::Sequence, {anyStar, r.impl_->tree, anyStar}));
  }
  return *c;
}

bool matchCompiled(Automaton& a, std::string_view s) {
  std::lock_guard<std::recursive_mutex> lock(matchLock());
  const std::uint8_t* cls = a.classOf;
  const std::int32_t* next = a.next.data();
  std::int32_t dead = a.dead;
  std::int32_t off = a.initial;
  for (unsigned char b : s) {
    int c = cls[b];
    std::int32_t nx = next[off + c];
    if (nx < 0) {
      nx = transition(a, off, c);
      next = a.next.data();
      dead = a.dead;
    }
    if (nx == dead) return false;
    off = nx;
  }
  return stateAt(a, off).final;
}

bool matchString(const t& r, std::string_view s) {
  std::lock_guard<std::recursive_mutex> lock(matchLock());
  return matchCompiled(compiled(r), s);
}

bool search(const t& r, std::string_view s) {
  std::lock_guard<std::recursive_mutex> lock(matchLock());
  return matchCompiled(searchCompiled(r), s);
}

std::optional<std::size_t> matchPrefix(const t& r, std::string_view s, std::size_t pos) {
  if (pos > s.size()) throw Platform::InvalidArgument("Rx.matchPrefix: position out of range");
  std::lock_guard<std::recursive_mutex> lock(matchLock());
  Automaton& a = compiled(r);
  std::int32_t off = a.initial;
  std::optional<std::size_t> best;
  if (stateAt(a, off).final) best = pos;
  for (std::size_t i = pos; i < s.size(); ++i) {
    int c = a.classOf[static_cast<unsigned char>(s[i])];
    std::int32_t nx = a.next[static_cast<std::size_t>(off + c)];
    if (nx < 0) nx = transition(a, off, c);
    if (nx == a.dead) break;
    off = nx;
    if (stateAt(a, off).final) best = i + 1;
  }
  if (!best) return std::nullopt;
  return *best - pos;
}

std::uint64_t transitionsComputed() { return gTransitions; }
std::size_t stateCount(const Automaton& a) { return a.states.size(); }
int classCount(const Automaton& a) { return a.classCount; }

std::string debugString(const Automaton& a) {
  std::string out;
  print(stateAt(a, a.initial).node, false, false, out);
  return out;
}

}  // namespace Rx
