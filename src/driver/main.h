// main.h — the body of the program: early options, the two server modes, and the hand-over to
// an interface.
//
// Each program's last start-up step passes its interface record to runWithInterface; the whole
// run happens inside that call. Everything that decides the program's mode (the early options,
// the server modes, the interface choice) is read from a raw scan of the command line before any
// profile is read, so the same names in a profile never change these decisions.
//
// Every way out of the process goes through Twarg::exit, so that tests can replace the exit
// function and watch the exit code.
#pragma once
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "twbase/prefs.h"
#include "twbase/twarg.h"
#include "twbase/util.h"

namespace Main {

// The interface choice, in this order.
enum class InterfaceChoice { Text, Graphic };
constexpr std::pair<InterfaceChoice, InterfaceChoice> marshalEnumRange(InterfaceChoice) {
  return {InterfaceChoice::Text, InterfaceChoice::Graphic};
}

// The one value a start-up binding hands to the driver. `start` runs the chosen interface; the
// text interface never returns from it (it ends the process with its exit code).
struct Interface {
  std::function<void(InterfaceChoice)> start;
  InterfaceChoice defaultChoice = InterfaceChoice::Graphic;
};

// From each option name on the command line to its values as written, the last given first.
using Scan = Util::StringMap<std::vector<std::string>>;

// Registers, in this order: version, doc, prefsdocs, server, socket, host, ui.
void init();

// The cells (empty handles before init()).
extern Prefs::Pref<bool> versionPref;
extern Prefs::Pref<std::string> docPref;
extern Prefs::Pref<bool> prefsdocsPref;
extern Prefs::Pref<bool> serverPref;
extern Prefs::Pref<std::optional<int>> socketPref;
extern Prefs::Pref<std::string> hostPref;
extern Prefs::Pref<InterfaceChoice> uiPref;

// The textual forms of the two preferences of their own type. parseSocket throws
// Prefs::IllegalValue "-socket must be followed by a number"; parseUi throws Prefs::IllegalValue
// "option ui :\ntext -> textual user interface\ngraphic -> graphic user interface\n<text> is not
// a legal value".
std::optional<int> parseSocket(const std::string& text);
std::vector<std::string> printSocket(const std::optional<int>& v);
InterfaceChoice parseUi(const std::string& text);
std::vector<std::string> printUi(InterfaceChoice v);

// handleEarlyOptions, chooseInterface, then the record's start with the choice. Returns only
// when start returns.
void runWithInterface(const Interface& ui);

// Answers version, prefsdocs and doc (exit code 0), installs the program-directory function,
// serves for server (exit 0 after serving, 1 after a failure) or socket (exit 0 when the server
// returns, 1 after a failure). Returns the scan when none of these ended the process.
Scan handleEarlyOptions();

// The record's default without `ui`; "graphic" / "text" (the last value) otherwise. Any other
// value, or none, prints the usage on standard output and exits with code 1.
InterfaceChoice chooseInterface(const Scan& scan, const Interface& ui);

// Writes Uicommon::exceptionText of the failure followed by "\n" through Util::msg and exits
// with code 1.
[[noreturn]] void exitAfterFailure(std::exception_ptr e);

// Runs f and returns its result; any exception is reported as exitAfterFailure does.
template <class F>
auto runOrExit(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    exitAfterFailure(std::current_exception());
  }
}

// Creates the program directory when missing, serves one client on the standard streams, then
// exits with code 0.
[[noreturn]] void runServerMode();

// Creates the program directory when missing and serves on the port (text passed unchanged) of
// the host given by the last value of `host` in the scan (none when absent or without a value).
void serveOnSocket(const Scan& scan, const std::string& port);

// One section of the manual: (name, (title, body)); an empty name only groups what follows.
using DocSection =
    std::pair<std::string, std::pair<std::string, std::string>>;  // = Strings::Section

// The manual output for a topic over the given sections, on standard output: "all", "topics",
// or one section by its exact name (a message, not a failure, when none has it).
void printManualFrom(const std::string& topic, const std::vector<DocSection>& docs);
// printManualFrom over the program's own manual.
void printManual(const std::string& topic);

}  // namespace Main
