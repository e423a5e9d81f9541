/*
 * Walks the process's argument vector against an option table, turns option values into typed
 * calls, and ends the process when an argument is refused. The position is the global current,
 * which parse, Walk::option and Walk::value advance together, so a value taken from the next
 * argument is not seen again by the main loop. Refusals go through Walk::fail, which prints the
 * line and the usage list and leaves through Twarg::exit. That function flushes both output
 * channels, calls the installed exit function if there is one, and runs the registered hooks
 * before std::exit.
 */
#include "twbase/twarg.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "twbase/util.h"

namespace Twarg {

std::size_t current = 0;

namespace {

// A function-local static is built on first use, so a call made during the initialisation of other
// static objects finds a valid vector.
std::vector<std::string>& args() {
  static std::vector<std::string> a;
  return a;
}

ExitFunction& exitFunction() {
  static ExitFunction f;
  return f;
}

// Hexadecimal letters get a value whatever the base; parseInt refuses a digit that reaches its
// base, so "b" (11) fails in a decimal number.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One walk of the arguments: the table, the program name for messages, and the error exits.
class Walk {
 public:
  Walk(const Table& table, const std::string& usageText, std::string prog)
      : table_(table), usageText_(usageText), prog_(std::move(prog)) {}

  // An empty line skips the message but still prints the usage list and exits with code 2.
  [[noreturn]] void fail(const std::string& line) const {
    if (!line.empty()) Util::msg("%s", line);
    usage(table_, usageText_);
    Twarg::exit(2);
  }
  [[noreturn]] void unknownOption(const std::string& opt) const {
    // Reached for "-help" only when the table has no such row; the user then gets the usage list
    // without an error line.
    fail(opt == "-help" ? "" : prog_ + ": unknown option `" + opt + "'.\n");
  }
  [[noreturn]] void wrongArgument(const std::string& opt, const std::string& arg,
                                  const char* expected) const {
    fail(prog_ + ": wrong argument `" + arg + "'; option `" + opt + "' expects " + expected +
         ".\n");
  }
  [[noreturn]] void missingArgument(const std::string& opt) const {
    fail(prog_ + ": option `" + opt + "' needs an argument.\n");
  }
  [[noreturn]] void message(const std::string& text) const { fail(prog_ + ": " + text + ".\n"); }

  const Option* find(const std::string& opt) const {
    for (const Option& o : table_)
      if (o.option == opt) return &o;
    return nullptr;
  }

  // The value of the option whose argument was split into `words`.
  std::string value(const std::vector<std::string>& words) const {
    const std::string& opt = words[0];
    // One word means no text followed a "=", so the next argument is taken whatever it looks like,
    // even with a leading "-". Because the splitter drops empty pieces, "-x=" also lands here.
    if (words.size() == 1) {
      if (current + 1 >= args().size()) missingArgument(opt);
      ++current;
      return args()[current];
    }
    if (words.size() == 2) return words[1];
    // Three or more words, as in "-x=a=b", are refused rather than rejoined. No return follows
    // because message does not return.
    message("Garbled argument " + opt);
  }

  // Acts on one option argument; returns false when parsing ends (Rest).
  bool option(const std::string& arg) const {
    // The caller passes only arguments that begin with "-", so there is at least one word and
    // words[0] exists.
    std::vector<std::string> words = Util::splitIntoWords(arg, '=');
    const std::string opt = words[0];
    const Option* o = find(opt);
    if (o == nullptr) unknownOption(opt);
    Spec spec = o->spec;  // a function may change the table's owner
    try {
      if (auto* u = std::get_if<Unit>(&spec)) {
        u->f();
      } else if (auto* t = std::get_if<SetTrue>(&spec)) {
        *t->cell = true;
      } else if (auto* f = std::get_if<SetFalse>(&spec)) {
        *f->cell = false;
      } else if (auto* b = std::get_if<Bool>(&spec)) {
        // A boolean without "=" never takes the next argument, which is left to the main loop as
        // an argument of its own.
        if (words.size() == 1) {
          b->f(true);
        } else {
          std::string v = value(words);
          if (v == "true") {
            b->f(true);
          } else if (v == "false") {
            b->f(false);
          } else {
            wrongArgument(opt, v, "a boolean");
          }
        }
      } else if (auto* s = std::get_if<String>(&spec)) {
        s->f(value(words));
      } else if (auto* i = std::get_if<Int>(&spec)) {
        std::string v = value(words);
        std::optional<std::int64_t> n = parseInt(v);
        // The range is checked on the 64-bit value before the function sees it, so narrowing it
        // there to the cell's type cannot wrap.
        if (!n || *n < i->min || *n > i->max) wrongArgument(opt, v, "an integer");
        i->f(*n);
      } else if (auto* d = std::get_if<Float>(&spec)) {
        std::string v = value(words);
        std::optional<double> x = parseFloat(v);
        if (!x) wrongArgument(opt, v, "a float");
        d->f(*x);
      } else if (auto* r = std::get_if<Rest>(&spec)) {
        // Leaves current on the last argument instead of past it; parse moves it to the end after
        // the loop breaks.
        while (current + 1 < args().size()) {
          ++current;
          r->f(args()[current]);
        }
        return false;
      }
    } catch (const Bad& e) {
      message(e.message());
    }
    return true;
  }

