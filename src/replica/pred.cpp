/*
 * Keeps named lists of path patterns and answers whether a path matches one of them. create
 * registers a list as a preference and returns a handle whose State holds the patterns beside what
 * was last compiled from them. Pattern text is checked by parsePattern on entry, while compilation
 * waits until it is needed and is repeated when a generation counter or the case mode differs from
 * the value seen last time. test runs one automaton over the path; assoc walks a separate list
 * instead, since the combined match yields only a yes or no.
 */
#include "replica/pred.h"

#include <mutex>

#include "platform/failure.h"
#include "replica/case.h"
#include "twbase/trace.h"
#include "twbase/util.h"

namespace Pred {

struct State {
  std::string name;
  Prefs::Pref<std::vector<std::string>> pref;
  std::vector<std::string> builtins;
  std::uint64_t builtinGeneration = 0;

  // What the last compilation saw.
  std::uint64_t seenPrefGeneration = 0;
  std::uint64_t seenBuiltinGeneration = 0;
  bool seenInsensitive = false;

  // rx and automaton belong together: the pointer comes from Rx::compiled(rx), so recompile
  // replaces both. A null automaton means that nothing has been compiled yet.
  Rx::t rx = Rx::empty();
  Rx::Automaton* automaton = nullptr;
  std::vector<std::pair<Rx::t, std::string>> assocs;
};

State& state(const t& p) {
  if (!p.s_) throw Util::Fatal("Path predicate used before its creation");
  return *p.s_;
}

namespace {

const std::string kKeywords[] = {"Name ", "Path ", "Regex "};

// Quotes at most 40 characters of the pattern, so that an overlong one doesn't fill the message;
// from 41 characters on, dots mark the cut.
[[noreturn]] void tooComplex(std::string_view text, std::string_view prefName) {
  const std::string where =
      prefName.empty() ? "A pattern" : "A pattern of the " + std::string(prefName) + " preference";
  throw Prefs::IllegalValue(where + " is too long or too deeply nested (at most " +
                            std::to_string(Rx::maxLength) + " characters, " +
                            std::to_string(Rx::maxDepth) + " levels of parentheses or braces and " +
                            std::to_string(Rx::maxExpansions) + " brace expansions): \"" +
                            std::string(text.substr(0, 40)) + (text.size() > 40 ? "...\"" : "\""));
}

// Built-in patterns come before the preference's own, and assoc keeps that order when it looks for
// the first match. Results are collected in locals, so a pattern that fails to parse leaves the
// previous compilation in place.
void recompile(State& s, bool insensitive) {
  std::vector<std::string> all = s.builtins;
  const auto& l = s.pref.read();
  all.insert(all.end(), l.begin(), l.end());
  std::vector<Rx::t> rxs;
  std::vector<std::pair<Rx::t, std::string>> assocs;
  for (const auto& pat : all) {
    Parsed parsed = [&] {
      try {
        return parsePattern(pat, s.name);
      } catch (const Prefs::IllegalValue& e) {
        // Only a value that bypassed the checks (a peer's preferences) can get here.
        throw Util::Fatal(e.message());
      }
    }();
    // Entries of assocs are matched one at a time, so each needs the case rule itself. rxs takes
    // the plain form because the rule is applied once to the whole alternation below.
    Rx::t r = insensitive ? Rx::caseInsensitive(parsed.rx) : parsed.rx;
    if (parsed.assoc) assocs.emplace_back(r, *parsed.assoc);
    rxs.push_back(parsed.rx);
  }
  Rx::t whole = Rx::alt(rxs);
  s.rx = insensitive ? Rx::caseInsensitive(whole) : whole;
  s.automaton = &Rx::compiled(s.rx);
  s.assocs = std::move(assocs);
  // Recorded only after everything succeeded: after a throw the old values remain, so the next use
  // tries again and reports the error again.
  s.seenPrefGeneration = s.pref.generation();
  s.seenBuiltinGeneration = s.builtinGeneration;
  s.seenInsensitive = insensitive;
}

inline void recompileIfChanged(State& s) {
  bool insensitive = Case::insensitive();
  if (s.automaton == nullptr || insensitive != s.seenInsensitive ||
      s.pref.generation() != s.seenPrefGeneration ||
      s.builtinGeneration != s.seenBuiltinGeneration) {
    recompile(s, insensitive);
  }
}

// One lock for test calls on all predicates. It covers the match as well as the recompilation,
// because the automaton is still being built while paths run through it.
std::mutex& testLock() {
  static std::mutex m;
  return m;
}

// registered() is asked first, so the preference is read only once it exists.
bool debugOn() { return Trace::debugPref.registered() && !Trace::debugPref.read().empty(); }

}  // namespace

Parsed parsePattern(std::string_view text, std::string_view prefName) {
  // Measured on the whole text, associated part included, before any splitting or parsing work is
  // done.
  if (text.size() > Rx::maxLength) tooComplex(text, prefName);
  std::vector<std::string> pieces = Util::splitIntoWordsByString(text, "->");
  if (pieces.size() > 2) {
    throw Prefs::IllegalValue("Malformed pattern: \"" + std::string(text) +
                              "\"\nOnly one instance of -> allowed.");
  }
  // Not trimmed before the keyword test, so a pattern with a leading blank is refused. "Name *.o
  // -> obj" gives the pattern "Name *.o ", the associated text "obj" and, after trimming below,
  // the glob "*.o".
  const std::string& pattern = pieces[0];
  std::optional<std::string> assoc;
  if (pieces.size() == 2) assoc = Util::trimWhitespace(pieces[1]);
  int kind = -1;
  for (int i = 0; i < 3; ++i) {
    if (Util::startsWith(pattern, kKeywords[i])) {
      kind = i;
      break;
    }
  }
  if (kind < 0) {
    throw Prefs::IllegalValue("bad pattern: " + pattern +
                              "\nA pattern must be introduced by one of the following "
                              "keywords:\n    Name, Path, or Regex.");
  }
  std::string rest = Util::trimWhitespace(std::string_view(pattern).substr(kKeywords[kind].size()));
  try {
    switch (kind) {
      case 0:
        // The optional directory prefix lets the glob start at any name: for "*.o" the path
        // "a/b.o" matches with "a/" taken by the prefix.
        return {Rx::seq({Rx::rx("(.*/)?"), Rx::globxMode(true, rest)}), assoc};
      case 1:
        if (Util::startsWith(rest, "/")) {
          throw Prefs::IllegalValue("Malformed pattern: \"" + pattern +
                                    "\"\n'Path' patterns may not begin with a slash; only "
                                    "relative paths are allowed.");
        }
        return {Rx::globxMode(true, rest), assoc};
      default:
        return {Rx::rx(rest), assoc};
    }
  } catch (const Rx::ParseError&) {
  } catch (const Rx::NotSupported&) {
  } catch (const Rx::TooComplex&) {
    // Does not return. The two empty handlers above instead fall out of the try to the general
    // message below.
    tooComplex(text, prefName);
  }
  throw Prefs::IllegalValue("Malformed pattern \"" + pattern + "\".");
}

namespace {

// Every predicate created so far in the process.
std::vector<std::weak_ptr<State>>& allStates() {
  // Weak references, so that this list doesn't keep a predicate alive after its last handle is
  // gone; checkAll drops the expired ones.
  static std::vector<std::weak_ptr<State>> v;
  return v;
}

}  // namespace

void checkAll() {
  auto& all = allStates();
  std::erase_if(all, [](const std::weak_ptr<State>& w) { return w.expired(); });
  for (const auto& w : all) {
    if (auto s = w.lock()) recompileIfChanged(*s);
  }
}

t create(const std::string& name, const std::string& fullDoc) {
  auto s = std::make_shared<State>();
  allStates().push_back(s);
  s->name = name;
  s->pref = Prefs::create<std::vector<std::string>>(
      name, {}, "add a pattern to the " + name + " list", fullDoc,
      [name](const std::vector<std::string>& current, const std::string& text) {
        // Called for its exception only; the list stores the text. The new text goes first: adding
        // "Name a" to a list holding "Name b" gives "Name a", "Name b".
        parsePattern(text, name);
        std::vector<std::string> l{text};
        l.insert(l.end(), current.begin(), current.end());
        return l;
      },
      [](const std::vector<std::string>& l) { return l; });
  s->seenPrefGeneration = s->pref.generation();
  return t(s);
}

bool test(const t& p, std::string_view path) {
  State& s = state(p);
  bool r;
  {
    // Update detection tests paths of both replicas at once.
    std::lock_guard<std::mutex> lock(testLock());
    recompileIfChanged(s);
    r = Rx::matchCompiled(*s.automaton, path);
  }
  if (debugOn()) {
    Util::debug("pred", [&] { Util::msg("%s '%s' = %b\n", s.name, std::string(path), r); });
  }
  return r;
}

bool test(const t& p, const Path::t& path) { return test(p, std::string_view(path.text())); }

bool matchesNothing(const t& p) {
  State& s = state(p);
  return s.builtins.empty() && s.pref.read().empty();
}

std::string assoc(const t& p, std::string_view path) {
  State& s = state(p);
  recompileIfChanged(s);
  // The first match wins. A path can pass test and still end in NotFound here, when the patterns
  // matching it carry no associated text.
  for (auto& [r, text] : s.assocs)
    if (Rx::matchString(r, path)) return text;
  throw Platform::NotFound();
}

std::string assoc(const t& p, const Path::t& path) {
  return assoc(p, std::string_view(path.text()));
}

std::vector<std::string> associatedStrings(const t& p) {
  State& s = state(p);
  recompileIfChanged(s);
  std::vector<std::string> out;
  for (auto& a : s.assocs) out.push_back(a.second);
  return out;
}

void addBuiltinPatterns(const t& p, const std::vector<std::string>& patterns) {
  State& s = state(p);
  // Every pattern is checked before the insertion, so one bad entry leaves the list as it was.
  // Moving the generation makes the next use recompile.
  for (auto& pat : patterns) parsePattern(pat, s.name);
  s.builtins.insert(s.builtins.begin(), patterns.begin(), patterns.end());
  ++s.builtinGeneration;
}

void setPatterns(const t& p, std::vector<std::string> patterns) {
  State& s = state(p);
  for (auto& pat : patterns) parsePattern(pat, s.name);
  s.pref.set(std::move(patterns));
}

std::vector<std::string> patterns(const t& p) { return state(p).pref.read(); }

void addPattern(const t& p, const std::string& pattern) {
  State& s = state(p);
  parsePattern(pattern, s.name);
  std::vector<std::string> l{pattern};
  const auto& cur = s.pref.read();
  l.insert(l.end(), cur.begin(), cur.end());
  s.pref.set(std::move(l));
}

void alias(const t& p, const std::string& name) { Prefs::alias(state(p).pref, name); }

const std::string& name(const t& p) { return state(p).name; }

const Rx::t& compiledExpression(const t& p) {
  State& s = state(p);
  recompileIfChanged(s);
  return s.rx;
}

}  // namespace Pred
