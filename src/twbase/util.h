// util.h — the lowest layer of the program's own code: failure conversion, clean-up combinators,
// messages on standard error around the status line on standard output, debug and warning hooks,
// home and program directories, times, and the small string helpers every unit shares.
//
// Util sits below the preference registry and the tracing layer, so it cannot call them: debug
// output and warnings go through printers that higher layers install (Trace::init installs the
// debug printer; the interfaces and the server side of a connection install the warning printer).
//
// Standard output carries a one-line status display that never ends with a newline; standard error
// carries messages. Both go through Util's own channels (Util::out(), Util::err()) so that a
// message is written as: clear the status line, the message, flush, redraw the status line. The
// standard-error channel is buffered by us, so a debug prefix written without a flush appears
// together with its text, after the status line was cleared. Tests replace a channel's sink to
// see the exact bytes.
#pragma once
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <streambuf>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/failure.h"
#include "twbase/twprintf.h"

namespace Util {

// Computes the operating-system family and empties the status line. Runs once, before any unit
// that uses Util; the hooks stay as they are (empty until a higher layer installs them).
void init();

// ---------------------------------------------------------------------------------------------
// Output channels

// A byte channel with our own buffer. Bytes written stay in the buffer until flush(), which hands
// them to the sink (by default: the file descriptor, written whole, retrying on EINTR; write
// errors are dropped, as a terminal that went away must not stop the program).
class OutChannel {
 public:
  using Sink = std::function<void(std::string_view)>;
  explicit OutChannel(int fd) : fd_(fd), buf_(this), os_(&buf_) {}
  ~OutChannel();
  OutChannel(const OutChannel&) = delete;
  OutChannel& operator=(const OutChannel&) = delete;

  void write(std::string_view bytes) { pending_.append(bytes); }
  void put(char c) { pending_.push_back(c); }
  // The channel as a std::ostream (what Twprintf writes to); bytes go to the same buffer.
  std::ostream& stream() { return os_; }
  void flush();
  // Replaces the sink and returns the previous one; an empty sink means the file descriptor.
  // Pending bytes are flushed to the old sink first.
  Sink setSink(Sink sink);

 private:
  class Buf : public std::streambuf {
   public:
    explicit Buf(OutChannel* c) : c_(c) {}

   protected:
    int_type overflow(int_type ch) override {
      if (!traits_type::eq_int_type(ch, traits_type::eof())) c_->put(traits_type::to_char_type(ch));
      return traits_type::not_eof(ch);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      c_->write(std::string_view(s, static_cast<size_t>(n)));
      return n;
    }

   private:
    OutChannel* c_;
  };

