// prefs.h — the preference registry, with its command-line and profile-file front ends.
//
// Every configurable value is a preference: a named, typed cell that the owning unit registers
// once, in its init(), with a default, a one-line and a full documentation text. The registry knows
// every preference by its name and its aliases and keeps for each name a setter (a Twarg::Spec)
// that applies a value given as text; the command line and profiles set preferences only through
// those setters, program code reads and sets the typed cells directly.
//
// Registration order is observable: dump() and dumpPrefsToStderr() list the most recently
// registered preference first, and of two aliases of the same name the later one wins. Registering
// a main name twice is Util::Fatal "Preference <name> registered twice".
//
// The registry is a class with one process-wide instance (registry(), used by the free functions
// below); tests make fresh instances, or install one as the process-wide instance for a while
// with ScopedRegistry so that units' init() can run again.
//
// Every cell carries a generation counter, bumped whenever its value is stored (set, a setter,
// reset, load), so that values derived from a preference can tell when to rebuild.
#pragma once
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/failure.h"
#include "platform/marshal.h"
#include "twbase/twarg.h"
#include "twbase/util.h"

namespace Prefs {

// A value that a preference's own parser refuses. The command-line and profile readers add context
// and turn it into Util::Fatal.
class IllegalValue : public std::exception {
 public:
  explicit IllegalValue(std::string msg) : msg_(std::move(msg)) {}
  const char* what() const noexcept override { return msg_.c_str(); }
  const std::string& message() const noexcept { return msg_; }

 private:
  std::string msg_;
};

template <class T>
struct Cell {
  T value;
  // The main name last; each alias is put in front.
  std::vector<std::string> names;
  std::uint64_t generation = 0;
};

// A handle on one preference cell. Copies share the cell. A default-constructed handle is empty
// (a unit's handle before its init() ran); using it throws Util::Fatal.
template <class T>
class Pref {
 public:
  Pref() = default;

  const T& read() const { return cell().value; }
  // Replaces the value and keeps the names.
  void set(T v) const {
    Cell<T>& c = cell();
    c.value = std::move(v);
    ++c.generation;
  }
  // Most recent alias first, main name last.
  const std::vector<std::string>& names() const { return cell().names; }
  // Bumped on every store into the cell.
  std::uint64_t generation() const { return cell().generation; }
  bool registered() const { return cell_ != nullptr; }

 private:
  friend class Registry;
  explicit Pref(std::shared_ptr<Cell<T>> c) : cell_(std::move(c)) {}
  Cell<T>& cell() const {
    if (!cell_) throw Util::Fatal("Preference used before its registration");
    return *cell_;
  }
  std::shared_ptr<Cell<T>> cell_;
};

template <class T>
const T& read(const Pref<T>& p) {
  return p.read();
}
template <class T>
void set(const Pref<T>& p, T v) {
  p.set(std::move(v));
}
template <class T>
const std::vector<std::string>& name(const Pref<T>& p) {
  return p.names();
}

// A custom preference's parser: (current value, text) -> new value; may throw IllegalValue.
template <class T>
using Parser = std::function<T(const T& current, const std::string& text)>;
// A custom preference's printer: the value as texts (none for an empty value).
template <class T>
using Printer = std::function<std::vector<std::string>(const T&)>;

// One registry entry (one per main name and one per alias).
struct Entry {
  std::string shortDoc;  // "*..." hides the name from the usage list
  Twarg::Spec setter;    // always Twarg::Bool, Twarg::String or Twarg::Int
  std::string fullDoc;   // empty for aliases
};

// "   " for Bool, "xxx" for String, "n  " for Int; any other kind is a programming error
// (std::logic_error).
std::string typeMark(const Twarg::Spec& setter);

// What dump() returns and load() takes: (main name, serialised value with its names).
using Dump = std::vector<std::pair<std::string, std::string>>;

// Maps (name, setter) to the Twarg::Spec that an option table carries for that name.
using Hook = std::function<Twarg::Spec(const std::string& name, const Twarg::Spec& setter)>;

// One parsed profile line.
struct Setting {
  std::string fileName;  // the profile name as given, or "<internal>"
  int lineNo;            // from 1
  std::string name;
  std::string value;
  bool operator==(const Setting&) const = default;
};

namespace detail {
// The type-independent parts of a registration.
struct Registration {
  std::string name, shortDoc, fullDoc;
  Twarg::Spec setter;
  std::function<std::vector<std::string>()> printer;
  std::function<void()> resetter;
  std::function<std::string()> dumper;
  // Installs a serialised value; throws Util::Fatal (naming the preference) when it is malformed
  // or of another type than the cell's.
  std::function<void(std::string_view)> loader;
};

// The serialised form of a cell is its type's name, its value and its names. The type's name
// lets the receiver refuse a value meant for a cell of another type.
template <class T>
std::string dumpCell(const Cell<T>& c) {
  Marshal::Writer w;
  w.put(std::string(typeid(T).name()));
  w.put(c.value);
  w.put(c.names);
  return w.take();
}

// Reads and checks the type's name; Util::Fatal naming the preference on a mismatch or on
// malformed data.
void checkCellType(const std::string& prefName, Marshal::Reader& r, const char* expected);
// Checks the received names (non-empty, main name last); Util::Fatal naming the preference.
void checkCellNames(const std::string& prefName, const std::vector<std::string>& names);
// Util::Fatal naming the preference, for malformed data.
[[noreturn]] void malformedCell(const std::string& prefName, const Util::Fatal& e);

// Decodes the whole value before storing anything, so a failure leaves the cell unchanged.
template <class T>
void loadCell(const std::string& prefName, Cell<T>& c, std::string_view bytes) {
  Marshal::Reader r(bytes);
  checkCellType(prefName, r, typeid(T).name());
  std::optional<T> value;
  std::vector<std::string> names;
  try {
    value.emplace(r.get<T>());
    names = r.get<std::vector<std::string>>();
    r.finish();
  } catch (const Util::Fatal& e) {
    malformedCell(prefName, e);
  }
  checkCellNames(prefName, names);
  c.value = std::move(*value);
  c.names = std::move(names);
  ++c.generation;
}
}  // namespace detail

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Registers this unit's own preference ("addprefsto").
  void init();

