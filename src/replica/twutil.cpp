/*
 * Supplies the program's identity strings, wrapping arithmetic and hashing on file sizes, item
 * ids, a replaceable progress callback and two descriptor copies. Both copies run through one loop
 * that alternates reads and writes over a per-thread buffer and hands byte counts to the caller's
 * notify. The identity strings and the callback live in function-local statics, built on first
 * use, so calling init beforehand only moves that work earlier.
 */
#include "replica/twutil.h"

#include <cassert>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/posix.h"
#include "twbase/projectinfo.h"
#include "twbase/util.h"

namespace Twutil {

namespace {

struct Identity {
  std::string name = ProjectInfo::name;
  std::string version = ProjectInfo::version;
  std::string major = ProjectInfo::majorVersion;
  // Members initialise in declaration order, so this one has to stay below name and version, which
  // it reads.
  std::string nameAndVersion = name + " " + version;
};

const Identity& identity() {
  static const Identity id;
  return id;
}

ProgressPrinter& printerCell() {
  static ProgressPrinter p = [](File::t, Filesize::t, const std::string&) {};
  return p;
}

// One copy buffer per thread (archives are copied on worker threads); the loops never yield, so
// it is never shared by two callers at once.
constexpr size_t kBufferSize = 16384;
char* copyBuffer() {
  static thread_local char buf[kBufferSize];
  return buf;
}

constexpr long kReportEvery = 102400;

}  // namespace

void init() {
  identity();
  copyBuffer();
  printerCell();
}

const std::string& programName() { return identity().name; }
const std::string& version() { return identity().version; }
const std::string& majorVersion() { return identity().major; }
const std::string& nameAndVersion() { return identity().nameAndVersion; }

long hash2(long x, long y) {
  // Only the low 30 bits survive, so unsigned wrapping arithmetic gives the same result as any
  // wider signed wrapping one.
  std::uint64_t r = 17u * static_cast<std::uint64_t>(x) + 257u * static_cast<std::uint64_t>(y);
  return static_cast<long>(r & 0x3FFFFFFFu);
}

namespace Filesize {
t add(t a, t b) {
  // Unsigned addition wraps where signed overflow would be undefined.
  return static_cast<t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
t sub(t a, t b) {
  return static_cast<t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}
double toFloat(t s) { return static_cast<double>(s); }
std::string toString(t s) { return std::to_string(s); }
t ofInt(long n) { return n; }
t ofInt64(std::int64_t n) { return n; }
long toInt(t s) { return static_cast<long>(s); }
std::int64_t toInt64(t s) { return s; }
t fromStats(const struct stat& st) { return static_cast<t>(st.st_size); }
// Mixes bits 0 to 30 with bits 31 to 61, so sizes differing only in the top two bits hash alike.
// For 2^31, low is 0 and high is 1, giving 257.
long hash(t s) {
  std::uint64_t u = static_cast<std::uint64_t>(s);
  long low = static_cast<long>(u & 0x7FFFFFFFu);
  long high = static_cast<long>((u >> 31) & 0x7FFFFFFFu);
  return hash2(low, high);
}
double percentageOfTotal(t current, t total) {
  // An empty total counts as complete and avoids dividing by zero.
  if (total == 0) return 100.0;
  return 100.0 * toFloat(current) / toFloat(total);
}
}  // namespace Filesize

namespace File {
t ofLine(long line) { return line; }
long toLine(t id) {
  assert(id != dummy && "Twutil::File::toLine of the dummy id");
  return id;
}
std::string toString(t id) { return id == dummy ? "<dummy>" : std::to_string(id); }
}  // namespace File

// An empty function stored here would make showProgress throw std::bad_function_call.
void setProgressPrinter(ProgressPrinter printer) { printerCell() = std::move(printer); }

void showProgress(File::t id, Filesize::t bytes, const std::string& kind) {
  if (id == File::dummy) return;
  printerCell()(id, bytes, kind);
}

namespace {

// Only the system calls are wrapped, so that whatever notify throws passes through unchanged.
size_t readChunk(const char* where, int in, char* buf, size_t want) {
  return Util::convertUnixErrorsToTransient(where, [&] { return Posix::read(in, buf, want); });
}

void writeChunk(const char* where, int out, const char* buf, size_t n) {
  Util::convertUnixErrorsToTransient(where,
                                     [&] { Posix::writeAll(out, std::string_view(buf, n)); });
}

// Without a bound it copies until read returns 0. With a bound of 40000 and full reads, it asks
// for 16384, 16384 and then 7232 bytes.
void copyLoop(const char* where, int in, int out, std::optional<std::int64_t> bound,
              const std::function<void(long)>& notify) {
  char* buf = copyBuffer();
  long pending = 0;
  std::int64_t remaining = bound.value_or(0);
  for (;;) {
    size_t want = kBufferSize;
    if (bound) {
      if (remaining <= 0) break;
      if (remaining < static_cast<std::int64_t>(kBufferSize)) want = static_cast<size_t>(remaining);
    }
    size_t n = readChunk(where, in, buf, want);
    if (n == 0) break;
    writeChunk(where, out, buf, n);
    // Subtracts what was actually read, since a read may return less than want.
    remaining -= static_cast<std::int64_t>(n);
    pending += static_cast<long>(n);
    // Full chunks first pass the threshold at the seventh, reporting 114688 bytes. The chunk is
    // already written and pending already reset when notify runs.
    if (pending > kReportEvery) notify(std::exchange(pending, 0));
  }
  // Reports the remainder; an empty input never calls notify.
  if (pending > 0) notify(pending);
}

}  // namespace

void readWrite(int in, int out, const std::function<void(long)>& notify) {
  copyLoop("readWrite", in, out, std::nullopt, notify);
}

void readWriteBounded(int in, int out, std::int64_t length,
                      const std::function<void(long)>& notify) {
  // A length of zero or less copies nothing and reads nothing.
  copyLoop("readWriteBounded", in, out, length, notify);
}

}  // namespace Twutil
