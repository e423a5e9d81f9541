/*
 * Checks the printf-style formatter by running formats against an in-memory stream and comparing
 * the text written, the failure message and the state of the continuation with expected values. A
 * helper turns a normal return and a thrown InvalidArgument into the same plain record, so the
 * tables are filled first and compared in a loop afterwards. One table holds formats that must
 * succeed, the other formats that must stop partway. A last test calls the formatter directly to
 * look at the stream from inside a printer.
 */
#include "twbase/twprintf.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

#include "platform/failure.h"

namespace {

// Runs one printing call on a fresh stream; records what it wrote, whether the continuation ran
// (and what was written by then) and the failure message, if any.
struct Outcome {
  // An empty error means that no InvalidArgument was caught. atContinuation stays empty unless the
  // continuation ran, so read it together with continued.
  std::string out, atContinuation, error;
  bool continued = false;
};

template <class... A>
Outcome run(std::string_view format, const A&... args) {
  Outcome r;
  std::ostringstream os;
  try {
    Twprintf::fprintf(
        os,
        [&] {
          r.continued = true;
          r.atContinuation = os.str();
        },
        format, args...);
  } catch (const Platform::InvalidArgument& e) {
    // Only InvalidArgument becomes part of the record. Another exception type leaves the helper
    // while the table is being built and ends that test.
    r.error = e.what();
  }
  // Read after the handler, so text written ahead of a failure is kept: "%d and %d" with the
  // single argument 1 records "1 and ".
  r.out = os.str();
  return r;
}

// The int -1 under %x gives sixteen f digits, so it is widened to 64 bits before being read as
// unsigned. %a uses up two arguments, a printer and the value handed to it, and the next
// conversion goes on after both.
TEST(Twprintf, Conversions) {
  struct Case {
    const char* what;
    // The formatter runs while the array is being initialised; the loop below only compares stored
    // results.
    Outcome got;
    const char* want;
  } cases[] = {
      {"plain text", run("no conversions\n"), "no conversions\n"},
      {"percent", run("100%% sure"), "100% sure"},
      {"percent with flags", run("%5%"), "%"},
      {"d", run("%d items", 3), "3 items"},
      {"zero padded", run("%05d", 42), "00042"},
      {"left", run("[%-4d]", 7), "[7   ]"},
      {"blank", run("[% d]", 7), "[ 7]"},
      {"precision", run("%.3d", 5), "005"},
      {"negative", run("%d", -12), "-12"},
      {"int64", run("%d", int64_t{1} << 40), "1099511627776"},
      {"uint64", run("%u", ~uint64_t{0}), "18446744073709551615"},
      {"unsigned of negative", run("%x", -1), "ffffffffffffffff"},
      {"i o x X", run("%i %o %x %X", 9, 8, 255, 255), "9 10 ff FF"},
      {"f", run("%.2f", 3.14159), "3.14"},
      {"e g G E", run("%e %g %G %.1E", 1500.0, 0.5, 1e20, 2.0), "1.500000e+03 0.5 1E+20 2.0E+00"},
      {"width f", run("%8.3f|", 2.5), "   2.500|"},
      {"s", run("<%s>", "text"), "<text>"},
      {"s right", run("%5s", "ab"), "   ab"},
      {"s left", run("%-5s|", "ab"), "ab   |"},
      {"s never cut", run("%2s", "abcd"), "abcd"},
      {"s zero width", run("%0s", "ab"), "ab"},
      {"s leading zero", run("%05s", "ab"), "   ab"},
      {"std::string", run("%s", std::string("str")), "str"},
      {"c ignores flags", run("%3c", 'x'), "x"},
      {"b", run("%b/%5b", true, false), "true/false"},
      {"t", run("[%t]", [](std::ostream& os) { os << "printed"; }), "[printed]"},
      {"a",
       run(
           "[%a]", [](std::ostream& os, int v) { os << "v=" << v; }, 9),
       "[v=9]"},
      {"a then more",
       run(
           "%a %d", [](std::ostream& os, const std::string& s) { os << s.size(); },
           std::string("four"), 5),
       "4 5"},
  };
  for (const auto& c : cases) {
    // The rows share these check lines, so the label is what tells which row failed.
    EXPECT_EQ(c.got.error, "") << c.what;
    EXPECT_EQ(c.got.out, c.want) << c.what;
    EXPECT_TRUE(c.got.continued) << c.what;
    // The continuation runs once the whole format is written.
    EXPECT_EQ(c.got.atContinuation, c.want) << c.what;
  }
}

// Surplus arguments are noticed only after the output: "%d" with 1 and 2 writes "1" and then
// fails, still ahead of the continuation.
TEST(Twprintf, FaultyConversionsStopBeforeTheContinuation) {
  struct Case {
    const char* what;
    Outcome got;
    const char* out;
    const char* error;
  } cases[] = {
      {"unknown l", run("ab%ld", 1), "ab", "fprintf: unknown format"},
      {"unknown n", run("x%n", 1), "x", "fprintf: unknown format"},
      {"unknown p", run("%p", 1), "", "fprintf: unknown format"},
      {"unknown F", run("%F", 1.0), "", "fprintf: unknown format"},
      {"end after flags", run("tail %-3"), "tail ", "fprintf: unknown format"},
      {"lone percent", run("%"), "", "fprintf: unknown format"},
      {"flags out of printf order", run("a%5-d", 1), "a", "fprintf: unknown format"},
      {"two precisions", run("%1.2.3f", 1.0), "", "fprintf: unknown format"},
      {"precision on s", run("<%.3s>", "abcdef"), "<", "fprintf: bad %s format"},
      {"blank on s", run("% 3s", "a"), "", "fprintf: bad %s format"},
      {"minus alone on s", run("%-s", "a"), "", "fprintf: bad %s format"},
      {"second conversion", run("%d-%.s", 1, "a"), "1-", "fprintf: bad %s format"},
      {"wrong kind", run("%d", "text"), "", "fprintf: bad argument"},
      {"text for c", run("%c", "x"), "", "fprintf: bad argument"},
      {"missing", run("%d and %d", 1), "1 and ", "fprintf: missing argument"},
      {"left over", run("%d", 1, 2), "1", "fprintf: too many arguments"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.error, c.error) << c.what;
    EXPECT_EQ(c.got.out, c.out) << c.what;
    EXPECT_FALSE(c.got.continued) << c.what;
  }
}

TEST(Twprintf, PrintersSeeTheStreamInPlace) {
  // Output is written as the format is read: a printer sees what came before it.
  std::ostringstream os;
  std::string seen;
  Twprintf::fprintf(
      os, [] {}, "before %t after",
      [&](std::ostream& s) {
        // Reads the outer stream while the printer is running. Were the text held back until the
        // end of the format, this copy would be empty.
        seen = os.str();
        s << "|";
      });
  EXPECT_EQ(seen, "before ");
  EXPECT_EQ(os.str(), "before | after");
}

}  // namespace
