/*
 * Picks the mode of the process from the command line and either finishes the work itself or hands
 * over to an interface. Control enters at runWithInterface, which passes one raw scan first to
 * handleEarlyOptions and then to chooseInterface, and gives the resulting choice to the start
 * callback. The printing options and the two server modes end inside handleEarlyOptions through
 * Twarg::exit, so start is reached when none of them was given. Failures while serving are caught
 * by runOrExit and become a message and exit code 1. The preferences registered by init describe
 * the same options, but the decisions here use the scan and not those cells.
 */
#include "driver/main.h"

#include <climits>
#include <sstream>

#include "driver/strings.h"
#include "driver/uicommon.h"
#include "replica/os.h"
#include "replica/remote.h"
#include "replica/twutil.h"
#include "twbase/twprintf.h"

namespace Main {

Prefs::Pref<bool> versionPref;
Prefs::Pref<std::string> docPref;
Prefs::Pref<bool> prefsdocsPref;
Prefs::Pref<bool> serverPref;
Prefs::Pref<std::optional<int>> socketPref;
Prefs::Pref<std::string> hostPref;
Prefs::Pref<InterfaceChoice> uiPref;

namespace {

// Formats onto standard output and flushes.
template <class... A>
void printOut(std::string_view format, const A&... args) {
  Twprintf::fprintf(
      Util::out().stream(), [] { Util::out().flush(); }, format, args...);
}

// Null means the option was not given, which callers keep apart from an option given without a
// value. The pointer leads into the scan, so it must not outlive it.
const std::vector<std::string>* valuesOf(const Scan& scan, const std::string& name) {
  auto it = scan.find(name);
  return it == scan.end() ? nullptr : &it->second;
}

// The value given last, or none when the option is absent or carries no value.
std::optional<std::string> lastValue(const Scan& scan, const std::string& name) {
  const auto* v = valuesOf(scan, name);
  if (v == nullptr || v->empty()) return std::nullopt;
  // The scan holds the values newest first: for "-ui text -ui graphic" the list is {graphic,
  // text}, and front() gives graphic.
  return v->front();
}

const char* const uiIllegal =
    "option ui :\ntext -> textual user interface\ngraphic -> graphic user interface\n";

}  // namespace

std::optional<int> parseSocket(const std::string& text) {
  auto n = Twarg::parseInt(text);
  // The range is tested before the cast, so 3000000000, which is above INT_MAX, is refused and not
  // cut down to some other number.
  if (!n || *n < INT_MIN || *n > INT_MAX)
    throw Prefs::IllegalValue("-socket must be followed by a number");
  return static_cast<int>(*n);
}

// An unset socket prints as an empty list, which keeps it distinct from a set 0, printed as {"0"}.
std::vector<std::string> printSocket(const std::optional<int>& v) {
  if (!v) return {};
  return {std::to_string(*v)};
}

// The match is exact, so "Text" is refused just like an unknown word, and the error lists the
// legal values before quoting the input.
InterfaceChoice parseUi(const std::string& text) {
  if (text == "graphic") return InterfaceChoice::Graphic;
  if (text == "text") return InterfaceChoice::Text;
  throw Prefs::IllegalValue(std::string(uiIllegal) + text + " is not a legal value");
}

std::vector<std::string> printUi(InterfaceChoice v) {
  return {v == InterfaceChoice::Text ? "text" : "graphic"};
}

void init() {
  versionPref = Prefs::createBool(
      "version", false, "print version and exit",
      "Print the current version number and exit.  (This option only makes sense on the "
      "command line.)");
  docPref = Prefs::createString(
      "doc", "", "show documentation ('-doc topics' lists topics)",
      "With a section name, shows that section of the manual on standard output and exits. "
      "The value all shows the whole manual; the value topics lists the names of the "
      "sections.");
  prefsdocsPref = Prefs::createBool(
      "prefsdocs", false, "*show full documentation for all preferences (and then exit)", "");
  serverPref = Prefs::createBool("server", false, "*normal or server mode", "");
  // The parser ignores the value held so far, so a later setting replaces an earlier one instead
  // of adding to it.
  socketPref = Prefs::create<std::optional<int>>(
      "socket", std::nullopt, "act as a server on a socket", "",
      [](const std::optional<int>&, const std::string& text) { return parseSocket(text); },
      printSocket);
  hostPref = Prefs::createString("host", "",
                                 "bind the socket to this host name in server socket mode", "");
  uiPref = Prefs::create<InterfaceChoice>(
      "ui", InterfaceChoice::Graphic,
      "select user interface ('text' or 'graphic'); command-line only",
      "Selects the graphical or the textual user interface; the legal values are graphic "
      "and text.  The option is processed specially during start-up, so it works only on the "
      "command line and has no effect in profiles.  A program built with the text interface "
      "only accepts it and ignores it.",
      [](const InterfaceChoice&, const std::string& text) { return parseUi(text); }, printUi);
}

void exitAfterFailure(std::exception_ptr e) {
  Util::msg("%s\n", Uicommon::exceptionText(e));
  Twarg::exit(1);
}

void runServerMode() {
  runOrExit([] {
    Os::createProgramDir();
    Remote::serveOverStdio();
  });
  // Reached after normal serving, since a failure has already left through runOrExit with code 1.
  Twarg::exit(0);
}

void serveOnSocket(const Scan& scan, const std::string& port) {
  Os::createProgramDir();
  // An empty host text is no host: the server then listens on the loopback address only, as it
  // does when -host is not given at all.
  std::optional<std::string> host = lastValue(scan, "host");
  if (host && host->empty()) host.reset();
  Remote::waitOnPort(host, port);
}

// The order of the tests is the precedence: with both -version and -server the version is printed
// and nothing is served. Presence alone counts, whatever value the option carries.
Scan handleEarlyOptions() {
  Scan scan = Prefs::scanCmdLine(Uicommon::usageText());
  if (valuesOf(scan, "version")) {
    printOut("%s version %s\n", Twutil::programName(), Twutil::version());
    Twarg::exit(0);
  }
  if (valuesOf(scan, "prefsdocs")) {
    Prefs::printFullDocs();
    Twarg::exit(0);
  }
  if (valuesOf(scan, "doc")) {
    printManual(lastValue(scan, "doc").value_or(""));
    Twarg::exit(0);
  }
  // Installed ahead of both server modes and of the return, so they and the interface run with it
  // in place; the three printing options above end without it.
  Util::setProgramDirFunction(
      [](const std::string& name) { return Fspath::toString(Os::fileInProgramDir(name)); });
  if (valuesOf(scan, "server")) runServerMode();
  if (valuesOf(scan, "socket")) {
    // The port stays text and does not pass through parseSocket; -socket without a value yields an
    // empty string.
    const std::string port = lastValue(scan, "socket").value_or("");
    runOrExit([&] { serveOnSocket(scan, port); });
    Twarg::exit(0);
  }
  return scan;
}

InterfaceChoice chooseInterface(const Scan& scan, const Interface& ui) {
  if (!valuesOf(scan, "ui")) return ui.defaultChoice;
  auto v = lastValue(scan, "ui");
  // An empty optional equals neither string, so -ui without a value falls through to the usage
  // text and exit code 1.
  if (v == "graphic") return InterfaceChoice::Graphic;
  if (v == "text") return InterfaceChoice::Text;
  Prefs::printUsage(Uicommon::usageText());
  Twarg::exit(1);
}

void runWithInterface(const Interface& ui) {
  // An interrupted run (a server's too) takes the copy it was building with it.
  Os::deleteTempsOnExit();
  // Cleanup is registered before this call because the server modes run inside it and do not come
  // back.
  Scan scan = handleEarlyOptions();
  InterfaceChoice choice = chooseInterface(scan, ui);
  ui.start(choice);
}

// "all" and "topics" are tested before the sections, so a section with one of these names could
// not be shown by its name.
void printManualFrom(const std::string& topic, const std::vector<DocSection>& docs) {
  const std::string& name = Twutil::programName();
  if (topic == "all") {
    printOut("\n");
    for (const auto& [secName, sec] : docs) {
      // The test looks at the title, not the name, so such a section is left out here but can
      // still be asked for by name.
      if (sec.first == "Junk") continue;
      printOut("%s\n", sec.second);
    }
    return;
  }
  if (topic == "topics") {
    printOut("Documentation topics:\n");
    for (const auto& [secName, sec] : docs) {
      if (secName.empty()) continue;
      printOut("   %12s %s\n", secName, sec.first);
    }
    printOut("\nType \"%s -doc <topic>\" for detailed information about <topic>\n", name);
    printOut("or \"%s -doc all\" for the whole manual\n\n", name);
    return;
  }
  for (const auto& [secName, sec] : docs) {
    // A bare -doc arrives as an empty topic; without the first test it would match a section that
    // has no name instead of reaching the message below.
    if (!secName.empty() && secName == topic) {
      printOut("\n%s\n", sec.second);
      return;
    }
  }
  printOut("Documentation topic %s not recognized:", topic);
  printOut("\nType \"%s -doc topics\" for a list\n", name);
}

void printManual(const std::string& topic) { printManualFrom(topic, Strings::docs()); }

}  // namespace Main
