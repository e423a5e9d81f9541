/*
 * Holds named preferences in registries and fills them from profiles, strings, the command line or
 * a serialised dump. Registering a preference makes one shared cell; the returned Pref and the
 * registry's setter, printer, dumper, resetter and loader closures all work on that cell. Text
 * input passes through the setters: profile lines become Setting records first, and processLines
 * then finds each by name and applies it. The command line goes through a table built from the
 * same setters, optionally wrapped by a hook. A registration must therefore come before any input
 * that names it. Free functions act on the current registry, which ScopedRegistry can swap.
 */
#include "twbase/prefs.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "platform/posix.h"

namespace Prefs {

// ---------------------------------------------------------------------------------------------
// The cells' serialised form

namespace detail {

// Takes the type name off the reader, so the reader stands after it when the check passes. A read
// failure and a wrong type give different messages.
void checkCellType(const std::string& prefName, Marshal::Reader& r, const char* expected) {
  std::string got;
  try {
    got = r.get<std::string>();
  } catch (const Util::Fatal& e) {
    malformedCell(prefName, e);
  }
  if (got != expected)
    throw Util::Fatal("Preference " + prefName +
                      ": the received value is of another type than the preference "
                      "(inconsistent Twyned versions?)");
}

// newCell starts the list with the preference's own name, and that name must still be the last one
// here; further names can only stand before it. An empty list is rejected first because back()
// needs an element.
void checkCellNames(const std::string& prefName, const std::vector<std::string>& names) {
  if (names.empty() || names.back() != prefName)
    throw Util::Fatal("Preference " + prefName + ": malformed list of names received");
}

// Always throws, so checkCellType cannot go on to compare a type name it failed to read.
void malformedCell(const std::string& prefName, const Util::Fatal& e) {
  throw Util::Fatal("Preference " + prefName + ": malformed value received (" + e.message() + ")");
}

}  // namespace detail

namespace {

// A new cell holds the default, its own name as the only name, and generation 0, which the setters
// then raise.
template <class T>
std::shared_ptr<Cell<T>> newCell(const std::string& name, T def) {
  return std::make_shared<Cell<T>>(Cell<T>{std::move(def), {name}, 0});
}

void writeErr(const std::string& text) { Util::msg("%s", text); }

std::string fileLine(const std::string& fileName, int lineNo) {
  return "File \"" + fileName + "\", line " + std::to_string(lineNo) + ":";
}

// The lines of a file (a line ends at a line feed, a carriage return before it is dropped, a
// last line without a line feed counts); nothing when it cannot be read.
std::optional<std::vector<std::string>> readLines(const std::string& path) {
  std::string data;
  try {
    Posix::Fd fd = Posix::open(path, O_RDONLY);
    data = Posix::readToEnd(fd.get());
    fd.close();
  } catch (const Platform::UnixError&) {
    return std::nullopt;
  }
  // Empty lines are kept, so index + 1 is the line number that classify reports: "a\r\n\nb" gives
  // "a", "" and "b". An empty file gives an empty list, which differs from the nullopt of an
  // unreadable one.
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    if (nl == std::string::npos) {
      lines.push_back(data.substr(pos));
      break;
    }
    size_t end = nl;
    if (end > pos && data[end - 1] == '\r') --end;
    lines.push_back(data.substr(pos, end - pos));
    pos = nl + 1;
  }
  return lines;
}

// A failing stat counts as absence, so profilePathname then falls back to the name with its suffix
// instead of failing.
bool fileExists(const std::string& path) {
  try {
    return Posix::statIfExists(path).has_value();
  } catch (const Platform::UnixError&) {
    return false;
  }
}

// Returns a reference to the pointer so that ScopedRegistry can redirect it. Both statics are made
// on first use, so a registration during static initialisation elsewhere still finds a constructed
// registry.
Registry*& currentRegistry() {
  static Registry global;
  static Registry* current = &global;
  return current;
}

}  // namespace

