// twutil.h — program identity, 64-bit file sizes, item ids, the progress hook and the two
// copy loops between descriptors.
//
// File sizes and item ids are plain integers with named operations so that the engine and the
// interfaces agree on their dummies (-1 for both). The copy loops share one preallocated
// 16384-byte buffer; they never yield to other cooperative threads, so the buffer is never used
// twice at once.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>

namespace Twutil {

// Builds the program values, the copy buffer and the progress cell. Idempotent.
void init();

// "twyned", "2.28.17", "2.28", and the name, a blank and the full version.
const std::string& programName();
const std::string& version();
const std::string& majorVersion();
const std::string& nameAndVersion();

// (17 * x + 257 * y) modulo 2^30 with wrapping arithmetic; never negative.
long hash2(long x, long y);

namespace Filesize {
using t = std::int64_t;  // a signed 64-bit byte count
inline constexpr t zero = 0;
inline constexpr t dummy = -1;  // no size known
t add(t a, t b);                // wrapping
t sub(t a, t b);                // wrapping
double toFloat(t s);
std::string toString(t s);  // signed decimal
t ofInt(long n);
t ofInt64(std::int64_t n);
long toInt(t s);  // keeps the low bits
std::int64_t toInt64(t s);
t fromStats(const struct stat& st);  // the size field
long hash(t s);
// 100.0 when total is zero, else 100 * current / total in doubles, not clamped.
double percentageOfTotal(t current, t total);
}  // namespace Filesize

namespace File {
using t = long;                 // an item id: the line of the item in the interface's list
inline constexpr t dummy = -1;  // no item; progress for it is not reported
t ofLine(long line);
long toLine(t id);           // asserts that the id is not the dummy
std::string toString(t id);  // decimal, "<dummy>" for the dummy
}  // namespace File

// (item id, bytes moved since the previous report for that item, one-letter kind).
using ProgressPrinter = std::function<void(File::t, Filesize::t, const std::string&)>;

// Replaces the progress printer (initially one that does nothing).
void setProgressPrinter(ProgressPrinter printer);

// Calls the printer with the values unchanged, except for File::dummy: nothing then.
void showProgress(File::t id, Filesize::t bytes, const std::string& kind);

// Copies descriptor `in` to its end into `out`. notify gets the bytes copied since its previous
// call, at most once per 102400 bytes plus once at the end (never with 0). System errors become
// Util::Transient ("readWrite"); an exception of notify passes through unchanged.
void readWrite(int in, int out, const std::function<void(long)>& notify);

// The same for at most `length` bytes; an input that ends early is not an error
// ("readWriteBounded").
void readWriteBounded(int in, int out, std::int64_t length,
                      const std::function<void(long)>& notify);

}  // namespace Twutil