  // --- Registration --------------------------------------------------------------------------
  Pref<bool> createBool(const std::string& name, bool def, const std::string& shortDoc,
                        const std::string& fullDoc);
  // Values from the command line and profiles outside the range of int are refused.
  Pref<int> createInt(const std::string& name, int def, const std::string& shortDoc,
                      const std::string& fullDoc);
  Pref<std::string> createString(const std::string& name, const std::string& def,
                                 const std::string& shortDoc, const std::string& fullDoc);
  // Initially empty; each value given as text is put in front.
  Pref<std::vector<std::string>> createStringList(const std::string& name,
                                                  const std::string& shortDoc,
                                                  const std::string& fullDoc);
  // A preference of any serialisable type with its own parser and printer; its setter is a
  // Twarg::String. A parser's IllegalValue passes through the setter unchanged.
  template <class T>
  Pref<T> create(const std::string& name, T def, const std::string& shortDoc,
                 const std::string& fullDoc, Parser<T> parser, Printer<T> printer);

  // Makes `name` a further, hidden name of the preference; an entry already under that name is
  // replaced. The alias gets no printer, resetter, dumper or loader of its own.
  template <class T>
  void alias(const Pref<T>& p, const std::string& name);

  // Every preference back to (default, [main name]), most recently registered first. Aliases
  // stay in the registry.
  void resetToDefaults();

  // One pair per main name, most recently registered first.
  Dump dump() const;
  // Installs the pairs in order (value and list of names). A name without a loader is
  // Util::Fatal "Preference <name> not found: inconsistent Twyned versions??"; a value of another
  // type than the cell's, or malformed, is Util::Fatal naming the preference. Pairs installed
  // before a failure stay installed.
  void load(const Dump& list);

  // "Preferences:\n", then "<name> = <text>\n" per printed text, most recent preference first.
  void dumpPrefsToStderr() const;
  // The full documentation of every entry that has one, sorted by name, in LaTeX description
  // form, on standard error.
  void printFullDocs() const;

  const Entry* find(std::string_view name) const;
  const Util::StringMap<Entry>& entries() const { return entries_; }

  // --- Command line --------------------------------------------------------------------------
  // The option table of every entry ("-" and the name), descending by name, with the hook's spec.
  Twarg::Table argSpecs(const Hook& hook) const;
  void printUsage(const std::string& usageText) const;
  // Sets preferences from Twarg::arguments(); anonymous arguments go to the text list "rest".
  // A setter's IllegalValue m becomes Util::Fatal "<usageText> \n<m>\n"; parser errors exit with
  // code 2 through Twarg::exit.
  void parseCmdLine(const std::string& usageText);
  // Sets nothing: returns, per entry name (without "-"), the texts given for it, most recent first
  // (integers in decimal); anonymous arguments under "rest".
  Util::StringMap<std::vector<std::string>> scanCmdLine(const std::string& usageText) const;