// The marks are all three characters wide, which keeps the column computed in argSpecs aligned
// across the kinds of preference.
std::string typeMark(const Twarg::Spec& setter) {
  if (std::holds_alternative<Twarg::Bool>(setter)) return "   ";
  if (std::holds_alternative<Twarg::String>(setter)) return "xxx";
  if (std::holds_alternative<Twarg::Int>(setter)) return "n  ";
  throw std::logic_error("Prefs::typeMark: not a preference setter");
}

// ---------------------------------------------------------------------------------------------
// Registration

Registry::Registry() = default;
Registry::~Registry() = default;

// The duplicate check comes before any table is touched, so a refused registration leaves the
// registry as it was. The name and setter are copied because several tables need them; only the
// closures used once are moved.
void Registry::registerPref(detail::Registration r) {
  if (entries_.count(r.name) != 0) throw Util::Fatal("Preference " + r.name + " registered twice");
  entries_.emplace(r.name, Entry{r.shortDoc, r.setter, r.fullDoc});
  ownSetters_.emplace(r.name, r.setter);
  dumpers_.emplace_back(r.name, std::move(r.dumper));
  printers_.emplace_back(r.name, std::move(r.printer));
  resetters_.push_back(std::move(r.resetter));
  loaders_.emplace(r.name, std::move(r.loader));
}

const Twarg::Spec& Registry::ownSetter(const std::string& mainName) const {
  auto it = ownSetters_.find(mainName);
  if (it == ownSetters_.end())
    throw Util::Fatal("Preference " + mainName + " is not registered here");
  return it->second;
}

// Each closure holds the shared pointer to the cell, so the cell outlives whichever of the
// registry and the Pref goes first. The generation rises on every call of the setter, even when
// the value stays the same.
Pref<bool> Registry::createBool(const std::string& name, bool def, const std::string& shortDoc,
                                const std::string& fullDoc) {
  auto c = newCell(name, def);
  detail::Registration r = detail::basics(name, def, shortDoc, fullDoc, c);
  r.setter = Twarg::Bool{[c](bool b) {
    c->value = b;
    ++c->generation;
  }};
  r.printer = [c] { return std::vector<std::string>{c->value ? "true" : "false"}; };
  registerPref(std::move(r));
  return Pref<bool>(c);
}

Pref<int> Registry::createInt(const std::string& name, int def, const std::string& shortDoc,
                              const std::string& fullDoc) {
  auto c = newCell(name, def);
  detail::Registration r = detail::basics(name, def, shortDoc, fullDoc, c);
  // The setter checks the range itself before narrowing to int, whatever the caller did with the
  // bounds stored beside it. Its IllegalValue is turned into a Fatal by walk or processLines,
  // which add the context.
  r.setter =
      Twarg::Int{[c, name](std::int64_t n) {
                   if (n < INT_MIN || n > INT_MAX)
                     throw IllegalValue("Value " + std::to_string(n) + " out of range for " + name);
                   c->value = static_cast<int>(n);
                   ++c->generation;
                 },
                 INT_MIN, INT_MAX};
  r.printer = [c] { return std::vector<std::string>{std::to_string(c->value)}; };
  registerPref(std::move(r));
  return Pref<int>(c);
}

Pref<std::string> Registry::createString(const std::string& name, const std::string& def,
                                         const std::string& shortDoc, const std::string& fullDoc) {
  auto c = newCell(name, def);
  detail::Registration r = detail::basics(name, def, shortDoc, fullDoc, c);
  r.setter = Twarg::String{[c](const std::string& s) {
    c->value = s;
    ++c->generation;
  }};
  r.printer = [c] { return std::vector<std::string>{c->value}; };
  registerPref(std::move(r));
  return Pref<std::string>(c);
}

Pref<std::vector<std::string>> Registry::createStringList(const std::string& name,
                                                          const std::string& shortDoc,
                                                          const std::string& fullDoc) {
  auto c = newCell(name, std::vector<std::string>{});
  detail::Registration r = detail::basics(name, std::vector<std::string>{}, shortDoc, fullDoc, c);
  // Each setting goes to the front, so the value lists the settings newest first: setting "a" and
  // then "b" gives {"b", "a"}. loadStrings feeds its lines backwards, which cancels this.
  r.setter = Twarg::String{[c](const std::string& s) {
    c->value.insert(c->value.begin(), s);
    ++c->generation;
  }};
  // One text per element, so dumpPrefsToStderr prints a line for each and nothing for an empty
  // list.
  r.printer = [c] { return c->value; };
  registerPref(std::move(r));
  return Pref<std::vector<std::string>>(c);
}