 private:
  const Table& table_;
  const std::string& usageText_;
  std::string prog_;
};

}  // namespace

void setArguments(std::vector<std::string> a) { args() = std::move(a); }
const std::vector<std::string>& arguments() { return args(); }

std::optional<std::int64_t> parseInt(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && text[i] == '-') {
    negative = true;
    ++i;
  }
  unsigned base = 10;
  if (text.size() - i >= 2 && text[i] == '0') {
    switch (text[i + 1]) {
      case 'x':
      case 'X':
        base = 16;
        break;
      case 'o':
      case 'O':
        base = 8;
        break;
      case 'b':
      case 'B':
        base = 2;
        break;
      default:
        break;
    }
    if (base != 10) i += 2;
  }
  // The magnitude may reach 2^63 only for a negative value.
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63 : static_cast<std::uint64_t>(INT64_MAX);
  std::uint64_t acc = 0;
  bool anyDigit = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '_' && anyDigit) continue;
    int d = digitValue(c);
    if (d < 0 || static_cast<unsigned>(d) >= base) return std::nullopt;
    // Tests before multiplying that acc * base + d stays within limit. For a positive decimal, acc
    // 922337203685477580 passes with digit 7, since (limit - 7) / 10 is that same number, and
    // fails with digit 8, where the quotient is one less.
    if (acc > (limit - static_cast<unsigned>(d)) / base) return std::nullopt;
    acc = acc * base + static_cast<unsigned>(d);
    anyDigit = true;
  }
  // Refuses "", "-" and a bare prefix such as "0x".
  if (!anyDigit) return std::nullopt;
  if (!negative) return static_cast<std::int64_t>(acc);
  // 2^63 has no positive int64_t counterpart to negate, so the minimum is returned directly.
  if (acc == std::uint64_t{1} << 63) return INT64_MIN;
  return -static_cast<std::int64_t>(acc);
}

std::optional<double> parseFloat(std::string_view text) {
  // strtod would skip leading white space, so it is refused beforehand.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
  std::string s(text);
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(s.c_str(), &end);
  // The whole text must be consumed; trailing characters or an embedded zero byte leave end short
  // of it.
  if (end != s.c_str() + s.size()) return std::nullopt;
  // ERANGE also reports underflow, whose tiny or zero result is kept; only overflow to infinity is
  // refused.
  if (errno == ERANGE && std::isinf(d)) return std::nullopt;
  return d;
}

void parse(const Table& table, const std::function<void(const std::string&)>& anon,
           const std::string& usageText) {
  const std::size_t start = current;
  Walk walk(table, usageText, start < args().size() ? args()[start] : "(?)");
  ++current;
  while (current < args().size()) {
    // A copy, so that a callback replacing the argument vector does not leave arg dangling. An
    // empty argument counts as anonymous.
    const std::string arg = args()[current];
    if (!arg.empty() && arg[0] == '-') {
      if (!walk.option(arg)) break;
    } else {
      try {
        anon(arg);
      } catch (const Bad& e) {
        walk.message(e.message());
      }
    }
    ++current;
  }
  current = args().size();
}

void usage(const Table& table, const std::string& usageText) {
  Util::OutChannel& out = Util::out();
  out.write(usageText);
  out.put('\n');
  for (auto it = table.rbegin(); it != table.rend(); ++it) {
    if (it->usage.empty() || it->usage[0] == '*') continue;
    out.write("  ");
    out.write(it->option);
    out.put(' ');
    out.write(it->usage);
    out.put('\n');
  }
  out.flush();
}

ExitFunction setExitFunction(ExitFunction f) { return std::exchange(exitFunction(), std::move(f)); }

namespace {
std::vector<std::function<void()>>& exitHooks() {
  static std::vector<std::function<void()>> hooks;
  return hooks;
}
}  // namespace

void beforeExit(std::function<void()> f) { exitHooks().push_back(std::move(f)); }

void exit(int code) {
  Util::out().flush();
  Util::err().flush();
  // Called through a copy, so the function may install another one while it runs. If it throws,
  // the hooks below stay registered and do not run.
  if (ExitFunction f = exitFunction()) f(code);
  std::vector<std::function<void()>>& hooks = exitHooks();
  while (!hooks.empty()) {
    // Each hook is taken off the list before it runs, so a hook may register another, which then
    // runs next, and a nested exit does not run the same hook twice.
    std::function<void()> f = std::move(hooks.back());
    hooks.pop_back();
    f();
  }
  std::exit(code);
}

}  // namespace Twarg
