/*
 * Checks the Rx pattern library in two ways: random trees are run through both Rx's matcher and a
 * slow reference matcher that must agree with it, and tables of hand-written patterns pin what the
 * regular-expression, glob and brace syntaxes accept and refuse. The reference reads the tree
 * inside an Rx::t and works with sets of positions, so it shares no automaton code with the
 * functions it judges. The later tests look at the automaton itself: when transitions are
 * computed, how many states arise, how it prints. The last ones build patterns exactly at the
 * length and depth limits and just past them.
 */
#include "twbase/rx.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "platform/failure.h"

namespace {

// ---------------------------------------------------------------------------------------------
// A reference matcher straight from the meaning of each tree: the set of end positions that a
// tree reaches from a start position of the whole subject (anchors look at the subject).

using Ends = std::vector<bool>;

// The result has n + 1 flags, one for each position a match can end at, including the end of the
// text. Recursion follows the tree, and a flag set stands for all ways of matching at once, so no
// backtracking is needed. For the tree of a* on "aab" from 0 the flags 0, 1 and 2 are set.
Ends refEnds(const Rx::Tree& t, const std::string& s, std::size_t i) {
  const std::size_t n = s.size();
  Ends r(n + 1, false);
  // Carries a whole set of positions through one more tree: the union of the ends reached from
  // each position set in `from`. Sequence and Repeat are both built from it.
  auto step = [&](const Rx::Tree& m, const Ends& from) {
    Ends out(n + 1, false);
    for (std::size_t j = 0; j <= n; ++j) {
      if (!from[j]) continue;
      Ends e = refEnds(m, s, j);
      for (std::size_t k = 0; k <= n; ++k) out[k] = out[k] || e[k];
    }
    return out;
  };
  switch (t.kind) {
    case Rx::Kind::Bol:
      // Anchors consume nothing: the one end they can reach is i itself. The test i == 0 comes
      // first so that s[i - 1] is not read before the text.
      r[i] = i == 0 || s[i - 1] == '\n';
      break;
    case Rx::Kind::Eol:
      r[i] = i == n || s[i] == '\n';
      break;
    case Rx::Kind::Chars:
      // At the end of the text there is no byte to take, so r stays empty. The cast keeps bytes
      // from 0x80 up from turning into negative numbers where char is signed.
      if (i < n) r[i + 1] = t.set.contains(static_cast<unsigned char>(s[i]));
      break;
    case Rx::Kind::Sequence: {
      // Starting from {i} makes a sequence without members match the empty text. An Alternative
      // starts from the empty set instead, so without members it matches nothing.
      r[i] = true;
      for (auto& m : t.members) r = step(*m, r);
      break;
    }
    case Rx::Kind::Alternative:
      for (auto& m : t.members) {
        Ends e = refEnds(*m, s, i);
        for (std::size_t k = 0; k <= n; ++k) r[k] = r[k] || e[k];
      }
      break;
    case Rx::Kind::Intersection:
      // The neutral start for an intersection is every end from i on, so one without members
      // matches any text. The members then remove ends they do not reach themselves.
      for (std::size_t k = i; k <= n; ++k) r[k] = true;
      for (auto& m : t.members) {
        Ends e = refEnds(*m, s, i);
        for (std::size_t k = 0; k <= n; ++k) r[k] = r[k] && e[k];
      }
      break;
    case Rx::Kind::Difference: {
      Ends a = refEnds(*t.members[0], s, i), b = refEnds(*t.members[1], s, i);
      for (std::size_t k = 0; k <= n; ++k) r[k] = a[k] && !b[k];
      break;
    }
    case Rx::Kind::Repeat: {
      const Rx::Tree& m = *t.members[0];
      Ends cur(n + 1, false);
      cur[i] = true;
      // Exactly min rounds come first, and their ends are the first results; with min 0 that is i
      // alone. For a{1,2} on "aaa" from 0, cur is {1} after this loop, and the bounded branch adds
      // {2}.
      for (int k = 0; k < t.min; ++k) cur = step(m, cur);
      r = cur;
      if (t.max) {
        for (int k = t.min; k < *t.max; ++k) {
          cur = step(m, cur);
          for (std::size_t j = 0; j <= n; ++j) r[j] = r[j] || cur[j];
        }
      } else {
        // Without an upper bound the rounds go on until no new end turns up. Just the newly found
        // positions are expanded again, so a member that matches the empty text cannot loop
        // forever: each further round must set at least one of the n + 1 flags.
        Ends frontier = cur;
        for (;;) {
          Ends nx = step(m, frontier), fresh(n + 1, false);
          bool any = false;
          for (std::size_t j = 0; j <= n; ++j) {
            if (nx[j] && !r[j]) fresh[j] = r[j] = any = true;
          }
          if (!any) break;
          frontier = fresh;
        }
      }
      break;
    }
  }
  return r;
}

// A whole match means that the run from position 0 can end at the size of the text, whatever
// shorter ends it also reaches.
bool refMatch(const Rx::t& r, const std::string& s) { return refEnds(r.tree(), s, 0)[s.size()]; }

// Tries each start, the end of the text included, so a pattern that matches the empty text is
// found even in "". Anchors still see the whole subject here, since s is not cut.
bool refSearch(const Rx::t& r, const std::string& s) {
  for (std::size_t i = 0; i <= s.size(); ++i) {
    Ends e = refEnds(r.tree(), s, i);
    for (bool b : e)
      if (b) return true;
  }
  return false;
}

// Random trees over a few bytes, using every constructor.
struct Gen {
  // Trees and texts are drawn from this one generator, so adding or removing a draw anywhere
  // changes whatever follows. The standard leaves the mapping done by uniform_int_distribution to
  // the library, so tree numbers can be compared only between builds that use the same one.
  std::mt19937 rng;
  const std::string alphabet = "aAb\n";
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

