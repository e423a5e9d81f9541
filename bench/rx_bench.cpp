// An ignore predicate of 50 mixed Name, Path and Regex patterns tested against 1,000,000 relative
// paths, beside glibc's regexec on the equivalent POSIX alternation (written out from the same
// expression tree, so both accept exactly the same paths; the counts are compared).
#include <benchmark/benchmark.h>
#include <regex.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "replica/case.h"
#include "replica/pred.h"
#include "twbase/prefs.h"
#include "twbase/rx.h"

namespace {

// The constructor of Fixture uses this list twice, for the predicate and for the POSIX
// alternation, so an edit here changes both sides together. A new pattern may only parse to the
// tree kinds that toPosix can write, otherwise the setup aborts.
const std::vector<std::string> kPatterns = {"Name *.o",
                                            "Name *.obj",
                                            "Name *.a",
                                            "Name *.so",
                                            "Name *.pyc",
                                            "Name *.class",
                                            "Name *~",
                                            "Name .#*",
                                            "Name #*#",
                                            "Name *.tmp",
                                            "Name *.bak",
                                            "Name *.swp",
                                            "Name .DS_Store",
                                            "Name Thumbs.db",
                                            "Name core",
                                            "Name *.log",
                                            "Name {build,dist,out}",
                                            "Name node_modules",
                                            "Name .git",
                                            "Name .svn",
                                            "Name .hg",
                                            "Name CVS",
                                            "Name __pycache__",
                                            "Name *.{aux,toc,dvi}",
                                            "Name *.orig",
                                            "Name *.rej",
                                            "Name .cache",
                                            "Name target",
                                            "Name *.iml",
                                            "Name .idea",
                                            "Path tmp",
                                            "Path var/cache/*",
                                            "Path docs/generated",
                                            "Path src/*/test-output",
                                            "Path home/*/Downloads",
                                            "Path .local/share/Trash",
                                            "Path projects/*/build",
                                            "Path {a,b}/scratch",
                                            "Path mail/spam",
                                            "Path photos/*/thumbs",
                                            "Regex .*\\.(jpe?g|png)\\.part",
                                            "Regex (.*/)?\\.?#[^/]*",
                                            "Regex .*/logs/[0-9]+\\.txt",
                                            "Regex [^/]*/private(/.*)?",
                                            "Regex .*\\.min\\.(js|css)",
                                            "Regex (.*/)?[^/]*\\.sw[a-p]",
                                            "Regex backup-[0-9]{4}-[0-9]{2}-[0-9]{2}(/.*)?",
                                            "Regex .*/\\.#.*",
                                            "Regex (.*/)?(a|b)+\\.x",
                                            "Regex music/.*\\.m3u"};

// Builds n paths of zero to five directories, a stem and an extension, for example "src/" +
// "docs/" + "main" + ".c". The seed is fixed, so runs of one binary test the same paths and their
// timings can be compared. Duplicates are possible and are kept.
std::vector<std::string> makePaths(std::size_t n) {
  const std::vector<std::string> dirs = {"src",
                                         "lib",
                                         "include",
                                         "docs",
                                         "test",
                                         "build",
                                         "node_modules",
                                         "home",
                                         "alice",
                                         "projects",
                                         "twyned",
                                         "photos",
                                         "2023",
                                         "vacation",
                                         "music",
                                         "var",
                                         "cache",
                                         "mail",
                                         ".git",
                                         "objects",
                                         "tmp",
                                         "a",
                                         "b",
                                         "private",
                                         "logs",
                                         "Downloads",
                                         "share",
                                         ".config",
                                         "engine",
                                         "replica",
                                         "backup-2024-01-15",
                                         "thumbs",
                                         "generated",
                                         "Documents",
                                         "work"};
  const std::vector<std::string> stems = {
      "main",         "util",  "index",   "README",   "Makefile", "report",    "IMG_2041",
      "notes",        "song",  "config",  "core",     "data",     "lecture",   "thesis",
      "app",          "style", "#draft#", ".profile", "archive",  "test_pred", "module",
      "invoice-0042", "photo", "a",       "ab"};
  // The empty entry leaves the stem bare, so "core" can meet the pattern "Name core"; "~" turns
  // "notes" into "notes~".
  const std::vector<std::string> exts = {
      ".c",   ".h",   ".cpp", ".o",   ".txt", ".md", ".jpg",    ".png", ".jpg.part", ".mp3",
      ".m3u", ".log", ".tmp", ".py",  ".pyc", ".js", ".min.js", ".css", ".tex",      ".aux",
      ".pdf", "~",    ".swp", ".bak", "",     ".x",  ".orig",   ".json"};
  std::mt19937 rng(42);
  // The distribution includes both bounds, hence size() - 1; v must not be empty, or that
  // subtraction would wrap. Each call advances the shared generator, so adding or moving a call
  // changes all later paths.
  auto pick = [&](const std::vector<std::string>& v) {
    return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)];
  };
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string p;
    int depth = std::uniform_int_distribution<int>(0, 5)(rng);
    for (int d = 0; d < depth; ++d) p += pick(dirs) + "/";
    p += pick(stems) + pick(exts);
    out.push_back(std::move(p));
  }
  return out;
}

