// rx.h — the system's own regular expressions and globs over byte strings.
//
// An expression is a tree (sets of bytes, sequence, alternative, repetition, intersection,
// difference, line anchors) made by the regular-expression parser, the glob parser or the
// combinators. Matching always concerns whole texts. On first use an expression is compiled into
// a deterministic automaton that is built lazily: states are normalised expressions over byte
// classes, and each transition is a derivative computed the first time a subject needs it and
// kept in the state's row. Once warm, a byte costs one class lookup and one row lookup.
//
// Nullability and derivatives are memoised in process-wide tables that are never emptied; node
// values are interned, so equal nodes are one object. Nothing here takes a lock: the whole
// program runs on one operating-system thread and no cooperative switch happens inside a match.
//
// Nullability keeps one bit per kind of position that can follow (end of text, newline, other
// byte), so that differences of expressions with anchors are exact: diff(epsilon, eol) does not
// match the empty text.
#pragma once
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Rx {

// The two parser failures. They carry no text; callers name the offending pattern.
class ParseError : public std::exception {
 public:
  const char* what() const noexcept override { return "Rx.Parse_error"; }
};
class NotSupported : public std::exception {
 public:
  const char* what() const noexcept override { return "Rx.Not_supported"; }
};

// A pattern beyond the limits below: refused before anything is built, so that no pattern can
// exhaust the stack or the memory. Callers name the offending pattern and where it came from.
class TooComplex : public std::exception {
 public:
  const char* what() const noexcept override { return "Rx.Too_complex"; }
};
// At most this many bytes in a pattern, this many levels of parentheses (or of brace groups in a
// glob), and this many texts from the expansion of a glob's braces.
inline constexpr std::size_t maxLength = 65536;
inline constexpr int maxDepth = 500;
inline constexpr std::size_t maxExpansions = 10000;

// A set of bytes: sorted, disjoint, non-adjacent closed intervals within 0..255.
class CharSet {
 public:
  using Interval = std::pair<int, int>;
  CharSet() = default;
  static CharSet single(int c);
  // The bytes between a and b, given in either order.
  static CharSet range(int a, int b);
  static CharSet full() { return range(0, 255); }

  CharSet unite(const CharSet& o) const;
  CharSet intersect(const CharSet& o) const;
  // The bytes of lo..hi not in the set.
  CharSet complement(int lo = 0, int hi = 255) const;
  // Every interval moved by d; intervals that leave 0..255 entirely are dropped.
  CharSet shift(int d) const;
  bool contains(int c) const;
  bool isEmpty() const { return iv_.empty(); }

  const std::vector<Interval>& intervals() const { return iv_; }
  friend bool operator==(const CharSet&, const CharSet&) = default;
  friend auto operator<=>(const CharSet&, const CharSet&) = default;

 private:
  explicit CharSet(std::vector<Interval> iv) : iv_(std::move(iv)) {}
  std::vector<Interval> iv_;
};

enum class Kind { Bol, Eol, Chars, Sequence, Alternative, Repeat, Intersection, Difference };

// The expression tree. Trees are immutable and shared between expressions.
struct Tree {
  Kind kind;
  CharSet set;                                       // Chars
  std::vector<std::shared_ptr<const Tree>> members;  // Sequence, Alternative, Intersection;
                                                     // Repeat: [r]; Difference: [a, b]
  int min = 0;                                       // Repeat
  std::optional<int> max;                            // Repeat; none: unbounded
};
using TreeP = std::shared_ptr<const Tree>;

struct Automaton;

// An expression value: the tree and its two automata, built at most once each, on first use.
// Copies share the tree and the automata.
class t {
 public:
  explicit t(TreeP tree);
  const Tree& tree() const { return *impl_->tree; }
  const TreeP& treePtr() const { return impl_->tree; }

 private:
  struct Impl {
    TreeP tree;
    std::unique_ptr<Automaton> compiled, search;
    explicit Impl(TreeP t);
    ~Impl();
  };
  std::shared_ptr<Impl> impl_;
  friend Automaton& compiled(const t& r);
  friend Automaton& searchCompiled(const t& r);
};

// Parsers.
// The regular-expression syntax; throws ParseError, NotSupported or TooComplex.
t rx(std::string_view s);
// A glob; with noDot, no wildcard matches a "." that begins a path component. Throws ParseError
// or TooComplex.
t globMode(bool noDot, std::string_view s);
t glob(std::string_view s);
// Brace expansion: every combination, the leftmost group varying slowest. Throws ParseError or
// TooComplex.
std::vector<std::string> expandBraces(std::string_view s);
// alt of globMode(noDot, x) over expandBraces(s), in order.
t globxMode(bool noDot, std::string_view s);
t globx(std::string_view s);

// Combinators.
t str(std::string_view s);  // the text itself; "" matches only the empty text
t set(std::string_view s);  // one byte of the text; "" matches nothing
t seq(const std::vector<t>& l);
t alt(const std::vector<t>& l);
t inter(const std::vector<t>& l);  // the empty list matches every text
t diff(const t& a, const t& b);
// Platform::InvalidArgument "Rx.rep" for a negative minimum or a maximum below it.
t rep(const t& r, int min, std::optional<int> max);
t rep0(const t& r);
t rep1(const t& r);
t opt(const t& r);
t empty();
t epsilon();
t bol();
t eol();
t any();
t notnl();
// The same expression ignoring the case of ASCII and Latin-1 letters.
t caseInsensitive(const t& r);

// Matching. All matches concern whole texts unless said otherwise. Matches may come from several
// threads: they take their turn.
Automaton& compiled(const t& r);
// The automaton of (any*, r, any*).
Automaton& searchCompiled(const t& r);
bool matchCompiled(Automaton& a, std::string_view s);
bool matchString(const t& r, std::string_view s);
// Whether some substring of s matches.
bool search(const t& r, std::string_view s);
// Length of the longest prefix of s from pos that matches, or none. The walk starts in the
// initial state whatever byte precedes pos. Platform::InvalidArgument unless 0 <= pos <= size.
std::optional<std::size_t> matchPrefix(const t& r, std::string_view s, std::size_t pos);

// For tests and tuning: transitions computed so far in the whole process, and the number of
// states and classes of an automaton.
std::uint64_t transitionsComputed();
std::size_t stateCount(const Automaton& a);
int classCount(const Automaton& a);
// Debugging printer of an automaton's initial node (anchors, intersections and differences are
// shown as "?").
std::string debugString(const Automaton& a);

}  // namespace Rx
