/*
 * Interprets a printf-like format at run time and writes the result piece by piece to a stream.
 * vfprintf does the work: it copies literal text, reads the flags and the conversion letter, and
 * takes the next argument after checking its kind. Numbers are handed to the C library through
 * cFormat once printfFlags has accepted their flags, while text is padded here. The other entry
 * points only choose the stream. Faults surface as exceptions in the middle of the output, so what
 * was written before them stays on the stream.
 */
#include "twbase/twprintf.h"

#include <charconv>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>

#include "platform/failure.h"

namespace Twprintf {

namespace {

[[noreturn]] void invalid(const char* msg) { throw Platform::InvalidArgument(msg); }

bool isFlag(char c) { return c == ' ' || c == '-' || c == '.' || (c >= '0' && c <= '9'); }

// The %s flags read as a decimal integer with an optional leading "-".
std::optional<long long> readWidth(std::string_view flags) {
  // The sign is stripped by hand and from_chars must then consume the rest, so "-5" gives -5 while
  // "5.2", " 5", a lone "-" and a number too large for long long give nothing.
  std::string_view digits = flags;
  bool negative = false;
  if (!digits.empty() && digits.front() == '-') {
    negative = true;
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  long long w = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), w);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return negative ? -w : w;
}

// Whether the flags form a valid printf conversion prefix: "-", "0" and blank flags, a width,
// a precision. Anything else would be undefined behaviour in the C library.
bool printfFlags(std::string_view f) {
  // Accepts "-08.3" as flags "-0", width 8 and precision 3, and refuses "5-", where a flag follows
  // the width.
  size_t i = 0;
  while (i < f.size() && (f[i] == '-' || f[i] == '0' || f[i] == ' ')) ++i;
  while (i < f.size() && f[i] >= '0' && f[i] <= '9') ++i;
  if (i < f.size() && f[i] == '.') {
    ++i;
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') ++i;
  }
  return i == f.size();
}

// printf of one conversion; `spec` is the whole conversion text from "%" on, already rewritten
// with the C length modifier.
template <class V>
void cFormat(std::ostream& os, const std::string& spec, V v) {
  // Most conversions fit this buffer. snprintf returns the full length without the final zero
  // byte, so a result of 128 or more was cut and is formatted again into a string one byte larger
  // than that length.
  char small[128];
  int n = std::snprintf(small, sizeof small, spec.c_str(), v);
  // A negative count means the C library refused the conversion, for instance because a huge width
  // makes the length overflow an int.
  if (n < 0) invalid("fprintf: unknown format");
  if (static_cast<size_t>(n) < sizeof small) {
    os.write(small, n);
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), spec.c_str(), v);
  os.write(big.data(), n);
}

void writeBlanks(std::ostream& os, size_t n) {
  for (size_t i = 0; i < n; ++i) os.put(' ');
}

}  // namespace