void Registry::resetToDefaults() {
  for (auto it = resetters_.rbegin(); it != resetters_.rend(); ++it) (*it)();
}

// The newest registration comes first. The order carries no meaning for load, which finds each
// loader by name.
Dump Registry::dump() const {
  Dump out;
  out.reserve(dumpers_.size());
  for (auto it = dumpers_.rbegin(); it != dumpers_.rend(); ++it)
    out.emplace_back(it->first, it->second());
  return out;
}

// Entries are applied one by one, so those before an unknown name have already taken effect when
// the Fatal is thrown.
void Registry::load(const Dump& list) {
  for (const auto& [name, bytes] : list) {
    auto it = loaders_.find(name);
    if (it == loaders_.end())
      throw Util::Fatal("Preference " + name + " not found: inconsistent Twyned versions??");
    it->second(bytes);
  }
}

void Registry::dumpPrefsToStderr() const {
  std::string out = "Preferences:\n";
  for (auto it = printers_.rbegin(); it != printers_.rend(); ++it)
    for (const std::string& text : it->second()) out += it->first + " = " + text + "\n";
  writeErr(out);
}

// Writes a LaTeX description list; preferences with an empty full text are left out.
void Registry::printFullDocs() const {
  std::string out = "\\begin{description}\n";
  for (const auto& [name, e] : entries_) {
    if (e.fullDoc.empty()) continue;
    out += "\\item [{" + name + " \\tt " + typeMark(e.setter) + "}]\n" + e.fullDoc + "\n\n";
  }
  out += "\\end{description}\n";
  writeErr(out);
}

// The result points into the registry's own table, so the caller must not keep it beyond the
// registry. Null is an ordinary answer: walk takes it as "no such preference", processLines as an
// error.
const Entry* Registry::find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------------------------
// Command line

Twarg::Table Registry::argSpecs(const Hook& hook) const {
  Twarg::Table table;
  table.reserve(entries_.size());
  for (const auto& [name, e] : entries_) {
    std::string usage;
    // A short text starting with '*' is used whole, star included, without a type mark or padding.
    if (!e.shortDoc.empty() && e.shortDoc[0] == '*') {
      usage = e.shortDoc;
    } else {
      std::string mark = typeMark(e.setter);
      // The name and mark are padded to 18 characters, with at least two spaces: a name of 5 gets
      // 18 - 8 = 10, and a name of 20 gives -5 and so 2. The arithmetic is signed because an
      // unsigned difference would wrap to a huge count.
      long pad = std::max(2L, 18L - static_cast<long>(name.size() + mark.size()));
      usage = mark + std::string(static_cast<size_t>(pad), ' ') + e.shortDoc;
    }
    table.push_back(Twarg::Option{"-" + name, hook(name, e.setter), std::move(usage)});
  }
  std::reverse(table.begin(), table.end());
  return table;
}

namespace {
// Passes the setter through unchanged, so parsing with this hook writes to the cells themselves.
Twarg::Spec identityHook(const std::string&, const Twarg::Spec& setter) { return setter; }
}  // namespace

void Registry::printUsage(const std::string& usageText) const {
  Twarg::usage(argSpecs(identityHook), usageText);
}

