// rx_glob.cpp — globs and the expansion of their braces.
#include <algorithm>

#include "twbase/rx.h"
#include "twbase/rx_internal.h"

namespace Rx {

using namespace internal;

// ---------------------------------------------------------------------------------------------
// Globs and braces

namespace {
// The set of a glob's bracket expression; i is just after "[".
CharSet globSet(std::string_view s, std::size_t& i) {
  auto eof = [&] { return i >= s.size(); };
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // A backslash makes the next byte literal, so "\]" can be a member; text that ends here is a
  // ParseError.
  auto readChar = [&]() -> int {
    if (eof()) throw ParseError();
    int c = byte(i++);
    if (c == '\\') {
      if (eof()) throw ParseError();
      c = byte(i++);
    }
    return c;
  };
  bool negate = false;
  if (!eof() && (s[i] == '^' || s[i] == '!')) {
    negate = true;
    ++i;
  }
  CharSet cs;
  // A "]" right after "[" or the negation sign is a member, not the end: "[]a]" holds "]" and "a".
  bool first = true;
  for (;;) {
    if (eof()) throw ParseError();
    if (s[i] == ']' && !first) {
      ++i;
      break;
    }
    first = false;
    int c = readChar();
    // A "-" just before "]" is an ordinary member: "[a-]" holds "a" and "-".
    if (i + 1 < s.size() && s[i] == '-' && s[i + 1] != ']') {
      ++i;
      cs = cs.unite(CharSet::range(c, readChar()));
    } else {
      cs = cs.unite(CharSet::single(c));
    }
  }
  // A complement contains "/"; globMode intersects it away.
  return negate ? cs.complement() : cs;
}
}  // namespace

t globMode(bool noDot, std::string_view s) {
  if (s.size() > maxLength) throw TooComplex();
  // ComponentStart: a wildcard here must refuse a dot. PendingStar: only stars so far in this
  // component, held back because what they may match depends on what follows. Inside: wildcards
  // refuse only "/". Without noDot the first two are never entered.
  enum class St { ComponentStart, PendingStar, Inside };
  const St begin = noDot ? St::ComponentStart : St::Inside;
  St st = begin;
  const CharSet slash = CharSet::single('/');
  const CharSet ns = slash.complement();
  const CharSet nd = slash.unite(CharSet::single('.')).complement();
  const TreeP nsT = mkChars(ns);
  // What a non-empty star matches at the start of a component: one or more bytes other than "/",
  // the first not a dot.
  const TreeP r = mkList(Kind::Sequence, {mkChars(nd), mkRep(nsT, 0, std::nullopt)});
  std::vector<TreeP> acc;  // one flat sequence, however long the glob
  auto add = [&](TreeP e) { acc.push_back(std::move(e)); };

  std::size_t i = 0;
  while (i < s.size()) {
    int c = static_cast<unsigned char>(s[i]);
    if (c == '*') {
      ++i;
      if (st == St::Inside) {
        add(mkRep(nsT, 0, std::nullopt));
      } else {
        st = St::PendingStar;
      }
      continue;
    }
    if (c == '?') {
      ++i;
      // With a star pending, r serves for both wildcards: "*?" needs at least one byte.
      add(st == St::Inside ? nsT : st == St::ComponentStart ? mkChars(nd) : r);
      st = St::Inside;
      continue;
    }
    if (c == '[') {
      ++i;
      CharSet set = globSet(s, i);
      if (st == St::Inside) {
        add(mkChars(set.intersect(ns)));
      } else if (st == St::ComponentStart) {
        add(mkChars(set.intersect(nd)));
      } else {
        TreeP e = mkList(Kind::Sequence, {mkOpt(r), mkChars(set.intersect(nd))});
        // A dot may match only after the star has taken something: "*[.a]" matches "a" and "x."
        // but not ".".
        if (set.contains('.'))
          e = mkList(Kind::Alternative, {e, mkList(Kind::Sequence, {r, mkByte('.')})});
        add(e);
      }
      st = St::Inside;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= s.size()) throw ParseError();
      // The escaped byte joins the path of plain literals, so "\/" still starts a new component.
      c = static_cast<unsigned char>(s[i + 1]);
      i += 2;
    } else {
      ++i;
    }
    if (st == St::PendingStar) {
      // "*.c" matches "a.c" but not ".c"; before any other byte the star may be empty.
      add(c == '.' ? mkList(Kind::Sequence, {r, mkByte('.')})
                   : mkList(Kind::Sequence, {mkOpt(r), mkByte(c)}));
    } else {
      add(mkByte(c));
    }
    st = c == '/' ? begin : St::Inside;
  }
  if (st == St::PendingStar) add(mkOpt(r));
  return t(mkList(Kind::Sequence, std::move(acc)));
}

t glob(std::string_view s) { return globMode(true, s); }

namespace {
// Recursive descent over one shared cursor: a nested call leaves i_ on the "," or "}" that ended
// it.
class BraceParser {
 public:
  explicit BraceParser(std::string_view s) : s_(s) {}

  // The expansions of the text from here to its end, or (inGroup) to the next "," or "}".
  std::vector<std::string> sequence(bool inGroup) {
    // Starts with one empty text, since an empty list would stay empty through every append and
    // product.
    std::vector<std::string> out{""};
    auto append = [&](std::string_view piece) {
      for (auto& o : out) o += piece;
    };
    for (;;) {
      if (i_ >= s_.size()) {
        if (inGroup) throw ParseError();
        return out;
      }
      char c = s_[i_];
      if (inGroup && (c == ',' || c == '}')) return out;
      if (c == '\\') {
        // The backslash is kept for globMode to resolve. A lone one at the end moves i_ past the
        // size, hence the >= test above.
        append(s_.substr(i_, std::min<std::size_t>(2, s_.size() - i_)));
        i_ += 2;
      } else if (c == '{') {
        ++i_;
        if (++depth_ > maxDepth) throw TooComplex();
        std::vector<std::string> alts;
        for (;;) {
          auto part = sequence(true);
          alts.insert(alts.end(), part.begin(), part.end());
          if (alts.size() > maxExpansions) throw TooComplex();
          // In range: sequence(true) returns only at "," or "}" and throws at the end of the text.
          char d = s_[i_++];
          if (d == '}') break;
        }
        --depth_;
        // Tested before anything is built: 200 texts times 60 alternatives would be 12000, so it
        // is refused.
        if (out.size() * alts.size() > maxExpansions) throw TooComplex();
        std::vector<std::string> prod;
        prod.reserve(out.size() * alts.size());
        // "{a,b}{c,d}" gives ac, ad, bc, bd.
        for (auto& o : out)
          for (auto& a : alts) prod.push_back(o + a);
        out = std::move(prod);
      } else {
        append(s_.substr(i_, 1));
        ++i_;
      }
    }
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = 0;
};
}  // namespace

std::vector<std::string> expandBraces(std::string_view s) {
  if (s.size() > maxLength) throw TooComplex();
  return BraceParser(s).sequence(false);
}

t globxMode(bool noDot, std::string_view s) {
  std::vector<t> l;
  // Expanding first lets the dot rule see each star in its final place: in "x/{b,*}" it begins a
  // component.
  for (auto& x : expandBraces(s)) l.push_back(globMode(noDot, x));
  return alt(l);
}

t globx(std::string_view s) { return globxMode(true, s); }

}  // namespace Rx