  // --- Profiles ------------------------------------------------------------------------------
  // The current profile's name; absent at start.
  std::optional<std::string> profileName;

  // The program directory's file `name` when it exists, otherwise `name` + ".prf" there.
  std::string profilePathname(const std::string& name) const;
  // The current profile's path; Util::Transient "No preference file has been specified" when
  // there is none.
  std::string thePrefsFile() const;
  // The settings of the profile in file order, includes expanded. Util::Fatal "Preference file
  // <name> not found" when it cannot be read; an include that reaches a profile already being
  // read, or that would nest profiles more than maxIncludeDepth deep, is Util::Fatal naming the
  // file and line of that include and the profile it names.
  std::vector<Setting> readProfileFile(const std::string& name);
  // How deep profiles may include one another: far beyond any real use, and well within what the
  // reader's recursion can hold.
  static constexpr std::size_t maxIncludeDepth = 100;
  // The settings of the given lines (examined last to first, so the last garbled line is the one
  // reported), includes expanded in place.
  std::vector<Setting> parseLines(const std::string& fileName,
                                  const std::vector<std::string>& lines);
  // Applies the settings in order through the setters; settings applied before a failure keep
  // their effect.
  void processLines(const std::vector<Setting>& settings);
  // processLines(readProfileFile(*profileName)); nothing when there is no current profile.
  void loadProfile();
  // Applies lines given by the program itself, the last line first.
  void loadStrings(const std::vector<std::string>& lines);

  // Appends the line to the profile named by "addprefsto", else the current profile (created with
  // permission 0600 when missing); returns a status text. A failure to write, and a line holding
  // a line feed or carriage return (nothing is written then), give a warning whose text is also
  // the status text.
  std::string addLine(const std::string& line);
  // addLine("<name> = <value>").
  std::string add(const std::string& name, const std::string& value);
  // addLine("# <text>"), status dropped.
  void addComment(const std::string& text);

 private:
  void registerPref(detail::Registration r);
  std::vector<Setting> readProfileAt(const std::string& name, const std::string& path);
  std::vector<std::vector<Setting>> classify(const std::string& fileName,
                                             const std::vector<std::string>& lines, bool fromLast);
  void walk(const std::string& usageText, const Hook& hook) const;
  const Twarg::Spec& ownSetter(const std::string& mainName) const;

  Util::StringMap<Entry> entries_;
  // In registration order (iterated backwards: most recent first).
  std::vector<std::pair<std::string, std::function<std::vector<std::string>()>>> printers_;
  std::vector<std::function<void()>> resetters_;
  std::vector<std::pair<std::string, std::function<std::string()>>> dumpers_;
  Util::StringMap<std::function<void(std::string_view)>> loaders_;
  // The setter each preference was registered with, by main name (what alias() reuses).
  Util::StringMap<Twarg::Spec> ownSetters_;
  Pref<std::string> addprefsto_;
  // Paths of the profiles being read, outermost first.
  std::vector<std::string> reading_;
};

// The process-wide registry.
Registry& registry();

// Installs a fresh registry as the process-wide one for its lifetime (tests).
class ScopedRegistry {
 public:
  ScopedRegistry();
  ~ScopedRegistry();
  ScopedRegistry(const ScopedRegistry&) = delete;
  ScopedRegistry& operator=(const ScopedRegistry&) = delete;
  Registry& get() { return *fresh_; }

 private:
  std::unique_ptr<Registry> fresh_;
  Registry* previous_;
};

