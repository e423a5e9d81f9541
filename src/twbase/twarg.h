// twarg.h — the generic command-line parser: walks the process's arguments against a table of
// options and hands values to the options' functions.
//
// An argument that begins with "-" names an option; a value follows it after "=" or as the next
// argument. Anything else is an anonymous argument. Every error (unknown option, bad or missing
// value, an option refusing its value with Twarg::Bad) writes one line on standard error, the usage
// list on standard output, and ends the process with exit code 2 through one exit function that
// tests replace to observe it.
//
// The option kinds (Twarg::Spec) are also what the preference registry keeps as the setter of each
// preference, which is why this unit sits below it.
#pragma once
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace Twarg {

// The eight kinds of option, in this order.
struct Unit {  // an action without argument
  std::function<void()> f;
};
struct SetTrue {  // a boolean cell the option sets to true; it must outlive the parse
  bool* cell;
};
struct SetFalse {  // a boolean cell the option sets to false
  bool* cell;
};
struct Bool {  // alone: true; "=true" / "=false" for an explicit value
  std::function<void(bool)> f;
};
struct String {
  std::function<void(const std::string&)> f;
};
// An integer option. The value must lie in [min, max] (the range of the cell it sets); anything
// outside is refused like a malformed integer, never wrapped.
struct Int {
  std::function<void(std::int64_t)> f;
  std::int64_t min = std::numeric_limits<std::int64_t>::min();
  std::int64_t max = std::numeric_limits<std::int64_t>::max();
};
struct Float {
  std::function<void(double)> f;
};
struct Rest {  // called for every remaining argument; parsing ends there
  std::function<void(const std::string&)> f;
};
using Spec = std::variant<Unit, SetTrue, SetFalse, Bool, String, Int, Float, Rest>;

// One row of an option table: the exact argument text that selects it (e.g. "-batch"), its kind,
// and its usage text (empty or beginning with "*": not listed by usage()).
struct Option {
  std::string option;
  Spec spec;
  std::string usage;
};
using Table = std::vector<Option>;

// Raised by an option's function or the anonymous-argument function to refuse an argument; the
// parser reports its message and exits.
class Bad : public std::exception {
 public:
  explicit Bad(std::string msg) : msg_(std::move(msg)) {}
  const char* what() const noexcept override { return msg_.c_str(); }
  const std::string& message() const noexcept { return msg_; }

 private:
  std::string msg_;
};

// The argument vector the parser walks (index 0 is the program name). The driver sets it from
// main's arguments; tests set their own.
void setArguments(std::vector<std::string> args);
const std::vector<std::string>& arguments();

// Index into arguments(); parse() starts after the index it finds here and leaves it at the
// argument count.
extern std::size_t current;

// Converts an integer text: an optional "-", then decimal digits, or "0x", "0o" or "0b" (letter
// in either case) followed by hexadecimal, octal or binary digits; "_" after the first digit is
// ignored. Nothing for any other text or for a value outside the 64-bit range.
std::optional<std::int64_t> parseInt(std::string_view text);
// A decimal floating-point text, whole; nothing otherwise.
std::optional<double> parseFloat(std::string_view text);

// Walks the arguments after `current` against the table (the first row whose option equals the
// argument's option text wins); anonymous arguments go to `anon`. Exceptions other than
// Twarg::Bad thrown by the functions pass through unchanged.
void parse(const Table& table, const std::function<void(const std::string&)>& anon,
           const std::string& usageText);

// Prints the usage list on standard output: the usage text, then "  <option> <usage>" for every
// listed row, in the reverse of the table's order.
void usage(const Table& table, const std::string& usageText);

// The function that ends the process (default: std::exit). A replacement must not return (tests
// throw from it); should it return anyway, the process exits.
using ExitFunction = std::function<void(int code)>;
// Installs `f` (empty: the default) and returns the previous one.
ExitFunction setExitFunction(ExitFunction f);
// Ends the process with `code` through the installed exit function.
[[noreturn]] void exit(int code);
// Registers `f` to run when exit ends the process (the exit function returned or none is
// installed), newest first, before the process's own teardown of static objects and std::atexit
// functions: for work of other threads that must end while everything it uses still exists.
void beforeExit(std::function<void()> f);

}  // namespace Twarg