  Rx::t tree(int depth) {
    // Depth 0 allows just the three leaves, which ends the recursion. Above that, 0 to 11 are
    // drawn, and 11 falls to the default case. Sequences, alternatives and repetitions own two
    // numbers each and so come up twice as often as the other kinds.
    int k = depth <= 0 ? pick(3) : pick(12);
    switch (k) {
      // Each byte is taken or left by a coin toss, so the set may be empty, which matches no text
      // at all.
      case 0: {
        std::string s;
        for (char c : alphabet)
          if (pick(2)) s += c;
        return Rx::set(s);
      }
      case 1:
        return pick(2) ? Rx::bol() : Rx::eol();
      case 2:
        return Rx::str(std::string(1, alphabet[pick(4)]));
      case 3:
      case 4: {
        std::vector<Rx::t> l;
        // The count is 0 to 3, so empty lists occur too and test the neutral elements that refEnds
        // defines.
        for (int i = pick(4); i > 0; --i) l.push_back(tree(depth - 1));
        return Rx::seq(l);
      }
      case 5:
      case 6: {
        std::vector<Rx::t> l;
        for (int i = pick(4); i > 0; --i) l.push_back(tree(depth - 1));
        return Rx::alt(l);
      }
      case 7:
      case 8: {
        // min is 0 to 2 and max, when given, is min to min + 2, so the arguments stay within what
        // Rx::rep accepts; its refusals are tested in RxCombinators.
        int min = pick(3);
        std::optional<int> max;
        if (pick(2)) max = min + pick(3);
        return Rx::rep(tree(depth - 1), min, max);
      }
      case 9: {
        std::vector<Rx::t> l;
        for (int i = pick(3); i > 0; --i) l.push_back(tree(depth - 1));
        return Rx::inter(l);
      }
      case 10:
        return Rx::diff(tree(depth - 1), tree(depth - 1));
      default:
        return Rx::caseInsensitive(tree(depth - 1));
    }
  }

