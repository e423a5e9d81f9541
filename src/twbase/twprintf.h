// twprintf.h — formatted printing straight onto a stream, followed by a continuation.
//
// The format is a subset of printf read left to right, with output written as it is read:
//   %d %i %o %u %x %X   an integer, by printf's rules for the whole conversion text
//   %e %E %f %g %G      a double, the same way
//   %s                  a text; flags, if any, must be a width ("5" right-aligns, "-5" left-aligns)
//   %c                  a character          %b   a boolean, "true" or "false"
//   %t                  a printer called with the stream
//   %a                  a printer called with the stream and the argument after it
//   %%                  a single "%"
// Flags are the longest run of blanks, "-", "." and digits after the "%"; they are ignored by
// %c, %b, %t, %a and %%. Once the whole format is written the continuation runs; on a faulty
// conversion the bytes before it stay written, the continuation does not run and
// Platform::InvalidArgument is thrown: "fprintf: unknown format" for an unknown conversion (and
// for integer or double flags out of printf's order of flags, width, precision, which the C
// library leaves undefined), "fprintf: bad %s format" for unreadable %s flags. C++ cannot check
// arguments against a runtime format, so an argument of the wrong kind, a missing one or one left
// over also throws Platform::InvalidArgument ("fprintf: bad argument", "fprintf: missing argument",
// "fprintf: too many arguments"); the last is found only once the format is written.
//
// A %t printer is any callable taking (std::ostream&); a %a printer is a callable taking
// (std::ostream&, value) and is followed by its value in the argument list.
#pragma once
#include <concepts>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace Twprintf {

// One argument, type-erased. Printers refer to their callables and values, so an Arg lives no
// longer than the call that made it.
struct Arg {
  enum Kind { Int, Uint, Double, Text, Char, Bool, Printer, PairPrinter, PairValue } kind;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string_view s;
  char c = 0;
  bool b = false;
  std::function<void(std::ostream&)> print;  // Printer, PairPrinter
};

namespace detail {

template <class T>
Arg one(const T& v) {
  using D = std::decay_t<T>;
  Arg a{};
  if constexpr (std::is_same_v<D, bool>) {
    a.kind = Arg::Bool, a.b = v;
  } else if constexpr (std::is_same_v<D, char>) {
    a.kind = Arg::Char, a.c = v;
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = Arg::Int, a.i = v;
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = Arg::Uint, a.u = v;
  } else if constexpr (std::is_enum_v<D>) {
    return one(static_cast<std::underlying_type_t<D>>(v));
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = Arg::Double, a.d = static_cast<double>(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    a.kind = Arg::Text, a.s = std::string_view(v);
  } else if constexpr (std::is_invocable_v<const T&, std::ostream&>) {
    a.kind = Arg::Printer, a.print = [&v](std::ostream& os) { v(os); };
  } else {
    static_assert(!sizeof(T), "argument cannot be printed by Twprintf");
  }
  return a;
}

inline void collect(std::vector<Arg>&) {}

template <class A, class... Rest>
void collect(std::vector<Arg>& out, const A& a, const Rest&... rest);

template <class A, class B, class... Rest>
void collectPair(std::vector<Arg>& out, const A& printer, const B& value, const Rest&... rest) {
  Arg p{};
  p.kind = Arg::PairPrinter;
  p.print = [&printer, &value](std::ostream& os) { printer(os, value); };
  out.push_back(std::move(p));
  Arg v{};
  v.kind = Arg::PairValue;
  out.push_back(std::move(v));
  collect(out, rest...);
}

template <class A, class... Rest>
void collect(std::vector<Arg>& out, const A& a, const Rest&... rest) {
  if constexpr (!std::is_invocable_v<const A&, std::ostream&> && sizeof...(Rest) > 0) {
    using B = std::tuple_element_t<0, std::tuple<Rest...>>;
    if constexpr (std::is_invocable_v<const A&, std::ostream&, const B&>) {
      collectPair(out, a, rest...);
      return;
    } else {
      out.push_back(one(a));
      collect(out, rest...);
    }
  } else {
    out.push_back(one(a));
    collect(out, rest...);
  }
}

}  // namespace detail

// Writes `format` with `args` to `os`, then calls `k`.
void vfprintf(std::ostream& os, const std::function<void()>& k, std::string_view format,
              std::span<const Arg> args);

template <class K, class... A>
void fprintf(std::ostream& os, K&& k, std::string_view format, const A&... args) {
  std::vector<Arg> v;
  v.reserve(sizeof...(A));
  detail::collect(v, args...);
  vfprintf(os, std::function<void()>(std::forward<K>(k)), format, v);
}

// The same into a string.
std::string vsprintf(std::string_view format, std::span<const Arg> args);
template <class... A>
std::string sprintf(std::string_view format, const A&... args) {
  std::vector<Arg> v;
  v.reserve(sizeof...(A));
  detail::collect(v, args...);
  return vsprintf(format, v);
}

// The same on standard output.
void vprintf(const std::function<void()>& k, std::string_view format, std::span<const Arg> args);
template <class K, class... A>
void printf(K&& k, std::string_view format, const A&... args) {
  std::vector<Arg> v;
  v.reserve(sizeof...(A));
  detail::collect(v, args...);
  vprintf(std::function<void()>(std::forward<K>(k)), format, v);
}

// The same on standard error.
void veprintf(const std::function<void()>& k, std::string_view format, std::span<const Arg> args);
template <class K, class... A>
void eprintf(K&& k, std::string_view format, const A&... args) {
  std::vector<Arg> v;
  v.reserve(sizeof...(A));
  detail::collect(v, args...);
  veprintf(std::function<void()>(std::forward<K>(k)), format, v);
}

}  // namespace Twprintf
