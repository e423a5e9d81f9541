// pred.h — path predicates: a list preference of patterns, tested against relative paths.
//
// Each pattern begins with "Name ", "Path " or "Regex " and may carry an associated text after
// "->". "Name g" matches paths whose last name (or last names, when g holds "/") matches the glob
// g after any leading directories; "Path g" matches the whole path with the glob g; "Regex r"
// matches the whole path with the regular expression r. Globs use brace expansion and never let a
// wildcard match a "." that begins a name.
//
// A predicate compiles all its patterns into one expression whose automaton (Rx) is built lazily,
// so a warm test costs about one table step per byte of the path. It recompiles on the next use
// after its preference is stored again (the cell's generation counter moves, even for an equal
// list), after built-in patterns are added, or after the case mode (Case::insensitive) changes.
//
// Every pattern is checked where it enters (the preference's parser, setPatterns, addPattern,
// addBuiltinPatterns), so a malformed pattern is refused with Prefs::IllegalValue at once instead
// of failing every later test. Associated texts follow the predicate's case mode, so test and
// assoc agree on a case-insensitive host.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "replica/path.h"
#include "twbase/prefs.h"
#include "twbase/rx.h"

namespace Pred {

struct State;

// A predicate. Copies share it; it lives as long as its copies (owners keep it for the process).
class t {
 public:
  t() = default;
  bool valid() const { return s_ != nullptr; }

 private:
  explicit t(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
  friend t create(const std::string& name, const std::string& fullDoc);
  friend State& state(const t& p);
};

// Registers the pattern-list preference `name` (default empty, short documentation
// "add a pattern to the <name> list") whose parser checks each new value with parsePattern and
// puts it in front of the list. Registering a name twice is Util::Fatal.
t create(const std::string& name, const std::string& fullDoc);

// Compiles every predicate whose patterns changed since it was last used, so that values that
// bypassed the checks (a peer's preferences) are refused where they arrive: Util::Fatal naming
// the preference, as test would throw later.
void checkAll();

// Whether some pattern matches the whole path. With the debug category "pred" on, prints
// "<name> '<path>' = <true|false>\n".
bool test(const t& p, const Path::t& path);
bool test(const t& p, std::string_view path);
// Whether the predicate has no pattern at all (its own or built in): no path matches it.
bool matchesNothing(const t& p);

// The associated text of the first pattern, in list order (the newest setting first), that has
// one and matches the path. Platform::NotFound when none does.
std::string assoc(const t& p, const Path::t& path);
std::string assoc(const t& p, std::string_view path);

// The associated texts of all patterns that have one, in list order.
std::vector<std::string> associatedStrings(const t& p);

// Puts the patterns in front of the built-in list. Prefs::IllegalValue for a malformed one (then
// nothing is added).
void addBuiltinPatterns(const t& p, const std::vector<std::string>& patterns);

// Sets and reads the preference's list. setPatterns checks every pattern first
// (Prefs::IllegalValue, nothing stored).
void setPatterns(const t& p, std::vector<std::string> patterns);
std::vector<std::string> patterns(const t& p);

// Puts one pattern in front of the preference's list, checked first (Prefs::IllegalValue). What
// adding an ignore pattern from the interfaces goes through.
void addPattern(const t& p, const std::string& pattern);

// A second name for the preference (Prefs::alias).
void alias(const t& p, const std::string& name);

// The predicate's name (its preference's main name).
const std::string& name(const t& p);

// The expression that test matches, recompiled first when needed (benchmarks, debugging).
const Rx::t& compiledExpression(const t& p);

// A pattern's expression and associated text. Prefs::IllegalValue with the texts
// "Malformed pattern: \"<text>\"\nOnly one instance of -> allowed.",
// "bad pattern: <pattern>\nA pattern must be introduced by one of the following keywords:\n
//     Name, Path, or Regex.",
// "Malformed pattern: \"<pattern>\"\n'Path' patterns may not begin with a slash; only relative
// paths are allowed." and "Malformed pattern \"<pattern>\"." (a glob or expression that does not
// parse), where <pattern> is the text before "->", untrimmed; and, for a pattern beyond the
// limits of Rx (length, nesting, brace expansions), a text that names the preference `prefName`.
struct Parsed {
  Rx::t rx;
  std::optional<std::string> assoc;
};
Parsed parsePattern(std::string_view text, std::string_view prefName = {});

}  // namespace Pred