  std::string text() {
    std::string s;
    for (int i = pick(7); i > 0; --i) s += alphabet[pick(4)];
    return s;
  }
};

TEST(RxDifferential, AgreesWithReferenceMatcher) {
  Gen g{std::mt19937(20261221)};
  int checked = 0;
  for (int n = 0; n < 1500; ++n) {
    Rx::t r = g.tree(4);
    for (int k = 0; k < 25; ++k) {
      std::string s = g.text();
      ASSERT_EQ(Rx::matchString(r, s), refMatch(r, s)) << "tree #" << n << " text '" << s << "'";
      ASSERT_EQ(Rx::search(r, s), refSearch(r, s)) << "tree #" << n << " text '" << s << "'";
      // pos may equal the size of the text, where just an empty prefix is left to match.
      std::size_t pos = static_cast<std::size_t>(g.pick(static_cast<int>(s.size()) + 1));
      std::optional<std::size_t> want;
      // The expected prefix is the longest one, as later lengths overwrite `want`. Each candidate
      // is cut out and matched as a text of its own, so anchors see its edges and not the
      // surrounding bytes: a followed by an end-of-line anchor gives 1 on "ab" from 0, although a
      // "b" comes next.
      for (std::size_t len = 0; pos + len <= s.size(); ++len)
        if (refMatch(r, s.substr(pos, len))) want = len;
      ASSERT_EQ(Rx::matchPrefix(r, s, pos), want) << "tree #" << n << " text '" << s << "'";
      ++checked;
    }
  }
  // 1500 trees with 25 texts each; a change to either loop bound must change this figure too.
  EXPECT_EQ(checked, 37500);
}

// The same random trees written in the regular-expression syntax must give the same language as
// the trees themselves.
TEST(RxDifferential, ParsedSyntaxAgreesWithReference) {
  std::mt19937 rng(7);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  // The type is std::function because the lambda calls itself by name. Alternations and the
  // operands of * and {1,2} are put in parentheses: they keep the grouping when pieces are joined,
  // and a doubled operator such as a** would be a parse error.
  std::function<std::string(int)> gen = [&](int d) -> std::string {
    switch (d <= 0 ? pick(4) : pick(9)) {
      case 0:
        return "a";
      case 1:
        return "b";
      case 2:
        return "[ab]";
      case 3:
        return ".";
      case 4:
        return gen(d - 1) + gen(d - 1);
      case 5:
        return "(" + gen(d - 1) + "|" + gen(d - 1) + ")";
      case 6:
        return "(" + gen(d - 1) + ")*";
      case 7:
        return "(" + gen(d - 1) + "){1,2}";
      default:
        return pick(2) ? "^" : "$";
    }
  };
  const std::string alphabet = "ab\n";
  for (int n = 0; n < 500; ++n) {
    std::string src = gen(4);
    Rx::t r = Rx::rx(src);
    for (int k = 0; k < 20; ++k) {
      std::string s;
      for (int i = pick(6); i > 0; --i) s += alphabet[pick(3)];
      // refMatch reads the tree that Rx::rx built from src, so this compares the two matchers on
      // trees shaped by the parser. Which texts a given piece of syntax stands for is pinned by
      // the tables in RxParse.
      ASSERT_EQ(Rx::matchString(r, s), refMatch(r, s)) << src << " on '" << s << "'";
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The parsers

TEST(RxParse, Errors) {
  // An operand missing after | is an error, but a leading | is not: the Syntax table expects "|a"
  // to match itself. Likewise a lone } or ] is an ordinary character there, while a lone { or (
  // must be completed.
  for (const char* s : {"",     "a|",     "(a",     "a)",    "()",
                        "a**",  "a+?",    "a{2,1}", "a{,3}", "a{x}",
                        "a{2",  "a{2,",   "a{2,3",  "[abc",  "[",
                        "[]",   "\\a",    "\\]",    "\\}",   "\\",
                        "*a",   "+",      "?",      "{1}",   "a{99999999999}",
                        "[[.a", "[[.a.x]"}) {
    EXPECT_THROW(Rx::rx(s), Rx::ParseError) << s;
  }
  // These bracket forms are recognised and refused with a type of their own, so callers can tell
  // them from malformed input. A collating element of a single character, [[.a.]], is accepted in
  // the Syntax table.
  for (const char* s : {"[[:alpha:]]", "[[=a=]]", "[[.ab.]]", "[a-[:digit:]]"}) {
    EXPECT_THROW(Rx::rx(s), Rx::NotSupported) << s;
  }
  EXPECT_STREQ(Rx::ParseError().what(), "Rx.Parse_error");
  EXPECT_STREQ(Rx::NotSupported().what(), "Rx.Not_supported");
}

// One pattern with the texts it must match as a whole and those it must not. An empty list checks
// nothing; to test the empty text, write "~".
struct MatchCase {
  const char* pattern;
  const char* yes;  // texts separated by spaces; "~" is the empty text, "N" a newline
  const char* no;
};

std::vector<std::string> words(const char* s) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    if (cur == "~") cur.clear();
    out.push_back(cur);
    cur.clear();
  };
  // Tells whether a word has begun since the last space, so that "" gives no texts instead of one
  // empty text. "a ~" gives "a" and "", while two spaces in a row would add an empty text of their
  // own.
  bool any = false;
  for (const char* p = s; *p; ++p) {
    if (*p == ' ') {
      flush();
      any = false;
    } else {
      cur += *p == 'N' ? '\n' : *p;
      any = true;
    }
  }
  if (any) flush();
  return out;
}

// Taking the parser as a function lets regular expressions, globs and brace globs share the table
// format. The pattern is built once, so its texts run one after another through the same Rx::t and
// also exercise transitions that earlier texts left behind.
void checkCases(const std::function<Rx::t(const char*)>& make,
                const std::vector<MatchCase>& cases) {
  for (auto& c : cases) {
    Rx::t r = make(c.pattern);
    for (auto& s : words(c.yes))
      EXPECT_TRUE(Rx::matchString(r, s)) << c.pattern << " on '" << s << "'";
    for (auto& s : words(c.no))
      EXPECT_FALSE(Rx::matchString(r, s)) << c.pattern << " on '" << s << "'";
  }
}

TEST(RxParse, Syntax) {
  // The strings are C++ literals, so "\\." is the pattern \. with one backslash. Rows worth
  // knowing before a change: the dot matches a newline, a reversed range such as [z-a] still
  // covers a to z, and a backslash inside brackets is an ordinary character. An anchor in the
  // middle, as in x^y, is no literal and can never hold there.
  checkCases(Rx::rx, {
                         {"|a", "|a", "a ~"},
                         {"\\.", ".", "a"},
                         {".", "N a", "~ aa"},
                         {"[]a]", "] a", "b"},
                         {"[a-]", "a -", "b"},
                         {"[z-a]", "a m z", "A"},
                         {"[[.a.]]", "a", "["},
                         {"[^a]", "N b", "a"},
                         {"[[a]", "[ a", "b"},
                         {"[\\]", "\\", "a"},
                         {"a{0}", "~", "a"},
                         {"a{2,}", "aa aaa", "a ~"},
                         {"a{1,2}", "a aa", "~ aaa"},
                         {"a{3}", "aaa", "aa aaaa"},
                         {"^a", "a", "~"},
                         {"x^y", "", "xy x^y"},
                         {"a$", "a", "ab"},
                         {"a*", "~ aaa", "b"},
                         {"ab|cd", "ab cd", "abcd ad"},
                         {"(ab)+", "ab abab", "~ aba"},
                         {"a?b", "b ab", "aab"},
                         {"\\$\\(\\)\\*\\+\\?\\[\\\\\\^\\{\\|", "$()*+?[\\^{|", ""},
                         {"a}", "a}", "a"},
                         {"a]", "a]", "a"},
                     });
}

TEST(RxGlob, NoDot) {
  // Wildcards and bracket sets must not match a slash, nor a dot at the start of the text or just
  // after a slash; a dot written in the pattern may. So "*" takes a.b but not .abc, and "[.a]"
  // refuses "." although the set names it. Unlike in regular expressions, a backslash inside
  // brackets escapes, and braces are ordinary characters until globx expands them.
  checkCases(Rx::glob, {
                           {"*", "~ abc a.b", ".abc a/b"},
                           {"*.txt", "a.txt", ".txt a.tx"},
                           {".*", ".profile .", "profile"},
                           {"?", "a", ". / ~"},
                           {"[.a]", "a", "."},
                           {"a/*", "a/ a/b", "a/.b a/b/c"},
                           {"*/x", "d/x", ".d/x d/y"},
                           {"**", "~ ab", ".a"},
                           {"*[.a]", "a ba b.", ". .a"},
                           {"[!a]", "b", "a / ."},
                           {"[^a]b", "bb", "ab .b"},
                           {"a\\*", "a*", "ab"},
                           {"a\\\\", "a\\", "a"},
                           {"a\\/*", "a/b", "a/.b"},
                           {"{a,b}", "{a,b}", "a b"},
                           {"[a-c]x", "bx", "dx"},
                           {"[]]", "]", "a"},
                           {"[a-]", "a -", "b"},
                           {"[\\]]", "]", "\\"},
                           {"*a*", "a bab", ".a"},
                       });
}

TEST(RxGlob, WithoutNoDotWildcardsMatchLeadingDot) {
  // With the flag false the rule about leading dots is off, but * and ? still stop at a slash.
  auto g = [](const char* s) { return Rx::globMode(false, s); };
  checkCases(g, {
                    {"*", ".abc ~ a", "a/b"},
                    {"?", ".", "/"},
                    {"*.txt", ".txt a.txt", ""},
                    {"a/*", "a/.b", "a/b/c"},
                });
}

TEST(RxGlob, Errors) {
  for (const char* s : {"\\", "a\\", "[abc", "[", "[]", "[a\\"})
    EXPECT_THROW(Rx::glob(s), Rx::ParseError) << s;
  EXPECT_THROW(Rx::globx("{a"), Rx::ParseError);
  EXPECT_THROW(Rx::globx("a{b,{c}"), Rx::ParseError);
}

TEST(RxBraces, Expansion) {
  using V = std::vector<std::string>;
  // The leftmost group varies slowest, which fixes the order of the results. Nested groups are
  // flattened into the outer list, an empty group adds nothing, and commas or closing braces
  // outside a group are plain text. Escapes come through with their backslash, so {a\,b,c} gives
  // two texts and not three.
  EXPECT_EQ(Rx::expandBraces("a{b,c}d{e,f}"), (V{"abde", "abdf", "acde", "acdf"}));
  EXPECT_EQ(Rx::expandBraces("{a,{b,c}}"), (V{"a", "b", "c"}));
  EXPECT_EQ(Rx::expandBraces("x{}y"), (V{"xy"}));
  EXPECT_EQ(Rx::expandBraces("a,b"), (V{"a,b"}));
  EXPECT_EQ(Rx::expandBraces("a}"), (V{"a}"}));
  EXPECT_EQ(Rx::expandBraces("\\{a,b}"), (V{"\\{a,b}"}));
  EXPECT_EQ(Rx::expandBraces("{a\\,b,c}"), (V{"a\\,b", "c"}));
  EXPECT_EQ(Rx::expandBraces(""), (V{""}));
  EXPECT_THROW(Rx::expandBraces("{a"), Rx::ParseError);
  checkCases(Rx::globx, {
                            {"{a,b}.c", "a.c b.c", "c.c {a,b}.c"},
                            {"\\{a,b}", "{a,b}", "a b"},
                            {"{*.o,*.a}", "x.o x.a", ".o"},
                        });
}

// ---------------------------------------------------------------------------------------------
// Combinators and case

TEST(RxCombinators, Basics) {
  // str("") is the empty text, whereas set("") offers no byte to choose from and so matches
  // nothing, not even "".
  EXPECT_TRUE(Rx::matchString(Rx::str(""), ""));
  EXPECT_FALSE(Rx::matchString(Rx::str(""), "a"));
  EXPECT_FALSE(Rx::matchString(Rx::set(""), ""));
  EXPECT_FALSE(Rx::matchString(Rx::set(""), "a"));
  EXPECT_FALSE(Rx::matchString(Rx::empty(), ""));
  EXPECT_TRUE(Rx::matchString(Rx::epsilon(), ""));
  for (const char* s : {"", "a", "xyz\n"}) EXPECT_TRUE(Rx::matchString(Rx::inter({}), s)) << s;
  EXPECT_TRUE(Rx::matchString(Rx::any(), "\n"));
  EXPECT_FALSE(Rx::matchString(Rx::notnl(), "\n"));
  EXPECT_TRUE(Rx::matchString(Rx::notnl(), "\xff"));
  EXPECT_TRUE(Rx::matchString(Rx::opt(Rx::str("ab")), ""));
  EXPECT_TRUE(Rx::matchString(Rx::rep1(Rx::str("ab")), "abab"));
  EXPECT_FALSE(Rx::matchString(Rx::rep1(Rx::str("ab")), ""));
  // A negative minimum and a maximum below the minimum are both refused. The try block is there to
  // compare the message as well as the type; ADD_FAILURE is reached when nothing was thrown.
  for (auto [min, max] : {std::pair<int, std::optional<int>>{-1, std::nullopt}, {3, 2}}) {
    try {
      Rx::rep(Rx::str("a"), min, max);
      ADD_FAILURE() << "no error";
    } catch (const Platform::InvalidArgument& e) {
      EXPECT_EQ(e.message(), "Rx.rep");
    }
  }
  Rx::t i = Rx::inter({Rx::rx("a.*"), Rx::rx(".*b")});
  for (const char* s : {"ab", "axb"}) EXPECT_TRUE(Rx::matchString(i, s)) << s;
  for (const char* s : {"a", "b", "ba"}) EXPECT_FALSE(Rx::matchString(i, s)) << s;
  Rx::t d = Rx::diff(Rx::rx("a*"), Rx::rx("aa"));
  for (const char* s : {"", "a", "aaa"}) EXPECT_TRUE(Rx::matchString(d, s)) << s;
  EXPECT_FALSE(Rx::matchString(d, "aa"));
}

TEST(RxCombinators, CaseInsensitive) {
  // Case folding works on Latin-1 bytes: 0xC4 and 0xE4 are the two cases of one letter, 32 apart.
  Rx::t r = Rx::caseInsensitive(Rx::set("\xc4"));
  EXPECT_TRUE(Rx::matchString(r, "\xe4"));
  EXPECT_TRUE(Rx::matchString(Rx::caseInsensitive(Rx::set("\xe4")), "\xc4"));
  EXPECT_TRUE(Rx::matchString(Rx::caseInsensitive(Rx::str("Abc")), "aBC"));
  // These four have no partner of the other case in Latin-1. They are the trap for a rule that
  // merely adds or subtracts 32, since 215 + 32 = 247 and 223 + 32 = 255. Each must match itself
  // and none of the other 255 bytes.
  for (int b : {215, 223, 247, 255}) {
    Rx::t x = Rx::caseInsensitive(Rx::set(std::string(1, static_cast<char>(b))));
    for (int c = 0; c < 256; ++c)
      EXPECT_EQ(Rx::matchString(x, std::string(1, static_cast<char>(c))), c == b) << b << " " << c;
  }
  Rx::t whole = Rx::caseInsensitive(Rx::rx("[a-z]+"));
  EXPECT_TRUE(Rx::matchString(whole, "HeLLo"));
  EXPECT_FALSE(Rx::matchString(whole, "He1"));
}

// ---------------------------------------------------------------------------------------------
// The automaton

TEST(RxMatch, WalkAndAnchors) {
  EXPECT_TRUE(Rx::matchString(Rx::rx("a*"), ""));
  EXPECT_FALSE(Rx::matchString(Rx::rx("a"), ""));
  {
    Rx::t a = Rx::rx("a");
    // The counter takes no expression as argument, so its absolute value depends on earlier work;
    // just the difference is meaningful.
    auto before = Rx::transitionsComputed();
    EXPECT_FALSE(Rx::matchString(a, "abc"));
    EXPECT_EQ(Rx::transitionsComputed() - before, 2u);  // "c" is never read
    EXPECT_EQ(Rx::classCount(Rx::compiled(a)), 3);
  }
  auto nl = Rx::set("\n");
  Rx::t aEol = Rx::seq({Rx::str("a"), Rx::eol()});
  EXPECT_TRUE(Rx::matchString(aEol, "a"));
  EXPECT_FALSE(Rx::matchString(aEol, "ab"));
  EXPECT_TRUE(Rx::matchString(Rx::seq({Rx::eol(), nl}), "\n"));
  EXPECT_TRUE(Rx::matchString(Rx::seq({nl, Rx::bol(), Rx::str("x")}), "\nx"));
  // The anchor tests the position without consuming the newline. After "y" the line has not begun
  // anew, and in "y\nx" no member of the sequence takes the "\n".
  Rx::t never = Rx::seq({Rx::str("y"), Rx::bol(), Rx::str("x")});
  EXPECT_FALSE(Rx::matchString(never, "yx"));
  EXPECT_FALSE(Rx::matchString(never, "y\nx"));
  EXPECT_FALSE(Rx::matchString(Rx::rx("x^y"), "xy"));
}

// The difference of expressions with anchors is exact: an anchor that holds at the end of the
// text removes the empty text from the difference.
TEST(RxMatch, DifferenceWithAnchors) {
  // At the end of the text the end-of-line anchor matches the empty text too, so nothing is left
  // of the difference. Before "a" the anchor fails and the empty text stays; before a newline it
  // holds and removes it again.
  Rx::t d = Rx::diff(Rx::epsilon(), Rx::eol());
  EXPECT_FALSE(Rx::matchString(d, ""));
  Rx::t d2 = Rx::diff(Rx::rx(".*"), Rx::rx(".*$"));
  for (const char* s : {"", "a", "ab\n"}) EXPECT_FALSE(Rx::matchString(d2, s)) << s;
  // Before a byte other than a newline the empty text is in the difference.
  Rx::t d3 = Rx::seq({Rx::diff(Rx::epsilon(), Rx::eol()), Rx::str("a")});
  EXPECT_TRUE(Rx::matchString(d3, "a"));
  EXPECT_FALSE(Rx::matchString(Rx::seq({Rx::diff(Rx::epsilon(), Rx::eol()), Rx::set("\n")}), "\n"));
  EXPECT_FALSE(Rx::matchString(Rx::diff(Rx::epsilon(), Rx::bol()), ""));
}

// A repetition whose member may match the empty text at one position but not at the next.
TEST(RxMatch, RepeatOfAnchoredMember) {
  // On "x" the first round must take the anchor at 0 and the second the x; the other way round
  // fails, as no line starts at 1. Whether the member can be empty therefore has to be decided
  // anew at each position, not once for the whole repetition.
  Rx::t r = Rx::rep(Rx::alt({Rx::bol(), Rx::str("x")}), 2, 2);
  EXPECT_TRUE(Rx::matchString(r, "x"));
  EXPECT_TRUE(Rx::matchString(r, "xx"));
  EXPECT_TRUE(Rx::matchString(r, ""));
  EXPECT_TRUE(Rx::matchString(Rx::rx("(^|x){3}"), "xx"));
}

TEST(RxMatch, SearchAndPrefix) {
  EXPECT_TRUE(Rx::search(Rx::rx("b"), "abc"));
  EXPECT_FALSE(Rx::search(Rx::rx("b"), "acd"));
  for (const char* s : {"", "x", "abc"}) EXPECT_TRUE(Rx::search(Rx::epsilon(), s)) << s;
  Rx::t a = Rx::rx("a*");
  // The result is a length counted from the start position, not an end position. A match of length
  // 0 differs from no match, and a start equal to the size is allowed, while one beyond it throws.
  EXPECT_EQ(Rx::matchPrefix(a, "aab", 0), std::optional<std::size_t>(2));
  EXPECT_EQ(Rx::matchPrefix(a, "aab", 3), std::optional<std::size_t>(0));
  EXPECT_EQ(Rx::matchPrefix(Rx::rx("b"), "abc", 0), std::nullopt);
  EXPECT_EQ(Rx::matchPrefix(Rx::rx("b"), "abc", 1), std::optional<std::size_t>(1));
  EXPECT_THROW(Rx::matchPrefix(a, "aab", 4), Platform::InvalidArgument);
}

TEST(RxMatch, TransitionsComputedOnce) {
  Rx::t r = Rx::globx("{*.o,*.tmp,core}");
  const std::string subject = "file.tmp";
  // The first walk fills in the transitions for this subject before the counter is read.
  // "file.tmq" then differs in its last byte alone, and a second run of it must add nothing.
  EXPECT_TRUE(Rx::matchString(r, subject));
  auto before = Rx::transitionsComputed();
  EXPECT_TRUE(Rx::matchString(r, subject));
  EXPECT_FALSE(Rx::matchString(r, "file.tmq"));
  auto mid = Rx::transitionsComputed();
  EXPECT_GT(mid, before);  // the new last byte
  EXPECT_FALSE(Rx::matchString(r, "file.tmq"));
  EXPECT_EQ(Rx::transitionsComputed(), mid);
  // A copy shares the automaton.
  Rx::t copy = r;
  EXPECT_TRUE(Rx::matchString(copy, subject));
  EXPECT_EQ(Rx::transitionsComputed(), mid);
  EXPECT_EQ(&Rx::compiled(copy), &Rx::compiled(r));
}

TEST(RxMatch, StatesStayFewForPathPatterns) {
  // Normalisation keeps the automaton of an alternation of globs small.
  Rx::t r = Rx::alt({Rx::globx("*.o"), Rx::globx("*.tmp"), Rx::rx("(.*/)?core")});
  // The results are ignored: the walks are there to make the automaton create its states, which
  // are counted afterwards.
  for (const char* s : {"a.o", "b/c.tmp", "x/core", "x/y/z", "core.o.tmp/x"}) Rx::matchString(r, s);
  EXPECT_LT(Rx::stateCount(Rx::compiled(r)), 30u);
}

TEST(RxMatch, DebugPrinter) {
  // The numbers printed are classes of bytes, not bytes, and the expected ones follow byte order:
  // in [ac] the a is 1 and the c is 3, which leaves 2 for the b between them.
  EXPECT_EQ(Rx::debugString(Rx::compiled(Rx::rx("a*b"))), "[1]*[2]");
  EXPECT_EQ(Rx::debugString(Rx::compiled(Rx::rx("(ab)*c"))), "([1][2])*[3]");
  EXPECT_EQ(Rx::debugString(Rx::compiled(Rx::rx("[ac]{2,3}"))), "[1,3]{2,3}");
}

TEST(RxMatch, LongSubjectAndLargeCounts) {
  std::string big(20000, 'a');
  EXPECT_TRUE(Rx::matchString(Rx::rx("a*"), big));
  EXPECT_TRUE(Rx::matchString(Rx::rx("a{20000}"), big));
  // One more than the text has, so the count must be exact at this size and not cut off or
  // rounded.
  EXPECT_FALSE(Rx::matchString(Rx::rx("a{20001,}"), big));
}

// Sequences share their suffixes, so long literals and long globs stay linear in memory.
TEST(RxMatch, LongPatterns) {
  std::string lit(4000, 'x');
  Rx::t r = Rx::rx(lit + "y*");
  EXPECT_TRUE(Rx::matchString(r, lit + "yy"));
  EXPECT_FALSE(Rx::matchString(r, lit.substr(1)));
  Rx::t g = Rx::globx("*" + std::string(150, 'a') + "{b,c}");
  EXPECT_TRUE(Rx::matchString(g, "z" + std::string(150, 'a') + "c"));
}

// Patterns as long and as deep as the limits allow are built and matched without deep recursion;
// beyond the limits they are refused before anything is built.
TEST(RxLimits, AtTheLimitsAndBeyond) {
  // Adding one character to longText gives exactly maxLength, the longest pattern that must still
  // be accepted.
  const std::string longText(Rx::maxLength - 1, 'a');
  EXPECT_TRUE(Rx::matchString(Rx::glob(longText + "*"), longText + "bc"));
  EXPECT_TRUE(Rx::matchString(Rx::rx(longText + "."), longText + "b"));
  // Two long alternatives that share all but their last byte.
  const std::string half(Rx::maxLength / 2 - 2, 'a');
  Rx::t two = Rx::rx(half + "b|" + half + "c");
  EXPECT_TRUE(Rx::matchString(two, half + "c"));
  EXPECT_FALSE(Rx::matchString(two, half + "d"));
  // maxDepth nested groups are the deepest allowed; the same text wrapped in one more pair is
  // refused below. The expansion of `braces` works alike: the outer groups hold a single item
  // each, so just x and y result.
  const std::string deep =
      std::string(Rx::maxDepth, '(') + "a|b" + std::string(Rx::maxDepth, ')') + "*";
  EXPECT_TRUE(Rx::matchString(Rx::caseInsensitive(Rx::rx(deep)), "aBba"));
  const std::string braces =
      std::string(Rx::maxDepth, '{') + "x,y" + std::string(Rx::maxDepth, '}');
  EXPECT_EQ(Rx::expandBraces(braces).size(), 2u);

  const std::string tooLong(Rx::maxLength + 1, 'a');
  EXPECT_THROW(Rx::rx(tooLong), Rx::TooComplex);
  EXPECT_THROW(Rx::glob(tooLong), Rx::TooComplex);
  EXPECT_THROW(Rx::globx(tooLong), Rx::TooComplex);
  EXPECT_THROW(Rx::rx("(" + deep + ")"), Rx::TooComplex);
  EXPECT_THROW(Rx::rx(std::string(50000, '(') + std::string(50000, ')')), Rx::TooComplex);
  EXPECT_THROW(Rx::expandBraces("{" + braces + "}"), Rx::TooComplex);
  std::string many;
  // The pattern itself has just 70 characters and no nesting, so it is the number of results, 2 to
  // the power of 14, that must be refused.
  for (int i = 0; i < 14; ++i) many += "{a,b}";  // 16384 texts
  EXPECT_THROW(Rx::expandBraces(many), Rx::TooComplex);
}

}  // namespace
