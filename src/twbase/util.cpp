/*
 * Supplies the base services of the program: buffered output channels, a status line kept on
 * standard output, replaceable hooks, conversion and printing of exceptions, and helpers for the
 * environment, times and strings. The status text is shared state that the drawing functions and
 * setStatusLine keep equal to what is on the screen, so other output has to clear it first and
 * redraw it afterwards. Debug lines and warnings travel through hooks that a higher layer
 * installs. System failures are caught and rethrown as Fatal or Transient, with a debug line in
 * category "exn" for each conversion.
 */
#include "twbase/util.h"

#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

#include "platform/posix.h"

namespace Util {

// ---------------------------------------------------------------------------------------------
// Output channels

OutChannel::~OutChannel() {
  // Whatever is still buffered at exit reaches the descriptor, not a test's sink that is gone.
  sink_ = nullptr;
  // Static channels are destroyed during process exit, so this is the last chance for buffered
  // bytes to be written.
  flush();
}

void OutChannel::flush() {
  if (pending_.empty()) return;
  std::string bytes;
  // The buffer is emptied before anything is delivered, so text that the sink itself writes to
  // this channel starts a new buffer instead of being mixed into these bytes or sent twice.
  bytes.swap(pending_);
  if (sink_) {
    sink_(bytes);
    return;
  }
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    // write may accept only part of the bytes, so the loop goes on with the rest. An interrupted
    // call is repeated; after any other error the remaining bytes are dropped and the caller is
    // not told.
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

OutChannel::Sink OutChannel::setSink(Sink sink) {
  // Bytes buffered so far belong to the old destination and must go there before the switch. An
  // empty sink directs later output to the descriptor.
  flush();
  Sink old = std::move(sink_);
  sink_ = std::move(sink);
  return old;
}

// Built on first use and flushed by its destructor at exit; descriptor 1 is standard output.
OutChannel& out() {
  static OutChannel c(1);
  return c;
}

OutChannel& err() {
  static OutChannel c(2);
  return c;
}

// ---------------------------------------------------------------------------------------------
// Status line

namespace {
// The text now drawn on standard output, without a line end; empty when there is none.
std::string status;
}

namespace detail {

// Overwrites the line with as many blanks as it has bytes and returns to the first column. The
// status variable is left alone, so that redrawStatusLine can bring the same text back once other
// output is done.
void clearStatusLine() {
  if (status.empty()) return;
  OutChannel& o = out();
  o.put('\r');
  o.write(std::string(status.size(), ' '));
  o.put('\r');
  o.flush();
}

// Expects the cursor in the first column, where clearStatusLine or a finished line of output
// leaves it.
static void redrawStatusLine() {
  if (status.empty()) return;
  out().write(status);
  out().flush();
}

// Standard error has to go out first: both streams may share a terminal, and the status line must
// end up below the message.
void flushErrAndRedraw() {
  err().flush();
  redrawStatusLine();
}

}  // namespace detail

void setStatusLine(std::string_view text) {
  // An unchanged text is not redrawn, which spares the terminal needless flicker.
  if (text == status) return;
  // Must come before the assignment, since the number of blanks is taken from the old text. An
  // empty new text thus simply removes the line.
  detail::clearStatusLine();
  status.assign(text);
  detail::redrawStatusLine();
}

const std::string& statusLine() { return status; }

// ---------------------------------------------------------------------------------------------
// Hooks

namespace {
DebugPrinter debugPrinter;
WarnPrinter warnPrinter;
ProgramDirFunction programDirFunction;
}  // namespace

// Returns the previous printer so that a caller can put it back later; setWarnPrinter works the
// same way.
DebugPrinter setDebugPrinter(DebugPrinter printer) {
  DebugPrinter old = std::move(debugPrinter);
  debugPrinter = std::move(printer);
  return old;
}

// The thunk is passed on unevaluated, so the printer decides whether its text is produced at all.
// A missing printer stops a build with assertions; in other builds the call does nothing.
void debug(std::string_view category, const std::function<void()>& thunk) {
  assert(debugPrinter && "Util::debug before a debug printer was installed (Trace::init)");
  if (debugPrinter) debugPrinter(category, thunk);
}

WarnPrinter setWarnPrinter(WarnPrinter printer) {
  WarnPrinter old = std::move(warnPrinter);
  warnPrinter = std::move(printer);
  return old;
}

// Without an installed printer the warning is silently dropped.
void warn(const std::string& text) {
  if (warnPrinter) warnPrinter(text);
}

void setProgramDirFunction(ProgramDirFunction f) { programDirFunction = std::move(f); }

std::string fileInProgramDir(const std::string& name) {
  assert(programDirFunction && "Util::fileInProgramDir before the driver installed its function");
  // Unlike debug, this cannot go on without its hook, because there is no path to return, so
  // builds without assertions throw.
  if (!programDirFunction) throw Fatal("fileInProgramDir: no program directory function");
  return programDirFunction(name);
}

// ---------------------------------------------------------------------------------------------
// Operating-system family

namespace {
OsType theOsType = OsType::Unix;
bool theIsCygwin = false;

// The runtime's name of the system this build runs on.
constexpr const char* kRuntimeOsName = "Unix";
}  // namespace

// Cygwin belongs to the Win32 family here; code that must tell the two apart also asks isCygwin.
OsType osTypeFromName(std::string_view name) {
  if (name == "Win32" || name == "Cygwin") return OsType::Win32;
  if (name == "Unix") return OsType::Unix;
  throw Fatal("Unknown OS: " + std::string(name));
}

OsType osType() { return theOsType; }
bool isCygwin() { return theIsCygwin; }

// The override stays in force until the next init() or another call.
void setOsTypeForTesting(OsType type, bool cygwin) {
  theOsType = type;
  theIsCygwin = cygwin;
}

void init() {
  theOsType = osTypeFromName(kRuntimeOsName);
  theIsCygwin = std::string_view(kRuntimeOsName) == "Cygwin";
  // Only forgets the text; nothing is erased from the screen. Installed hooks are kept.
  status.clear();
}

// ---------------------------------------------------------------------------------------------
// Failure conversion

const char* kindName(ConversionKind kind) {
  // noteTransient compares against the text "Fatal", so the two must stay in agreement.
  return kind == ConversionKind::Fatal ? "Fatal" : "Transient";
}

namespace {

// Emits "<format>" of (kind, message) in category "exn".
void noteConversion(const char* format, std::string_view kind, const std::string& message) {
  // The format must hold exactly two %s, for the kind and the message. References are captured,
  // which is sound only while the printer runs the thunk before returning.
  debug("exn", [&] { msg(format, kind, message); });
}

}  // namespace

namespace detail {

std::string unixErrorMessage(std::string_view where, std::string_view kind,
                             const Platform::UnixError& e) {
  // For a failed open of "f" in "reading", the first line is "Error in reading:" and the second is
  // the system's error text followed by "[open(f)]".
  std::string m = "Error in " + std::string(where) + ":\n" + std::strerror(e.code()) + " [" +
                  e.call() + "(" + e.arg() + ")]";
  noteConversion("Converting a Unix error to %s:\n%s\n", kind, m);
  return m;
}

void noteTransient(std::string_view where, std::string_view kind, const std::string& text) {
  debug("exn", [&] {
    if (kind == "Fatal") {
      msg("In %s: Converting a Transient error to %s:\n%s\n", where, kind, text);
    } else {
      msg("In %s: Propagating Transient error\n", where);
    }
  });
}

std::string notFoundMessage(std::string_view where, std::string_view kind) {
  std::string m = "Not_found raised in " + std::string(where) + " (this indicates a bug!)";
  noteConversion("Converting a Not_found to %s:\n%s\n", kind, m);
  return m;
}

std::string endOfFileMessage(std::string_view where, std::string_view kind) {
  std::string m =
      "End_of_file exception raised in " + std::string(where) + " (this indicates a bug!)";
  noteConversion("Converting an End_of_file to %s:\n%s\n", kind, m);
  return m;
}

std::string sysErrorMessage(std::string_view where, std::string_view kind,
                            const std::string& text) {
  std::string m = "Error in " + std::string(where) + ":\n" + text;
  noteConversion("Converting a Sys_error to %s:\n%s\n", kind, m);
  return m;
}

std::string blockedIoMessage(std::string_view where, std::string_view kind) {
  std::string m = "Blocked IO error in " + std::string(where);
  noteConversion("Converting a Sys_blocked_io to %s:\n%s\n", kind, m);
  return m;
}

void noteCaughtBy(const char* combinator) {
  debug("exn", [&] { msg("Exception caught by %s\n", combinator); });
}

}  // namespace detail

// Rethrows the exception to find its type, then throws the replacement from inside the matching
// handler; handlers of the same try block do not catch each other's exceptions. The pointer must
// not be null, as rethrow_exception requires.
void convertException(std::string_view where, ConversionKind kind, std::exception_ptr e) {
  const char* k = kindName(kind);
  auto raise = [kind](std::string m) -> void {
    if (kind == ConversionKind::Fatal) throw Fatal(std::move(m));
    throw Transient(std::move(m));
  };
  try {
    std::rethrow_exception(e);
  } catch (const Platform::UnixError& x) {
    raise(detail::unixErrorMessage(where, k, x));
  } catch (const Transient& x) {
    detail::noteTransient(where, k, x.message());
    // The text is kept as it is, without another "Error in" prefix, so an error passing through
    // several layers does not collect one from each.
    raise(x.message());
  } catch (const Platform::NotFound&) {
    raise(detail::notFoundMessage(where, k));
  } catch (const Platform::InvalidArgument& x) {
    std::string m = "Invalid_argument(" + x.message() + ") raised in " + std::string(where) +
                    " (this indicates a bug!)";
    noteConversion("Converting an Invalid_argument to %s:\n%s\n", k, m);
    raise(m);
  } catch (const Platform::SysError& x) {
    raise(detail::sysErrorMessage(where, k, x.message()));
  } catch (const Platform::SysBlockedIo&) {
    raise(detail::blockedIoMessage(where, k));
  }
  // Not reached: every handler throws, and anything else left rethrow_exception unchanged.
  std::abort();
}

namespace {
// Only adds the quotes; quotes inside the text are not escaped.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }
}  // namespace

// Rethrowing is the way to reach the object behind the pointer. Anything not derived from
// std::exception has no text to offer and gets a fixed one.
std::string printException(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return printException(x);
  } catch (...) {
    return "Unknown exception";
  }
}

std::string printException(const std::exception& e) {
  // A Failure prints as its bare message, meant for the user; the types below print in constructor
  // form, for example Sys_error("text"), and the last line falls back on what().
  if (auto* f = dynamic_cast<const Failure*>(&e)) return f->message();
  if (auto* u = dynamic_cast<const Platform::UnixError*>(&e)) {
    return "Unix_error(" + quoted(std::strerror(u->code())) + ", " + quoted(u->call()) + ", " +
           quoted(u->arg()) + ")";
  }
  if (auto* s = dynamic_cast<const Platform::SysError*>(&e)) {
    return "Sys_error(" + quoted(s->message()) + ")";
  }
  if (auto* i = dynamic_cast<const Platform::InvalidArgument*>(&e)) {
    return "Invalid_argument(" + quoted(i->message()) + ")";
  }
  if (dynamic_cast<const Platform::NotFound*>(&e)) return "Not_found";
  if (dynamic_cast<const Platform::EndOfFile*>(&e)) return "End_of_file";
  if (dynamic_cast<const Platform::SysBlockedIo*>(&e)) return "Sys_blocked_io";
  return "Exception(" + quoted(e.what()) + ")";
}

// The macros take the raw status apart; the exit code is read only after the signal and stop cases
// are ruled out. On Linux a raw 256 is exit status 1, and a raw 9 is death by signal 9.
ProcessStatus ProcessStatus::fromWaitStatus(int status) {
  if (WIFSIGNALED(status)) return {Kind::Signaled, WTERMSIG(status)};
  if (WIFSTOPPED(status)) return {Kind::Stopped, WSTOPSIG(status)};
  return {Kind::Exited, WEXITSTATUS(status)};
}

std::string processStatusToString(const ProcessStatus& s) {
  const char* what = s.kind == ProcessStatus::Kind::Exited     ? "Exited with status "
                     : s.kind == ProcessStatus::Kind::Signaled ? "Killed by signal "
                                                               : "Stopped by signal ";
  return what + std::to_string(s.number);
}

// ---------------------------------------------------------------------------------------------
// Directories and the environment

std::string safeGetenv(const std::string& variable) {
  return convertUnixErrorsToFatal("querying environment", [&] {
    const char* v = std::getenv(variable.c_str());
    if (v == nullptr) throw Fatal("Environment variable " + variable + " not found");
    // Copied at once, since the pointer from getenv may become invalid when the environment
    // changes. A variable set to nothing yields an empty string, not an error.
    return std::string(v);
  });
}

namespace {

bool isSet(const char* variable) { return std::getenv(variable) != nullptr; }

std::string joinFileName(const std::string& dir, const std::string& name) {
  if (osType() == OsType::Win32 && !isCygwin()) {
    // No separator is added after a drive such as "c:", nor after an empty directory, which would
    // turn a relative name into one at the root.
    if (dir.empty() || dir.back() == '/' || dir.back() == '\\' || dir.back() == ':') {
      return dir + name;
    }
    return dir + "\\" + name;
  }
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace

std::string fileInHomeDir(const std::string& name) {
  std::string dir;
  if (osType() == OsType::Unix || isCygwin()) {
    // A process started without HOME (a server so started serves from its current directory)
    // keeps its files in that directory: it stays the same for the whole run.
    dir = isSet("HOME")
              ? safeGetenv("HOME")
              : convertUnixErrorsToFatal("querying environment", [] { return Posix::getcwd(); });
  } else {
    // Used when none of the three variables is set; the first one that is set wins, in the order
    // listed.
    dir = "c:/";
    for (const char* v : {"HOME", "USERPROFILE", "TWYNED"}) {
      if (isSet(v)) {
        dir = safeGetenv(v);
        break;
      }
    }
  }
  return joinFileName(dir, name);
}

// ---------------------------------------------------------------------------------------------
// Times

double time() {
  return convertUnixErrorsToTransient("time", [] {
    struct timeval tv;
    if (::gettimeofday(&tv, nullptr) != 0) throw Platform::UnixError(errno, "gettimeofday", "");
    // Microseconds become the fraction of the result, so 5 s and 250000 us give 5.25.
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  });
}

Tm localtime(double seconds) {
  return convertUnixErrorsToTransient("localtime", [&] {
    // A time outside time_t (or not a number) cannot be converted: refuse it as the system would.
    if (!(seconds >= -9.2e18 && seconds <= 9.2e18)) {
      throw Platform::UnixError(EOVERFLOW, "localtime", "");
    }
    // Rounds downward rather than toward zero, so half a second before the epoch belongs to second
    // -1, not 0. The range check above keeps the cast defined.
    std::time_t t = static_cast<std::time_t>(std::floor(seconds));
    struct tm r;
    if (::localtime_r(&t, &r) == nullptr) {
      // An errno of 0 would describe the failure as success, so EOVERFLOW is reported then.
      throw Platform::UnixError(errno != 0 ? errno : EOVERFLOW, "localtime", "");
    }
    return Tm{r.tm_sec,  r.tm_min,  r.tm_hour, r.tm_mday,     r.tm_mon,
              r.tm_year, r.tm_wday, r.tm_yday, r.tm_isdst > 0};
  });
}

std::string time2string(double seconds) {
  try {
    Tm t = localtime(seconds);
    char buf[96];
    // The C fields count years from 1900 and months from 0. The hour is padded with a blank and
    // minutes and seconds with zeros, as in " 9:05:07".
    std::snprintf(buf, sizeof buf, "%4d-%02d-%02d at %2d:%.2d:%.2d", t.year + 1900, t.mon + 1,
                  t.mday, t.hour, t.min, t.sec);
    return buf;
  } catch (const Transient&) {
    // A time that cannot be converted becomes a fixed text, so callers printing a list need not
    // handle the exception.
    return "(invalid date)";
  }
}

std::string monthName(int month) {
  static const char* const names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  assert(month >= 0 && month < 12);
  // Repeats the assertion for builds without it, where a bad month would read past the table.
  if (month < 0 || month >= 12) throw Platform::InvalidArgument("monthName");
  return names[month];
}

// ---------------------------------------------------------------------------------------------
// Strings

namespace {

unsigned char lower(unsigned char c) {
  // Folds ASCII and the Latin-1 capitals, which lie 32 below their small letters: byte 201 becomes
  // 233. Byte 215 is left out because it is the multiplication sign, not a letter. Multi-byte
  // encodings are not decoded.
  if ((c >= 'A' && c <= 'Z') || (c >= 192 && c <= 214) || (c >= 216 && c <= 222)) return c + 32;
  return c;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Compares folded bytes as unsigned values, so bytes above 127 sort after ASCII. When one text is
// a prefix of the other the shorter comes first: "abc" against "ABCD" gives -1.
int nocaseCompare(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = lower(static_cast<unsigned char>(a[i]));
    unsigned char y = lower(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool nocaseEqual(std::string_view a, std::string_view b) { return nocaseCompare(a, b) == 0; }

std::string truncateString(std::string_view text, size_t width) {
  assert(width >= 3);
  if (text.size() <= width) return padTo(width, text);
  // Three places go to the dots, so "abcdefgh" at width 6 becomes "abc...". A text that fits is
  // padded instead, which gives columns of equal width.
  size_t keep = width >= 3 ? width - 3 : 0;
  return std::string(text.substr(0, keep)) + "...";
}

std::string padTo(size_t width, std::string_view text) {
  std::string s(text);
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

std::optional<size_t> findSubstring(std::string_view sub, std::string_view text) {
  size_t p = text.find(sub);
  if (p == std::string_view::npos) return std::nullopt;
  return p;
}

std::string replaceSubstring(std::string_view text, std::string_view sub,
                             std::string_view replacement) {
  assert(!sub.empty());
  // An empty pattern would match at every position without moving pos, and the loop would not end.
  if (sub.empty()) return std::string(text);
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t p = text.find(sub, pos);
    if (p == std::string_view::npos) break;
    out.append(text.substr(pos, p - pos));
    out.append(replacement);
    // Continues behind the match in the source text, so a replacement is not searched again and
    // replacing "a" by "aa" terminates.
    pos = p + sub.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string replaceSubstrings(std::string_view text,
                              const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string s(text);
  // The pairs apply one after another to the growing result, so order matters: "a" to "b" followed
  // by "b" to "c" turns "a" into "c".
  for (const auto& [sub, rep] : pairs) s = replaceSubstring(s, sub, rep);
  return s;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  // The length test must come first; otherwise the subtraction would wrap for a longer suffix and
  // substr would throw.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string trimWhitespace(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && isBlank(text[b])) ++b;
  while (e > b && isBlank(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

// Runs of separators count as one and those at the ends vanish, so "a==b" gives two words and a
// text of separators alone gives none. The command-line parser relies on this to split an option
// from its value.
std::vector<std::string> splitIntoWords(std::string_view text, char sep) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == sep) ++i;
    size_t start = i;
    while (i < text.size() && text[i] != sep) ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

// Unlike splitIntoWords, this keeps empty pieces: "a,,b" split at "," gives "a", "" and "b", and
// an empty text gives one empty piece.
std::vector<std::string> splitIntoWordsByString(std::string_view text, std::string_view sep) {
  assert(!sep.empty());
  std::vector<std::string> pieces;
  if (sep.empty()) {
    pieces.emplace_back(text);
    return pieces;
  }
  size_t pos = 0;
  while (true) {
    size_t p = text.find(sep, pos);
    if (p == std::string_view::npos) break;
    pieces.emplace_back(text.substr(pos, p - pos));
    pos = p + sep.size();
  }
  pieces.emplace_back(text.substr(pos));
  return pieces;
}

StringSet stringSetFromList(const std::vector<std::string>& list) {
  return StringSet(list.begin(), list.end());
}

std::string percent2string(double p) {
  // NaN counts as 0, like any value below the range.
  double c = p >= 100.0 ? 100.0 : (p > 0.0 ? p : 0.0);
  char buf[16];
  // The fraction is cut, not rounded, so 99.9 shows as " 99%" and 100% appears only when it is
  // reached. The clamp keeps the result at four characters.
  std::snprintf(buf, sizeof buf, "%3d%%", static_cast<int>(c));
  return buf;
}

int percentage(int64_t part, int64_t total) {
  if (total == 0) return 0;
  // Working in double avoids the overflow that 100 * part could cause in 64-bit integers. The
  // result is cut toward zero: 1 of 3 gives 33.
  double r = std::trunc(100.0 * static_cast<double>(part) / static_cast<double>(total));
  // Converting a double outside the range of int is undefined, so both ends are clamped before the
  // cast.
  if (r >= static_cast<double>(std::numeric_limits<int>::max())) {
    return std::numeric_limits<int>::max();
  }
  if (r <= static_cast<double>(std::numeric_limits<int>::min())) {
    return std::numeric_limits<int>::min();
  }
  return static_cast<int>(r);
}

}  // namespace Util
