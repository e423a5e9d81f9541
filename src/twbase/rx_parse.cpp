// rx_parse.cpp — the parser of the regular-expression syntax.
#include <climits>

#include "twbase/rx.h"
#include "twbase/rx_internal.h"

namespace Rx {

using namespace internal;

// ---------------------------------------------------------------------------------------------
// Regular-expression syntax

namespace {
// Recursive descent without backtracking: expression, branch, piece and atom each consume what
// they recognise at i_ and leave it on the first character they do not take, and atom calls
// expression again for a parenthesis. One object parses one pattern, since i_ and depth_ are not
// reset.
class RxParser {
 public:
  explicit RxParser(std::string_view s) : s_(s) {}

  TreeP parseAll() {
    if (s_.size() > maxLength) throw TooComplex();
    TreeP e = expression();
    // A ')' without its '(' stops branch and expression early, so "a)" ends here with i_ at 1 of
    // 2.
    if (i_ != s_.size()) throw ParseError();
    return e;
  }

 private:
  bool eof() const { return i_ >= s_.size(); }
  // Gives -1 past the end; the cast keeps bytes from 128 up non-negative, so none can be taken for
  // that end mark.
  int peek(std::size_t k = 0) const {
    return i_ + k < s_.size() ? static_cast<unsigned char>(s_[i_ + k]) : -1;
  }
  int next() {
    if (eof()) throw ParseError();
    return static_cast<unsigned char>(s_[i_++]);
  }

  // Lists stay flat, so that a tree is only as deep as the pattern's parentheses.
  TreeP expression() {
    std::vector<TreeP> l{branch()};
    while (peek() == '|') {
      ++i_;
      l.push_back(branch());
    }
    return l.size() == 1 ? l[0] : mkList(Kind::Alternative, std::move(l));
  }

  TreeP branch() {
    // One piece is read before the loop tests anything, so an empty pattern or "a|" fails in
    // next().
    std::vector<TreeP> l{piece()};
    while (!eof() && peek() != '|' && peek() != ')') l.push_back(piece());
    return l.size() == 1 ? l[0] : mkList(Kind::Sequence, std::move(l));
  }

  // A count: one or more digits, refused when it overflows an int.
  int count() {
    if (!(peek() >= '0' && peek() <= '9')) throw ParseError();
    long long v = 0;
    while (peek() >= '0' && peek() <= '9') {
      // v is at most INT_MAX before this step, so the product fits a long long: 2147483647 passes
      // and 2147483648 is refused.
      v = v * 10 + (next() - '0');
      if (v > INT_MAX) throw ParseError();
    }
    return static_cast<int>(v);
  }

  TreeP piece() {
    TreeP a = atom();
    switch (peek()) {
      case '*':
        ++i_;
        return mkRep(a, 0, std::nullopt);
      case '+':
        ++i_;
        return mkRep(a, 1, std::nullopt);
      case '?':
        ++i_;
        return mkOpt(a);
      // "a{2}" gives the bounds 2 and 2, "a{2,}" gives 2 and none, "a{2,5}" gives 2 and 5.
      case '{': {
        int d = peek(1);
        // The brace stays unread; branch then calls piece again, whose atom refuses '{', so "a{x"
        // is a ParseError.
        if (!(d >= '0' && d <= '9')) return a;
        ++i_;
        int n = count();
        if (peek() == '}') {
          ++i_;
          return mkRep(a, n, n);
        }
        if (peek() != ',') throw ParseError();
        ++i_;
        if (peek() == '}') {
          ++i_;
          return mkRep(a, n, std::nullopt);
        }
        int m = count();
        if (peek() != '}') throw ParseError();
        ++i_;
        if (m < n) throw ParseError();
        return mkRep(a, n, m);
      }
      default:
        return a;
    }
  }

  TreeP atom() {
    int c = next();
    switch (c) {
      case '.':
        return mkChars(CharSet::full());
      case '(': {
        // Counts the parentheses open at this point, which bounds the recursion; exactly maxDepth
        // levels still pass.
        if (++depth_ > maxDepth) throw TooComplex();
        TreeP e = expression();
        if (peek() != ')') throw ParseError();
        ++i_;
        --depth_;
        return e;
      }
      case '^':
        return mk(Kind::Bol);
      case '$':
        return mk(Kind::Eol);
      case '[':
        return bracket();
      case '\\': {
        int d = next();
        static constexpr std::string_view kEscapable = "$()*+.?[\\^{|";
        if (kEscapable.find(static_cast<char>(d)) == std::string_view::npos) throw ParseError();
        return mkByte(d);
      }
      case '*':
      case '+':
      case '?':
      case '{':
        throw ParseError();
      default:
        return mkByte(c);
    }
  }

  // One character of a bracket expression, with the collating forms.
  int bracketChar() {
    int c = next();
    if (c != '[') return c;
    int d = peek();
    if (d == '=' || d == ':') throw NotSupported();
    // A '[' without a special follower stands for itself: "[[a]" holds '[' and 'a'.
    if (d != '.') return c;
    ++i_;
    int e = next();
    int f = next();
    if (f != '.') throw NotSupported();
    if (next() != ']') throw ParseError();
    return e;
  }

  TreeP bracket() {
    bool negate = false;
    if (peek() == '^') {
      ++i_;
      negate = true;
    }
    CharSet cs;
    bool first = true;
    for (;;) {
      if (eof()) throw ParseError();
      // A ']' in first place, also after '^', is a member: "[]a]" holds ']' and 'a'.
      if (peek() == ']' && !first) {
        ++i_;
        break;
      }
      first = false;
      int c = bracketChar();
      // A '-' just before ']' makes no range, so "[a-]" holds 'a' and '-'.
      if (peek() == '-' && peek(1) != ']' && peek(1) != -1) {
        ++i_;
        int d = bracketChar();
        cs = cs.unite(CharSet::range(c, d));
      } else {
        cs = cs.unite(CharSet::single(c));
      }
    }
    if (negate) cs = cs.complement();
    return mkChars(cs);
  }

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = 0;
};
}  // namespace

t rx(std::string_view s) { return t(RxParser(s).parseAll()); }

}  // namespace Rx