// The tree written in POSIX extended syntax.
std::string bracket(const Rx::CharSet& cs) {
  if (cs == Rx::CharSet::full()) return ".";
  Rx::CharSet s = cs;
  bool neg = false;
  // regcomp reads a NUL-terminated string, so byte 0 can't be written in the pattern. A set that
  // holds it is written as the negation of its complement: everything but '/' becomes "[^/]".
  if (s.contains(0)) {
    neg = true;
    s = s.complement();
  }
  // POSIX has no bracket for the empty set. The complement can't be empty here, since the full set
  // has already returned.
  if (s.isEmpty()) std::abort();
  // These three characters change meaning with their position in a bracket, so they are cut out of
  // the ranges and put back where they are literal. The interval '+' to '/' splits at '-' into
  // "+," and "./", which gives "[+,./-]".
  bool close = false, dash = false, caret = false;
  std::vector<std::pair<int, int>> rs;
  for (auto [lo, hi] : s.intervals()) {
    int start = lo;
    for (int c = lo; c <= hi; ++c) {
      // After a leading negation '^' is an ordinary character, so it needs care only in a set that
      // isn't negated.
      bool special = c == ']' || c == '-' || (c == '^' && !neg);
      if (!special) continue;
      // Nothing is added when the special character opens the interval or directly follows another
      // one, as the piece before it is then empty.
      if (start <= c - 1) rs.emplace_back(start, c - 1);
      close = close || c == ']';
      dash = dash || c == '-';
      caret = caret || c == '^';
      start = c + 1;
    }
    if (start <= hi) rs.emplace_back(start, hi);
  }
  // With nothing else to put first, '^' would open the bracket and negate it. Alone it is escaped
  // outside a bracket, and with '-' the dash goes first. If ']' is present the general form below
  // works, because ']' takes the first place.
  if (!neg && caret && rs.empty() && !close) {
    if (!dash) return "\\^";
    return "[-^]";
  }
  std::string items;
  for (auto [a, b] : rs) {
    items += static_cast<char>(a);
    // Two neighbours are written side by side, as in "ab", and only a longer range gets a dash, as
    // in "0-9".
    if (b == a + 1) items += static_cast<char>(b);
    if (b > a + 1) {
      items += '-';
      items += static_cast<char>(b);
    }
  }
  // The order matters: ']' is literal only in first place (after the negation, if there is one),
  // '^' only when something precedes it, and '-' is literal in last place.
  return std::string("[") + (neg ? "^" : "") + (close ? "]" : "") + items + (caret ? "^" : "") +
         (dash ? "-" : "") + "]";
}

// Translates the tree recursively and puts each non-empty node in its own group, so that a
// following quantifier or "|" applies to the whole node. The sequence of 'a' and 'b' becomes
// "(([a])([b]))". An empty result means the empty word, which the Alternative case handles.
std::string toPosix(const Rx::Tree& t) {
  switch (t.kind) {
    case Rx::Kind::Chars:
      return std::string("(").append(bracket(t.set)).append(")");
    case Rx::Kind::Sequence: {
      std::string s;
      for (auto& m : t.members) s += toPosix(*m);
      return s.empty() ? s : "(" + s + ")";
    }
    case Rx::Kind::Alternative: {
      std::string s;
      bool opt = false;
      for (auto& m : t.members) {
        std::string x = toPosix(*m);
        // POSIX doesn't define an empty branch, so the empty word is left out of the list and
        // makes the whole group optional: the empty word or 'a' becomes "(([a]))?".
        if (x.empty()) {
          opt = true;
          continue;
        }
        if (!s.empty()) s += "|";
        s += x;
      }
      return "(" + s + ")" + (opt ? "?" : "");
    }
    case Rx::Kind::Repeat: {
      std::string m = toPosix(*t.members[0]);
      // An unbounded repeat from zero is a star. Other bounds are written as an interval, with the
      // upper one left blank if there is none: at least one is "{1,}" and exactly four is "{4,4}".
      if (t.min == 0 && !t.max) return "(" + m + ")*";
      return "(" + m + "){" + std::to_string(t.min) + "," + (t.max ? std::to_string(*t.max) : "") +
             "}";
    }
    default:
      // An approximate translation would make the two matchers accept different paths, so an
      // unknown kind stops the program.
      std::fprintf(stderr, "no POSIX form for this tree\n");
      std::abort();
  }
}

// The paths lie one after another in one buffer, each followed by a NUL for regexec, as a
// directory walk that reuses its path buffer would present them.
struct Fixture {
  // The views in paths point into this buffer, so it must not grow or move once they have been
  // made.
  std::string arena;
  std::vector<std::string_view> paths;
  std::size_t bytes = 0;
  // Members are constructed in the order of declaration, so the registry exists before the
  // constructor body creates the predicate.
  Prefs::ScopedRegistry registry;
  Pred::t pred;
  regex_t re{};