// The operations of the process-wide registry.
void init();
inline Pref<bool> createBool(const std::string& name, bool def, const std::string& shortDoc,
                             const std::string& fullDoc) {
  return registry().createBool(name, def, shortDoc, fullDoc);
}
inline Pref<int> createInt(const std::string& name, int def, const std::string& shortDoc,
                           const std::string& fullDoc) {
  return registry().createInt(name, def, shortDoc, fullDoc);
}
inline Pref<std::string> createString(const std::string& name, const std::string& def,
                                      const std::string& shortDoc, const std::string& fullDoc) {
  return registry().createString(name, def, shortDoc, fullDoc);
}
inline Pref<std::vector<std::string>> createStringList(const std::string& name,
                                                       const std::string& shortDoc,
                                                       const std::string& fullDoc) {
  return registry().createStringList(name, shortDoc, fullDoc);
}
template <class T>
Pref<T> create(const std::string& name, T def, const std::string& shortDoc,
               const std::string& fullDoc, Parser<T> parser, Printer<T> printer) {
  return registry().create<T>(name, std::move(def), shortDoc, fullDoc, std::move(parser),
                              std::move(printer));
}
template <class T>
void alias(const Pref<T>& p, const std::string& name) {
  registry().alias(p, name);
}
inline void resetToDefaults() { registry().resetToDefaults(); }
inline Dump dump() { return registry().dump(); }
inline void load(const Dump& list) { registry().load(list); }
inline void dumpPrefsToStderr() { registry().dumpPrefsToStderr(); }
inline void printFullDocs() { registry().printFullDocs(); }
inline Twarg::Table argSpecs(const Hook& hook) { return registry().argSpecs(hook); }
inline void printUsage(const std::string& usageText) { registry().printUsage(usageText); }
inline void parseCmdLine(const std::string& usageText) { registry().parseCmdLine(usageText); }
inline Util::StringMap<std::vector<std::string>> scanCmdLine(const std::string& usageText) {
  return registry().scanCmdLine(usageText);
}

// Text to boolean: exactly "true" or "false"; otherwise Util::Fatal "<name> expects a boolean
// value, but \n<text> is not a boolean".
bool parseBool(const std::string& name, const std::string& text);
// Text to integer (Twarg::parseInt) within [min, max]; otherwise Util::Fatal "<name> expects an
// integer value, but\n<text> is not an integer".
std::int64_t parseInt(const std::string& name, const std::string& text,
                      std::int64_t min = std::numeric_limits<std::int64_t>::min(),
                      std::int64_t max = std::numeric_limits<std::int64_t>::max());

inline const std::optional<std::string>& profileName() { return registry().profileName; }
inline void setProfileName(std::optional<std::string> n) { registry().profileName = std::move(n); }
inline std::string profilePathname(const std::string& n) { return registry().profilePathname(n); }
inline std::string thePrefsFile() { return registry().thePrefsFile(); }
inline std::vector<Setting> readProfileFile(const std::string& n) {
  return registry().readProfileFile(n);
}
inline std::vector<Setting> parseLines(const std::string& fileName,
                                       const std::vector<std::string>& lines) {
  return registry().parseLines(fileName, lines);
}
inline void processLines(const std::vector<Setting>& s) { registry().processLines(s); }
inline void loadProfile() { registry().loadProfile(); }
inline void loadStrings(const std::vector<std::string>& lines) { registry().loadStrings(lines); }
inline std::string addLine(const std::string& line) { return registry().addLine(line); }
inline std::string add(const std::string& n, const std::string& v) { return registry().add(n, v); }
inline void addComment(const std::string& text) { registry().addComment(text); }

// ---------------------------------------------------------------------------------------------
// Templates

namespace detail {

// The parts every kind of preference shares: resetter, dumper and loader of the cell.
template <class T>
detail::Registration basics(const std::string& name, const T& def, const std::string& shortDoc,
                            const std::string& fullDoc, const std::shared_ptr<Cell<T>>& c) {
  detail::Registration r;
  r.name = name;
  r.shortDoc = shortDoc;
  r.fullDoc = fullDoc;
  r.resetter = [c, def, name] {
    c->value = def;
    c->names = {name};
    ++c->generation;
  };
  r.dumper = [c] { return detail::dumpCell(*c); };
  r.loader = [c, name](std::string_view bytes) { detail::loadCell(name, *c, bytes); };
  return r;
}

}  // namespace detail

template <class T>
Pref<T> Registry::create(const std::string& name, T def, const std::string& shortDoc,
                         const std::string& fullDoc, Parser<T> parser, Printer<T> printer) {
  auto c = std::make_shared<Cell<T>>(Cell<T>{def, {name}, 0});
  detail::Registration r = detail::basics(name, def, shortDoc, fullDoc, c);
  r.setter = Twarg::String{[c, parser](const std::string& text) {
    c->value = parser(c->value, text);
    ++c->generation;
  }};
  r.printer = [c, printer] { return printer(c->value); };
  registerPref(std::move(r));
  return Pref<T>(c);
}

template <class T>
void Registry::alias(const Pref<T>& p, const std::string& name) {
  Cell<T>& c = p.cell();
  entries_[name] = Entry{"*", ownSetter(c.names.back()), ""};
  c.names.insert(c.names.begin(), name);
}

}  // namespace Prefs