void Registry::walk(const std::string& usageText, const Hook& hook) const {
  // Puts the parser back at the start, so the same command line can be walked again, for example
  // by scanCmdLine and then parseCmdLine.
  Twarg::current = 0;
  const Twarg::Table table = argSpecs(hook);
  std::function<void(const std::string&)> anon;
  // Anonymous arguments go to the preference named "rest" when it exists and its hooked setter
  // takes a string. The hook is applied here too, so a scan records them instead of setting the
  // value.
  if (const Entry* rest = find("rest")) {
    Twarg::Spec s = hook("rest", rest->setter);
    if (auto* str = std::get_if<Twarg::String>(&s)) anon = str->f;
  }
  if (!anon) {
    // The table and the usage text are captured by reference, which holds because both outlive the
    // parse call below.
    anon = [&table, &usageText](const std::string&) {
      writeErr("Anonymous arguments not allowed\n");
      Twarg::usage(table, usageText);
      Twarg::exit(2);
    };
  }
  try {
    Twarg::parse(table, anon, usageText);
  } catch (const IllegalValue& e) {
    throw Util::Fatal(usageText + " \n" + e.message() + "\n");
  }
}

void Registry::parseCmdLine(const std::string& usageText) { walk(usageText, identityHook); }

Util::StringMap<std::vector<std::string>> Registry::scanCmdLine(
    const std::string& usageText) const {
  // Nothing is written to a cell: the hook swaps each setter for one that records the argument as
  // text. Repeated options are kept newest first, so "-x a -x b" gives {"b", "a"} under x.
  Util::StringMap<std::vector<std::string>> seen;
  auto hook = [&seen](const std::string& name, const Twarg::Spec& setter) -> Twarg::Spec {
    // The name is captured by copy because the recorder runs during parsing, after the hook has
    // returned; the result map stays alive throughout.
    auto record = [&seen, name](const std::string& text) {
      std::vector<std::string>& l = seen[name];
      l.insert(l.begin(), text);
    };
    if (std::holds_alternative<Twarg::Bool>(setter))
      return Twarg::Bool{[record](bool b) { record(b ? "true" : "false"); }};
    // The original bounds go along with the recorder, so a scan hands the parser the same limits
    // as a real run.
    if (auto* i = std::get_if<Twarg::Int>(&setter))
      return Twarg::Int{[record](std::int64_t n) { record(std::to_string(n)); }, i->min, i->max};
    if (std::holds_alternative<Twarg::String>(setter)) return Twarg::String{record};
    throw std::logic_error("Prefs::scanCmdLine: not a preference setter");
  };
  walk(usageText, hook);
  return seen;
}

// ---------------------------------------------------------------------------------------------
// Profiles

void Registry::init() {
  // Registers through the ordinary path, so a second init on the same registry throws as a
  // duplicate.
  addprefsto_ = createString(
      "addprefsto", "", "file to add new prefs to",
      "By default, preferences that the program adds by itself (such as new ignore clauses) are "
      "appended to the profile that was loaded at the start of the run. Setting this preference "
      "to the name of another profile makes them go to that profile instead.");
}

void init() { registry().init(); }

// Only the two exact lower-case words are accepted; "True", "1" and an empty text are errors.
bool parseBool(const std::string& name, const std::string& text) {
  if (text == "true") return true;
  if (text == "false") return false;
  throw Util::Fatal(name + " expects a boolean value, but \n" + text + " is not a boolean");
}

// Text that is no number and a number outside the bounds give the same error. For a preference
// made by createInt, "3000000000" exceeds 2147483647 and is refused here, before its setter runs.
std::int64_t parseInt(const std::string& name, const std::string& text, std::int64_t min,
                      std::int64_t max) {
  std::optional<std::int64_t> n = Twarg::parseInt(text);
  if (!n || *n < min || *n > max)
    throw Util::Fatal(name + " expects an integer value, but\n" + text + " is not an integer");
  return *n;
}

// The exact name wins over the one with the suffix: "work" means the file "work" if it exists and
// "work.prf" otherwise. The second path is returned without a check, so addLine can use it to
// create a new profile.
std::string Registry::profilePathname(const std::string& name) const {
  std::string exact = Util::fileInProgramDir(name);
  if (fileExists(exact)) return exact;
  return Util::fileInProgramDir(name + ".prf");
}

std::string Registry::thePrefsFile() const {
  if (!profileName) throw Util::Transient("No preference file has been specified");
  return profilePathname(*profileName);
}