  Fixture() {
    std::vector<std::string> owned = makePaths(1000000);
    for (auto& p : owned) arena.append(p).push_back('\0');
    // The pointer is taken only after the last append, since growing the string may move its
    // storage.
    const char* at = arena.data();
    for (auto& p : owned) {
      paths.emplace_back(at, p.size());
      // The extra 1 steps over the NUL: after a first path of 10 bytes the second starts at offset
      // 11. The byte count leaves the NULs out.
      at += p.size() + 1;
      bytes += p.size();
    }
    Case::init();
    pred = Pred::create("ignore", "");
    Pred::setPatterns(pred, kPatterns);
    std::vector<Rx::t> rxs;
    for (auto& p : kPatterns) rxs.push_back(Pred::parsePattern(p).rx);
    // regexec looks for a match anywhere in the string, so the anchors force it to cover the whole
    // path. The group keeps both anchors applied to every alternative rather than to the first and
    // last.
    std::string posix = "^(" + toPosix(Rx::alt(rxs).tree()) + ")$";
    // REG_NOSUB asks for a yes or no only, so regexec needn't report positions for the many groups
    // that toPosix writes.
    int rc = regcomp(&re, posix.c_str(), REG_EXTENDED | REG_NOSUB);
    if (rc != 0) {
      char buf[256];
      regerror(rc, &re, buf, sizeof buf);
      std::fprintf(stderr, "regcomp: %s\n%s\n", buf, posix.c_str());
      std::abort();
    }
    // Both matchers go over every path once before any timing starts. The first disagreement
    // aborts, so a and b are equal at the end and printing a speaks for both.
    std::size_t a = 0, b = 0;
    for (auto& p : paths) {
      bool x = Pred::test(pred, p);
      // Passing p.data() as a C string works only because a NUL follows each path in the arena; a
      // return value of 0 means a match.
      bool y = regexec(&re, p.data(), 0, nullptr, 0) == 0;
      if (x != y) {
        std::fprintf(stderr, "disagree on %s: pred %d regexec %d\n", p.data(), x, y);
        std::abort();
      }
      a += x;
      b += y;
    }
    std::fprintf(
        stderr,
        "%zu paths, %zu bytes (%.1f per path), %zu ignored by both; automaton: %zu states, "
        "%d classes\n",
        paths.size(), bytes, double(bytes) / paths.size(), a,
        Rx::stateCount(Rx::compiled(Pred::compiledExpression(pred))),
        Rx::classCount(Rx::compiled(Pred::compiledExpression(pred))));
  }
};

// The fixture is built on the first call and then shared by the benchmarks. It is never deleted,
// so references to it stay valid until the process ends.
Fixture& fixture() {
  static Fixture* f = new Fixture;
  return *f;
}

// Tests every path with `matches` (the count of matches, so nothing is optimised away).
template <class Matches>
void testEveryPath(benchmark::State& state, Matches matches) {
  // Fetching the fixture ahead of the loop keeps its costly construction out of the timing.
  Fixture& f = fixture();
  for (auto _ : state) {
    std::size_t n = 0;
    // Each result adds 0 or 1. One iteration is a full pass over the paths, which is why the
    // totals below multiply the iterations by the path and byte counts.
    for (auto& p : f.paths) n += matches(p);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * f.paths.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
}

void BM_PredTest(benchmark::State& state) {
  Fixture& f = fixture();
  testEveryPath(state, [&](std::string_view p) { return Pred::test(f.pred, p); });
}
BENCHMARK(BM_PredTest)->Unit(benchmark::kMillisecond);

// The automaton alone, without the predicate's checks around it.
void BM_RxMatchCompiled(benchmark::State& state) {
  // The compiled automaton is looked up once, outside the loop, so only the matching is timed.
  Rx::Automaton& a = Rx::compiled(Pred::compiledExpression(fixture().pred));
  testEveryPath(state, [&](std::string_view p) { return Rx::matchCompiled(a, p); });
}
BENCHMARK(BM_RxMatchCompiled)->Unit(benchmark::kMillisecond);

// The floor: a two-state automaton ("any byte, any number of times") over the same paths.
void BM_RxTrivialAutomaton(benchmark::State& state) {
  // The generated paths contain no newline, so this expression accepts each of them and has to
  // read it to the end. The variable stays in scope for the whole loop, as does the reference to
  // its automaton.
  Rx::t any = Rx::rep0(Rx::notnl());
  Rx::Automaton& a = Rx::compiled(any);
  testEveryPath(state, [&](std::string_view p) { return Rx::matchCompiled(a, p); });
}
BENCHMARK(BM_RxTrivialAutomaton)->Unit(benchmark::kMillisecond);

void BM_Regexec(benchmark::State& state) {
  Fixture& f = fixture();
  // The compiled regex comes from the fixture, so regcomp isn't part of the time. No match array
  // is passed, in keeping with REG_NOSUB.
  testEveryPath(state,
                [&](std::string_view p) { return regexec(&f.re, p.data(), 0, nullptr, 0) == 0; });
}
BENCHMARK(BM_Regexec)->Unit(benchmark::kMillisecond);

}  // namespace

// This expands to main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