void vfprintf(std::ostream& os, const std::function<void()>& k, std::string_view format,
              std::span<const Arg> args) {
  size_t next = 0;
  // Hands out the arguments in order, and advances only after the kind matched. An unsigned
  // integer also satisfies a request for Int; the caller looks at the kind to choose the right
  // field.
  auto take = [&](Arg::Kind want) -> const Arg& {
    if (next >= args.size()) invalid("fprintf: missing argument");
    const Arg& a = args[next];
    bool ok = a.kind == want || (want == Arg::Int && a.kind == Arg::Uint);
    if (!ok) invalid("fprintf: bad argument");
    ++next;
    return a;
  };

  size_t i = 0;
  while (i < format.size()) {
    size_t lit = format.find('%', i);
    if (lit == std::string_view::npos) lit = format.size();
    if (lit > i) os.write(format.data() + i, static_cast<std::streamsize>(lit - i));
    i = lit;
    if (i >= format.size()) break;
    size_t flagsStart = i + 1, j = flagsStart;
    while (j < format.size() && isFlag(format[j])) ++j;
    // The format ended inside a conversion, as with a lone "%" at its end.
    if (j >= format.size()) invalid("fprintf: unknown format");
    std::string_view flags = format.substr(flagsStart, j - flagsStart);
    char conv = format[j];
    i = j + 1;
    switch (conv) {
      case 'd':
      case 'i':
      case 'o':
      case 'u':
      case 'x':
      case 'X': {
        const Arg& a = take(Arg::Int);
        if (!printfFlags(flags)) invalid("fprintf: unknown format");
        // Integers are held in 64 bits, so "ll" is put in front of the conversion letter: "%5d"
        // becomes "%5lld". Without it the C library would read an argument of the wrong size.
        std::string spec = "%" + std::string(flags) + "ll";
        bool asSigned = (conv == 'd' || conv == 'i') && a.kind == Arg::Int;
        if (asSigned) {
          cFormat(os, spec + conv, static_cast<long long>(a.i));
        } else {
          // Unsigned conversions of a signed value use its two's complement, as printf does.
          unsigned long long u = a.kind == Arg::Uint ? a.u : static_cast<unsigned long long>(a.i);
          // An unsigned value under %d or %i is printed with u, so one above the signed maximum
          // does not turn negative. A signed -1 under %x shows all 64 bits, sixteen "f" digits.
          cFormat(os, spec + (conv == 'd' || conv == 'i' ? 'u' : conv), u);
        }
        break;
      }
      case 'e':
      case 'E':
      case 'f':
      case 'g':
      case 'G':
        if (!printfFlags(flags)) invalid("fprintf: unknown format");
        cFormat(os, "%" + std::string(flags) + conv, take(Arg::Double).d);
        break;
      case 's': {
        std::string_view s = take(Arg::Text).s;
        if (flags.empty()) {
          os.write(s.data(), static_cast<std::streamsize>(s.size()));
          break;
        }
        auto w = readWidth(flags);
        if (!w) invalid("fprintf: bad %s format");
        // The magnitude is computed in unsigned arithmetic, where negation cannot overflow.
        unsigned long long width = *w < 0 ? 0ULL - static_cast<unsigned long long>(*w)
                                          : static_cast<unsigned long long>(*w);
        // The width counts bytes and is a minimum: "abc" under "%5s" gets two blanks in front,
        // under "%-5s" two behind, and a longer text is written whole.
        size_t pad = width > s.size() ? static_cast<size_t>(width - s.size()) : 0;
        if (*w > 0) writeBlanks(os, pad);
        os.write(s.data(), static_cast<std::streamsize>(s.size()));
        if (*w < 0) writeBlanks(os, pad);
        break;
      }
      case 'c':
        os.put(take(Arg::Char).c);
        break;
      case 'b':
        os << (take(Arg::Bool).b ? "true" : "false");
        break;
      case 't':
        take(Arg::Printer).print(os);
        break;
      case 'a': {
        const Arg& p = take(Arg::PairPrinter);
        // The value is already bound inside the printer; its placeholder is taken only to keep the
        // argument count in step.
        take(Arg::PairValue);
        p.print(os);
        break;
      }
      case '%':
        os.put('%');
        break;
      default:
        invalid("fprintf: unknown format");
    }
  }
  // Checked once the format is used up, so the complete output is already on the stream when this
  // throws, but the continuation has not run.
  if (next != args.size()) invalid("fprintf: too many arguments");
  if (k) k();
}

std::string vsprintf(std::string_view format, std::span<const Arg> args) {
  std::ostringstream os;
  // The string is returned only on success; when vfprintf throws, the partial text is lost with
  // the local stream.
  vfprintf(os, [] {}, format, args);
  return os.str();
}

void vprintf(const std::function<void()>& k, std::string_view format, std::span<const Arg> args) {
  vfprintf(std::cout, k, format, args);
}

void veprintf(const std::function<void()>& k, std::string_view format, std::span<const Arg> args) {
  vfprintf(std::cerr, k, format, args);
}

}  // namespace Twprintf