std::vector<Setting> Registry::readProfileFile(const std::string& name) {
  return readProfileAt(name, profilePathname(name));
}

std::vector<Setting> Registry::readProfileAt(const std::string& name, const std::string& path) {
  std::optional<std::vector<std::string>> lines = readLines(path);
  if (!lines) throw Util::Fatal("Preference file " + name + " not found");
  // The path is pushed only after the file was read, so a missing profile leaves the stack
  // untouched. While its lines are parsed, nested includes see it as an open ancestor.
  reading_.push_back(path);
  // Pops on every way out, including an exception from a garbled line; a stale path would make a
  // later load report a false cycle.
  struct Pop {
    std::vector<std::string>& v;
    ~Pop() { v.pop_back(); }
  } pop{reading_};
  return parseLines(name, *lines);
}

std::vector<std::vector<Setting>> Registry::classify(const std::string& fileName,
                                                     const std::vector<std::string>& lines,
                                                     bool fromLast) {
  // Each line's settings go into the slot of its own index, so the result is in line order
  // whichever way the lines are visited. fromLast decides only which line is examined first, and
  // so which of two bad lines is reported.
  std::vector<std::vector<Setting>> chunks(lines.size());
  for (size_t k = 0; k < lines.size(); ++k) {
    const size_t i = fromLast ? lines.size() - 1 - k : k;
    const std::string& line = lines[i];
    const int lineNo = static_cast<int>(std::min<size_t>(i + 1, INT_MAX));
    // A '#' marks a comment only in the first column, and a line of spaces is not empty: both an
    // indented comment and such a line still need an '='.
    if (line.empty() || line[0] == '#') continue;
    if (Util::startsWith(line, "include ")) {
      std::vector<std::string> words = Util::splitIntoWords(line, ' ');
      if (words.size() != 2)
        throw Util::Fatal(fileLine(fileName, lineNo) + "\nGarbled 'include' directive: " + line);
      // Resolved paths are compared, not names, so "work" and "work.prf" count as one profile when
      // both lead to the same path. The stack holds only the open chain, so including a profile
      // twice side by side is allowed.
      std::string path = profilePathname(words[1]);
      if (std::find(reading_.begin(), reading_.end(), path) != reading_.end())
        throw Util::Fatal(fileLine(fileName, lineNo) + "\nProfile " + words[1] +
                          " includes itself (directly or through other profiles): " + line);
      // Bounds the recursion between classify and readProfileAt even when no path repeats. The
      // stack already includes the profile being read, so that one counts towards the limit.
      if (reading_.size() >= maxIncludeDepth)
        throw Util::Fatal(fileLine(fileName, lineNo) + "\nProfile " + words[1] +
                          " is included more than " + std::to_string(maxIncludeDepth) +
                          " profiles deep: " + line);
      chunks[i] = readProfileAt(words[1], path);
      continue;
    }
    // Only the first '=' separates: "key = a=b" gives the value "a=b", and "key =" gives an empty
    // value.
    size_t eq = line.find('=');
    if (eq == std::string::npos)
      throw Util::Fatal(fileLine(fileName, lineNo) + "\nGarbled line (no '='):\n" + line);
    chunks[i].push_back(Setting{fileName, lineNo, Util::trimWhitespace(line.substr(0, eq)),
                                Util::trimWhitespace(line.substr(eq + 1))});
  }
  return chunks;
}

namespace {
std::vector<Setting> flatten(std::vector<std::vector<Setting>>&& chunks) {
  std::vector<Setting> out;
  for (auto& c : chunks) std::move(c.begin(), c.end(), std::back_inserter(out));
  return out;
}
}  // namespace

std::vector<Setting> Registry::parseLines(const std::string& fileName,
                                          const std::vector<std::string>& lines) {
  return flatten(classify(fileName, lines, true));
}