  int fd_;
  std::string pending_;
  Sink sink_;
  Buf buf_;
  std::ostream os_;
};

// The process's standard output and standard error channels.
OutChannel& out();
OutChannel& err();

// ---------------------------------------------------------------------------------------------
// Messages and the status line

namespace detail {
void clearStatusLine();
void flushErrAndRedraw();
}  // namespace detail

// Replaces the status line: clears the old one from standard output and draws the new one. Does
// nothing when the text equals the current status line.
void setStatusLine(std::string_view text);
const std::string& statusLine();

// Prints a formatted message (Twprintf's format language) on standard error: clears the status
// line, writes the message, then flushes standard error and redraws the status line. Adds no line
// end. A bad format throws Platform::InvalidArgument after the bytes before it were written; the
// status line then stays cleared.
template <class... Args>
void msg(std::string_view format, const Args&... args) {
  detail::clearStatusLine();
  Twprintf::fprintf(
      err().stream(), [] { detail::flushErrAndRedraw(); }, format, args...);
}

// ---------------------------------------------------------------------------------------------
// Hooks

using DebugPrinter = std::function<void(std::string_view category, const std::function<void()>&)>;
using WarnPrinter = std::function<void(const std::string&)>;
using ProgramDirFunction = std::function<std::string(const std::string&)>;

// Installs (or, with an empty function, removes) the debug printer; returns the previous one.
DebugPrinter setDebugPrinter(DebugPrinter printer);
// Hands the category and thunk to the debug printer, which runs the thunk only when the category
// is enabled. Calling it before a printer is installed is a programming error (assertion).
void debug(std::string_view category, const std::function<void()>& thunk);

// Installs (or removes) the warning printer; returns the previous one.
WarnPrinter setWarnPrinter(WarnPrinter printer);
// Hands the text to the warning printer; dropped while none is installed.
void warn(const std::string& text);

void setProgramDirFunction(ProgramDirFunction f);
// The path of `name` in the program's directory, by the installed function (assertion when the
// driver has not installed one yet).
std::string fileInProgramDir(const std::string& name);

// ---------------------------------------------------------------------------------------------
// Operating-system family

enum class OsType { Win32, Unix };

// The family for the runtime's name of the system: "Win32" and "Cygwin" give Win32, "Unix" gives
// Unix; any other name throws Util::Fatal "Unknown OS: <name>".
OsType osTypeFromName(std::string_view name);
OsType osType();
bool isCygwin();
// Pretends to run on another family, for the tests of the pure Windows rules; init() restores the
// real one.
void setOsTypeForTesting(OsType type, bool cygwin = false);

// ---------------------------------------------------------------------------------------------
// Failure conversion

enum class ConversionKind { Fatal, Transient };
// "Fatal" or "Transient".
const char* kindName(ConversionKind kind);

namespace detail {
// Each builds the converted message for its failure kind and emits the debug text in "exn".
std::string unixErrorMessage(std::string_view where, std::string_view kind,
                             const Platform::UnixError& e);
void noteTransient(std::string_view where, std::string_view kind, const std::string& text);
std::string notFoundMessage(std::string_view where, std::string_view kind);
std::string endOfFileMessage(std::string_view where, std::string_view kind);
std::string sysErrorMessage(std::string_view where, std::string_view kind, const std::string& text);
std::string blockedIoMessage(std::string_view where, std::string_view kind);
void noteCaughtBy(const char* combinator);
}  // namespace detail

// Runs the thunk and returns its result. Platform::UnixError, Util::Transient, Platform::NotFound,
// Platform::EndOfFile, Platform::SysError and Platform::SysBlockedIo raised by it become the
// exception that maker(message) builds; the message for a system error is
// "Error in <where>:\n<strerror text> [<call>(<argument>)]", a Transient keeps its text. Every
// other exception (Util::Fatal and Platform::InvalidArgument included) passes through unchanged.
template <class F, class Maker>
std::invoke_result_t<F&> convertUnixErrorsToExn(std::string_view where, F&& thunk,
                                                std::string_view kind, Maker&& maker) {
  try {
    return thunk();
  } catch (const Platform::UnixError& e) {
    throw maker(detail::unixErrorMessage(where, kind, e));
  } catch (const Transient& e) {
    detail::noteTransient(where, kind, e.message());
    throw maker(e.message());
  } catch (const Platform::NotFound&) {
    throw maker(detail::notFoundMessage(where, kind));
  } catch (const Platform::EndOfFile&) {
    throw maker(detail::endOfFileMessage(where, kind));
  } catch (const Platform::SysError& e) {
    throw maker(detail::sysErrorMessage(where, kind, e.message()));
  } catch (const Platform::SysBlockedIo&) {
    throw maker(detail::blockedIoMessage(where, kind));
  }
}

template <class F>
std::invoke_result_t<F&> convertUnixErrorsToFatal(std::string_view where, F&& thunk) {
  return convertUnixErrorsToExn(where, thunk, "Fatal",
                                [](std::string m) { return Fatal(std::move(m)); });
}

template <class F>
std::invoke_result_t<F&> convertUnixErrorsToTransient(std::string_view where, F&& thunk) {
  return convertUnixErrorsToExn(where, thunk, "Transient",
                                [](std::string m) { return Transient(std::move(m)); });
}

// Converts an exception already caught, by the same table, and throws the result; unlike the
// wrappers it turns Platform::InvalidArgument(text) into "Invalid_argument(<text>) raised in
// <where> (this indicates a bug!)" and lets Platform::EndOfFile through unchanged. Anything else is
// rethrown unchanged.
[[noreturn]] void convertException(std::string_view where, ConversionKind kind,
                                   std::exception_ptr e);

// Runs the thunk; when it throws Util::Transient e, runs cleanup(e) (a failure of the clean-up is
// converted to Util::Fatal) and rethrows e. Other exceptions pass through without a clean-up.
template <class F, class C>
std::invoke_result_t<F&> unwindProtect(F&& thunk, C&& cleanup) {
  try {
    return thunk();
  } catch (const Transient& e) {
    detail::noteCaughtBy("unwindProtect");
    convertUnixErrorsToFatal("unwindProtect", [&] { cleanup(e); });
    throw;
  }
}

// Runs the thunk, then cleanup(), and returns the thunk's result. When the thunk throws
// Util::Transient, runs cleanup() (its failure converted to Util::Fatal) and rethrows. The clean-up
// runs at most once: when it throws Util::Transient itself after the thunk succeeded, that
// exception propagates without a second run. Other exceptions from the thunk (Util::Fatal
// included) pass through without a clean-up.
template <class F, class C>
std::invoke_result_t<F&> finalize(F&& thunk, C&& cleanup) {
  using R = std::invoke_result_t<F&>;
  bool cleanupStarted = false;
  try {
    if constexpr (std::is_void_v<R>) {
      thunk();
      cleanupStarted = true;
      cleanup();
    } else {
      R result = thunk();
      cleanupStarted = true;
      cleanup();
      if constexpr (std::is_reference_v<R>) {
        return static_cast<R>(result);
      } else {
        return result;
      }
    }
  } catch (const Transient&) {
    detail::noteCaughtBy("finalize");
    if (!cleanupStarted) convertUnixErrorsToFatal("finalize", [&] { cleanup(); });
    throw;
  }
}

// Runs the thunk and swallows Util::Transient.
template <class F>
void ignoreTransientErrors(F&& thunk) {
  try {
    thunk();
  } catch (const Transient&) {
  }
}

// The message of Util::Fatal or Util::Transient; for other exceptions a generic printed form (its
// kind and its arguments, e.g. "Not_found", "Sys_error(\"text\")").
std::string printException(std::exception_ptr e);
std::string printException(const std::exception& e);

// The end state of a child process.
struct ProcessStatus {
  enum class Kind { Exited, Signaled, Stopped };
  Kind kind;
  int number;  // exit code or signal
  // From a status word of waitpid.
  static ProcessStatus fromWaitStatus(int status);
};
// "Exited with status %d", "Killed by signal %d" or "Stopped by signal %d".
std::string processStatusToString(const ProcessStatus& status);

// ---------------------------------------------------------------------------------------------
// Directories and the environment

// The value of the variable; Util::Fatal "Environment variable <v> not found" when it is unset.
std::string safeGetenv(const std::string& variable);
// The path of `name` in the user's home directory ($HOME, or the current directory when HOME is
// unset; on Windows the first of HOME, USERPROFILE and TWYNED, else "c:/"), joined by the
// platform's rule.
std::string fileInHomeDir(const std::string& name);

// ---------------------------------------------------------------------------------------------
// Times

struct Tm {
  int sec, min, hour, mday, mon /* 0..11 */, year /* minus 1900 */, wday, yday;
  bool isdst;
};
// Seconds since the epoch, with sub-second resolution.
double time();
// Broken-down local time; Util::Transient ("Error in localtime: ...") for a time the system
// cannot represent.
Tm localtime(double seconds);
// "%4d-%02d-%02d at %2d:%.2d:%.2d" of the local time, or "(invalid date)".
std::string time2string(double seconds);
// "Jan" ... "Dec" for 0..11.
std::string monthName(int month);

// ---------------------------------------------------------------------------------------------
// Strings (bytes; lengths and positions count bytes)

// -1, 0 or 1, comparing byte by byte after lowering ASCII and Latin-1 capital letters.
int nocaseCompare(std::string_view a, std::string_view b);
bool nocaseEqual(std::string_view a, std::string_view b);
// Padded with blanks to exactly `width`, or cut to width-3 bytes followed by "..." (width >= 3).
std::string truncateString(std::string_view text, size_t width);
// The text followed by blanks up to `width`.
std::string padTo(size_t width, std::string_view text);
std::optional<size_t> findSubstring(std::string_view sub, std::string_view text);
// Every occurrence of `sub` (never empty) replaced, left to right, without overlaps.
std::string replaceSubstring(std::string_view text, std::string_view sub,
                             std::string_view replacement);
std::string replaceSubstrings(std::string_view text,
                              const std::vector<std::pair<std::string, std::string>>& pairs);
bool startsWith(std::string_view text, std::string_view prefix);
bool endsWith(std::string_view text, std::string_view suffix);
// Without blanks, tabs, newlines and carriage returns at either end.
std::string trimWhitespace(std::string_view text);
// The maximal runs of bytes other than `sep`; never an empty word.
std::vector<std::string> splitIntoWords(std::string_view text, char sep);
// The pieces between occurrences of `sep` (never empty), empty pieces kept.
std::vector<std::string> splitIntoWordsByString(std::string_view text, std::string_view sep);

template <class F, class List>
std::string concatMap(std::string_view sep, F&& f, const List& list) {
  std::string out;
  bool first = true;
  for (const auto& x : list) {
    if (!first) out.append(sep);
    first = false;
    out.append(f(x));
  }
  return out;
}

// Ordered by byte-wise comparison of the texts.
template <class V>
using StringMap = std::map<std::string, V, std::less<>>;
using StringSet = std::set<std::string, std::less<>>;
StringSet stringSetFromList(const std::vector<std::string>& list);

// "%3d%%" of p clamped to 0..100 and truncated toward zero.
std::string percent2string(double p);
// 100 * part / total truncated toward zero; 0 when total is 0.
int percentage(int64_t part, int64_t total);

// The value; Util::Fatal "extractValueFromOption failed" when absent.
template <class T>
T extractValueFromOption(const std::optional<T>& o) {
  if (!o) throw Fatal("extractValueFromOption failed");
  return *o;
}

// The printer applied to the value, or "N.A.".
template <class T, class P>
std::string optionToString(P&& printer, const std::optional<T>& o) {
  return o ? std::string(printer(*o)) : std::string("N.A.");
}

}  // namespace Util