// Settings take effect in the order given, so for a single-valued preference the last one wins. An
// error stops the loop but does not undo the settings already applied.
void Registry::processLines(const std::vector<Setting>& settings) {
  for (const Setting& s : settings) {
    const Entry* e = find(s.name);
    if (e == nullptr)
      throw Util::Fatal("File \"" + s.fileName + "\", line " + std::to_string(s.lineNo) + ": `" +
                        s.name + "' is not a valid option");
    // A copy, so the function being called stays alive whatever happens to the entry meanwhile.
    const Twarg::Spec setter = e->setter;
    try {
      if (auto* b = std::get_if<Twarg::Bool>(&setter)) {
        b->f(parseBool(s.name, s.value));
      } else if (auto* i = std::get_if<Twarg::Int>(&setter)) {
        i->f(parseInt(s.name, s.value, i->min, i->max));
      } else if (auto* str = std::get_if<Twarg::String>(&setter)) {
        str->f(s.value);
      } else {
        throw std::logic_error("Prefs::processLines: not a preference setter");
      }
    } catch (const IllegalValue& ex) {
      throw Util::Fatal("File \"" + s.fileName + "\", line " + std::to_string(s.lineNo) + ": " +
                        ex.message());
    }
  }
}

// Without a profile name this does nothing, whereas thePrefsFile throws in that case.
void Registry::loadProfile() {
  if (profileName) processLines(readProfileFile(*profileName));
}

void Registry::loadStrings(const std::vector<std::string>& lines) {
  // The chunks are reversed before they are applied, so the last line takes effect first. Lines
  // adding "a" and then "b" to a string list thus leave {"a", "b"}, and of two lines for one
  // single-valued preference the first wins. Settings from an included profile keep their order
  // within their chunk.
  std::vector<std::vector<Setting>> chunks = classify("<internal>", lines, false);
  std::reverse(chunks.begin(), chunks.end());
  processLines(flatten(std::move(chunks)));
}

std::string Registry::addLine(const std::string& line) {
  if (line.find_first_of("\n\r") != std::string::npos) {
    // A value holding a line break (a file name, say) would add lines of its own to the profile.
    std::string m =
        "Could not write preferences file (the preference holds a line feed or carriage "
        "return)\n";
    Util::warn(m);
    return m;
  }
  // A non-empty addprefsto takes precedence over the loaded profile. The registered() test allows
  // calls before init. This choice is made outside the try block, so the Transient from
  // thePrefsFile reaches the caller instead of becoming a returned message.
  const std::string target = addprefsto_.registered() && !addprefsto_.read().empty()
                                 ? profilePathname(addprefsto_.read())
                                 : thePrefsFile();
  Util::debug("prefs", [&] { Util::msg("Adding '%s' to %s\n", line, target); });
  try {
    // Appending keeps the profile's existing content; a file created here is readable and writable
    // by its owner only.
    Posix::Fd fd = Posix::open(target, O_WRONLY | O_APPEND | O_CREAT, 0600);
    Posix::writeAll(fd.get(), line + "\n");
    fd.close();
  } catch (const Platform::UnixError& e) {
    std::string m =
        "Could not write preferences file (" + std::string(std::strerror(e.code())) + ")\n";
    Util::warn(m);
    return m;
  }
  return "'" + line + "' added to profile " + target;
}

// Only the profile file changes; the value in memory stays as it is until something sets it.
std::string Registry::add(const std::string& name, const std::string& value) {
  return addLine(name + " = " + value);
}

// The returned message is dropped, though a failure has still been shown as a warning. A text with
// a line break is refused whole, since its second line would not be a comment.
void Registry::addComment(const std::string& text) { addLine("# " + text); }

// ---------------------------------------------------------------------------------------------
// The process-wide instance

Registry& registry() { return *currentRegistry(); }

// Remembers the registry that was current, so scopes can nest; they must end in the reverse order
// of their creation.
ScopedRegistry::ScopedRegistry()
    : fresh_(std::make_unique<Registry>()), previous_(currentRegistry()) {
  currentRegistry() = fresh_.get();
}

// The pointer is restored before the members are destroyed, so it does not refer to the dying
// registry. A Pref made within the scope keeps its cell alive on its own.
ScopedRegistry::~ScopedRegistry() { currentRegistry() = previous_; }

}  // namespace Prefs
