/*
 * Tests the utility layer: error conversion, clean-up wrappers, console output with a status line,
 * replaceable hooks, operating system and home directory lookup, times, and string helpers. Tests
 * that depend on global state use a fixture that swaps the output sinks and the debug printer for
 * recording ones and puts the old ones back afterwards. Output is therefore compared as a list of
 * flushed records, which makes the order between the two channels testable. Most string helpers
 * need no such state and run as plain tests, largely driven by tables.
 */
#include "twbase/util.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "twbase/env_fixture.h"

namespace {

// Captures what reaches standard output and standard error, in the order the bytes were flushed,
// as "O:" / "E:" records; records which debug categories were asked for and runs their thunks
// when `runThunks` is set.
class UtilTest : public ::testing::Test {
 protected:
  // Initialises first and hooks second. Each setter returns the hook it replaces, which is kept
  // for TearDown.
  void SetUp() override {
    Util::init();
    oldOut_ =
        Util::out().setSink([this](std::string_view b) { log_.push_back("O:" + std::string(b)); });
    oldErr_ =
        Util::err().setSink([this](std::string_view b) { log_.push_back("E:" + std::string(b)); });
    oldDebug_ =
        Util::setDebugPrinter([this](std::string_view cat, const std::function<void()>& thunk) {
          // The category is recorded even if the thunk is not run, so a test can count debug
          // requests without any debug text reaching the log.
          categories_.emplace_back(cat);
          if (runThunks_) thunk();
        });
  }
  void TearDown() override {
    // Must come before the sinks are put back, so that the bytes erasing a leftover status line go
    // to the log and not to the real standard output.
    Util::setStatusLine("");
    Util::out().setSink(oldOut_);
    Util::err().setSink(oldErr_);
    Util::setDebugPrinter(oldDebug_);
    // Undoes an operating system override left by a test; the OsType test shows that init restores
    // the detected value.
    Util::init();
  }
  // Ends each record with a bar, so one flush of "ab" gives "O:ab|" while two flushes give
  // "O:a|O:b|".
  std::string joined() const {
    std::string s;
    for (const auto& r : log_) s += r + "|";
    return s;
  }

  std::vector<std::string> log_;
  std::vector<std::string> categories_;
  // Off by default, because debug text would otherwise add "E:" records to tests that compare the
  // exact output.
  bool runThunks_ = false;
  Util::OutChannel::Sink oldOut_, oldErr_;
  Util::DebugPrinter oldDebug_;
};

// --- Conversion -----------------------------------------------------------------------------

template <class E, class F>
std::string messageOf(F&& f) {
  // Returns the text of an E. If f returns normally, the test is marked as failed and the result
  // is empty; an exception that is not an E passes through to the caller.
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  ADD_FAILURE() << "no exception of the expected type";
  return "";
}

TEST_F(UtilTest, ConvertUnixErrorsTable) {
  // Taken from the C library at run time, since the wording of system errors differs between
  // platforms.
  std::string enoent = std::strerror(ENOENT);
  struct Case {
    // Kept as a callable because each row is raised twice, once under each wrapper. Both must
    // produce the same text and differ only in the exception type.
    std::function<void()> raise;
    std::string message;
  } cases[] = {
      {[] { throw Platform::UnixError(ENOENT, "open", "/a/b"); },
       "Error in opening:\n" + enoent + " [open(/a/b)]"},
      {[] { throw Platform::NotFound(); }, "Not_found raised in opening (this indicates a bug!)"},
      {[] { throw Platform::EndOfFile(); },
       "End_of_file exception raised in opening (this indicates a bug!)"},
      {[] { throw Platform::SysError("disk on fire"); }, "Error in opening:\ndisk on fire"},
      {[] { throw Platform::SysBlockedIo(); }, "Blocked IO error in opening"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(messageOf<Util::Fatal>([&] { Util::convertUnixErrorsToFatal("opening", c.raise); }),
              c.message);
    EXPECT_EQ(
        messageOf<Util::Transient>([&] { Util::convertUnixErrorsToTransient("opening", c.raise); }),
        c.message);
  }
  // Every conversion went through the "exn" debug channel.
  EXPECT_EQ(categories_.size(), 10u);
  // Five rows under two wrappers give the ten entries counted above.
  for (const auto& c : categories_) EXPECT_EQ(c, "exn");
}

TEST_F(UtilTest, ConvertReturnsResultAndPassesOthersThrough) {
  EXPECT_EQ(Util::convertUnixErrorsToFatal("x", [] { return 42; }), 42);
  std::string s = "kept";
  // The explicit reference return type matters: the address check below holds only if the wrapper
  // hands on the reference itself and not a copy.
  std::string& r = Util::convertUnixErrorsToFatal("x", [&]() -> std::string& { return s; });
  EXPECT_EQ(&r, &s);
  EXPECT_EQ(messageOf<Util::Fatal>(
                [] { Util::convertUnixErrorsToTransient("x", [] { throw Util::Fatal("f"); }); }),
            "f");
  EXPECT_THROW(Util::convertUnixErrorsToFatal("x", [] { throw Platform::InvalidArgument("bad"); }),
               Platform::InvalidArgument);
  EXPECT_THROW(Util::convertUnixErrorsToFatal("x", [] { throw std::runtime_error("r"); }),
               std::runtime_error);
  // Neither a normal return nor an exception that is passed through may ask for debug output.
  EXPECT_TRUE(categories_.empty());
}

TEST_F(UtilTest, TransientInsideFatalWrapperBecomesFatalWithSameText) {
  EXPECT_EQ(messageOf<Util::Fatal>([] {
              Util::convertUnixErrorsToFatal("w", [] { throw Util::Transient("item failed"); });
            }),
            "item failed");
  // Handlers are tried in order, so with Fatal first a Transient that could also be caught as
  // Fatal would fail the test.
  try {
    Util::convertUnixErrorsToTransient("w", [] { throw Util::Transient("item failed"); });
    FAIL();
  } catch (const Util::Fatal&) {
    FAIL() << "became fatal";
  } catch (const Util::Transient& e) {
    EXPECT_STREQ(e.what(), "item failed");
  }
}

TEST_F(UtilTest, ConvertException) {
  // Turns the outcome of convertException into a tagged string, so type and text are compared in
  // one step. The std::runtime_error handler stands last so that it cannot take a narrower type
  // derived from it.
  auto conv = [](Util::ConversionKind k, auto ex) {
    try {
      Util::convertException("Thread.unwindProtect", k, std::make_exception_ptr(ex));
    } catch (const Util::Fatal& e) {
      return "F:" + std::string(e.what());
    } catch (const Util::Transient& e) {
      return "T:" + std::string(e.what());
    } catch (const Platform::EndOfFile&) {
      return std::string("EOF");
    } catch (const std::runtime_error& e) {
      return "RT:" + std::string(e.what());
    }
    // Reached only if convertException returns instead of throwing.
    return std::string("none");
  };
  using K = Util::ConversionKind;
  // The rules differ from those of the wrappers above: here InvalidArgument is converted and
  // EndOfFile passes unchanged, while convertUnixErrorsToFatal does the reverse.
  EXPECT_EQ(conv(K::Fatal, Platform::InvalidArgument("index out of bounds")),
            "F:Invalid_argument(index out of bounds) raised in Thread.unwindProtect (this "
            "indicates a bug!)");
  EXPECT_EQ(conv(K::Fatal, Platform::EndOfFile()), "EOF");
  EXPECT_EQ(conv(K::Fatal, Util::Transient("t")), "F:t");
  EXPECT_EQ(conv(K::Transient, Util::Transient("t")), "T:t");
  EXPECT_EQ(conv(K::Transient, Platform::NotFound()),
            "T:Not_found raised in Thread.unwindProtect (this indicates a bug!)");
  EXPECT_EQ(conv(K::Fatal, std::runtime_error("other")), "RT:other");
  EXPECT_EQ(conv(K::Transient, Util::Fatal("fatal stays")), std::string("F:fatal stays"));
  EXPECT_STREQ(Util::kindName(K::Fatal), "Fatal");
  EXPECT_STREQ(Util::kindName(K::Transient), "Transient");
}

// --- Clean-up combinators -------------------------------------------------------------------

TEST_F(UtilTest, FinalizeRunsCleanupOnceOnEveryPath) {
  // Reset before each case, so that a missing clean-up and a repeated one both show up in the
  // count.
  int runs = 0;
  EXPECT_EQ(Util::finalize([] { return 7; }, [&] { ++runs; }), 7);
  EXPECT_EQ(runs, 1);

  runs = 0;
  // The explicit int return type keeps this a value-returning thunk even though it only throws.
  EXPECT_THROW(Util::finalize([]() -> int { throw Util::Transient("t"); }, [&] { ++runs; }),
               Util::Transient);
  EXPECT_EQ(runs, 1);

  // A thunk that fails fatally gets no clean-up.
  runs = 0;
  EXPECT_THROW(Util::finalize([] { throw Util::Fatal("f"); }, [&] { ++runs; }), Util::Fatal);
  EXPECT_EQ(runs, 0);

  // A clean-up that fails transiently after the thunk succeeded is not run a second time.
  runs = 0;
  EXPECT_EQ(messageOf<Util::Transient>([&] {
              Util::finalize([] {},
                             [&] {
                               // Counted before the throw, so a second attempt would show as 2.
                               ++runs;
                               throw Util::Transient("cleanup failed");
                             });
            }),
            "cleanup failed");
  EXPECT_EQ(runs, 1);

  // A clean-up that fails while handling the thunk's failure runs once; its failure is fatal.
  runs = 0;
  // The clean-up's error replaces the thunk's: the text "thunk" is gone, and the UnixError is
  // converted under the label "finalize".
  EXPECT_EQ(messageOf<Util::Fatal>([&] {
              Util::finalize([] { throw Util::Transient("thunk"); },
                             [&] {
                               ++runs;
                               throw Platform::UnixError(EIO, "close", "3");
                             });
            }),
            "Error in finalize:\n" + std::string(std::strerror(EIO)) + " [close(3)]");
  EXPECT_EQ(runs, 1);
}

// Unlike finalize, the clean-up is skipped on success. It receives the caught Transient, which is
// thrown on afterwards with its text unchanged.
TEST_F(UtilTest, UnwindProtectCleansUpOnlyOnTransient) {
  int runs = 0;
  std::string seen;
  EXPECT_EQ(Util::unwindProtect([] { return 3; }, [&](const Util::Transient&) { ++runs; }), 3);
  EXPECT_EQ(runs, 0);

  EXPECT_EQ(messageOf<Util::Transient>([&] {
              Util::unwindProtect([] { throw Util::Transient("boom"); },
                                  [&](const Util::Transient& e) {
                                    ++runs;
                                    seen = e.what();
                                  });
            }),
            "boom");
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(seen, "boom");

  runs = 0;
  EXPECT_THROW(
      Util::unwindProtect([] { throw Util::Fatal("f"); }, [&](const Util::Transient&) { ++runs; }),
      Util::Fatal);
  EXPECT_EQ(runs, 0);

  // A failing clean-up runs once and turns into a fatal error labelled "unwindProtect".
  EXPECT_EQ(messageOf<Util::Fatal>([&] {
              Util::unwindProtect([] { throw Util::Transient("boom"); },
                                  [&](const Util::Transient&) {
                                    ++runs;
                                    // A Transient raised here keeps its own text when it becomes
                                    // Fatal, so the message is just "cleanup" and "boom" is lost.
                                    throw Util::Transient("cleanup");
                                  });
            }),
            "cleanup");
  // The count was still 0 after the Fatal case, so it needs no reset before this one.
  EXPECT_EQ(runs, 1);
}

TEST_F(UtilTest, IgnoreTransientErrors) {
  EXPECT_NO_THROW(Util::ignoreTransientErrors([] { throw Util::Transient("t"); }));
  EXPECT_THROW(Util::ignoreTransientErrors([] { throw Util::Fatal("f"); }), Util::Fatal);
}

// Runs without the fixture, as these calls only build values and strings.
TEST(UtilPrint, PrintExceptionAndProcessStatus) {
  EXPECT_EQ(Util::printException(std::make_exception_ptr(Util::Fatal("m"))), "m");
  EXPECT_EQ(Util::printException(std::make_exception_ptr(Util::Transient("t"))), "t");
  EXPECT_EQ(Util::printException(std::make_exception_ptr(Platform::NotFound())), "Not_found");
  EXPECT_EQ(Util::printException(std::make_exception_ptr(Platform::SysError("x"))),
            "Sys_error(\"x\")");
  // A thrown value that is not an exception object has no message to show, so the fallback text is
  // used.
  EXPECT_EQ(Util::printException(std::make_exception_ptr(42)), "Unknown exception");

  using K = Util::ProcessStatus::Kind;
  EXPECT_EQ(Util::processStatusToString({K::Exited, 3}), "Exited with status 3");
  EXPECT_EQ(Util::processStatusToString({K::Signaled, 9}), "Killed by signal 9");
  EXPECT_EQ(Util::processStatusToString({K::Stopped, 19}), "Stopped by signal 19");
  // In the usual Unix wait status the exit code sits in the second byte, so 3 << 8 means exit code
  // 3. A terminating signal sits in the low bits, so a plain 9 means killed by signal 9.
  auto w = Util::ProcessStatus::fromWaitStatus(3 << 8);
  EXPECT_EQ(w.kind, K::Exited);
  EXPECT_EQ(w.number, 3);
  w = Util::ProcessStatus::fromWaitStatus(9);
  EXPECT_EQ(w.kind, K::Signaled);
  EXPECT_EQ(w.number, 9);
}

// --- Status line ----------------------------------------------------------------------------

TEST_F(UtilTest, SetStatusLineClearsAndRedraws) {
  // A line is erased by a carriage return, one blank per character of the old text and another
  // carriage return: three blanks for "abc", two for "xy". Setting an empty text only erases.
  Util::setStatusLine("abc");
  Util::setStatusLine("abc");  // same text: nothing
  Util::setStatusLine("xy");
  Util::setStatusLine("");
  EXPECT_EQ(joined(), "O:abc|O:\r   \r|O:xy|O:\r  \r|");
  EXPECT_EQ(Util::statusLine(), "");
}

TEST_F(UtilTest, MsgKeepsTheStatusLineIntact) {
  Util::msg("plain %d\n", 5);
  EXPECT_EQ(joined(), "E:plain 5\n|");  // no status line: nothing on standard output
  log_.clear();
  Util::setStatusLine("st");
  // Expected order: erase "st", write the message to standard error, draw "st" again. Any other
  // flush order would mix the message with the status line on a terminal.
  Util::msg("%s and %s\n", "a", std::string("b"));
  EXPECT_EQ(joined(), "O:st|O:\r  \r|E:a and b\n|O:st|");
  // A faulty format leaves the status line cleared and throws.
  log_.clear();
  // "st" is still shown at this point, so the only record is its erasure; no "E:" record appears
  // for the "x" ahead of the bad conversion.
  EXPECT_THROW(Util::msg("x%l"), Platform::InvalidArgument);
  EXPECT_EQ(joined(), "O:\r  \r|");
}

TEST_F(UtilTest, DebugTextsOfConversionsAndCombinators) {
  // From here on the debug thunks run, and their text reaches the log through standard error.
  runThunks_ = true;
  std::string eio = std::strerror(EIO);
  struct Case {
    std::function<void()> run;
    std::string text;
  } cases[] = {
      {[] {
         Util::convertUnixErrorsToFatal("w", [] { throw Platform::UnixError(EIO, "read", "3"); });
       },
       "Converting a Unix error to Fatal:\nError in w:\n" + eio + " [read(3)]\n"},
      {[] { Util::convertUnixErrorsToFatal("w", [] { throw Util::Transient("t"); }); },
       "In w: Converting a Transient error to Fatal:\nt\n"},
      {[] { Util::convertUnixErrorsToTransient("w", [] { throw Util::Transient("t"); }); },
       "In w: Propagating Transient error\n"},
      {[] { Util::convertUnixErrorsToTransient("w", [] { throw Platform::NotFound(); }); },
       "Converting a Not_found to Transient:\nNot_found raised in w (this indicates a bug!)\n"},
      {[] { Util::convertUnixErrorsToFatal("w", [] { throw Platform::EndOfFile(); }); },
       "Converting an End_of_file to Fatal:\nEnd_of_file exception raised in w (this indicates "
       "a bug!)\n"},
      {[] { Util::convertUnixErrorsToFatal("w", [] { throw Platform::SysError("s"); }); },
       "Converting a Sys_error to Fatal:\nError in w:\ns\n"},
      {[] { Util::convertUnixErrorsToFatal("w", [] { throw Platform::SysBlockedIo(); }); },
       "Converting a Sys_blocked_io to Fatal:\nBlocked IO error in w\n"},
      {[] {
         Util::convertException("w", Util::ConversionKind::Transient,
                                std::make_exception_ptr(Platform::InvalidArgument("i")));
       },
       "Converting an Invalid_argument to Transient:\nInvalid_argument(i) raised in w (this "
       "indicates a bug!)\n"},
      {[] {
         Util::unwindProtect([] { throw Util::Transient("t"); }, [](const Util::Transient&) {});
       },
       "Exception caught by unwindProtect\n"},
      {[] { Util::finalize([] { throw Util::Transient("t"); }, [] {}); },
       "Exception caught by finalize\n"},
  };
  for (const auto& c : cases) {
    // Drops the previous row's records, so each comparison sees the debug text of one call as one
    // single flush.
    log_.clear();
    // The rows end in different exception types, and only the debug text matters here.
    EXPECT_ANY_THROW(c.run());
    EXPECT_EQ(joined(), "E:" + c.text + "|");
  }
}

TEST(UtilOutChannel, BuffersUntilFlushThenWritesTheDescriptor) {
  // mkstemp replaces the X characters in place, so this must be a writable array; the resulting
  // name is needed again for unlink.
  char path[] = "/tmp/util_test_out.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Uses pread because it leaves the file offset alone. The channel writes through the same
  // descriptor, and a plain read would move the place where its next bytes land. A failed read
  // gives an empty string.
  auto contents = [&] {
    std::string s(64, '\0');
    ssize_t n = pread(fd, s.data(), s.size(), 0);
    s.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return s;
  };
  {
    // Lives in an inner block so that its destructor has run before the final check of the file.
    Util::OutChannel c(fd);
    c.write("[x] ");
    // write and stream share one buffer, so their output keeps the order of the calls: "[x] " and
    // then "text1".
    c.stream() << "text" << 1;
    EXPECT_EQ(contents(), "");
    c.flush();
    EXPECT_EQ(contents(), "[x] text1");
    // Declared after the channel and so destroyed before it. The sink below refers to this string,
    // which is why the channel's destructor must not call that sink.
    std::string seen;
    c.write("a");
    c.setSink([&](std::string_view b) { seen += b; });  // pending bytes go to the old sink
    c.write("b");
    c.flush();
    EXPECT_EQ(seen, "b");
    c.write("c");  // left pending: the destructor writes it to the descriptor
  }
  // The file holds "[x] text1" from the flush, "a" from the change of sink and "c" from the
  // destructor; "b" went to the sink alone.
  EXPECT_EQ(contents(), "[x] text1ac");
  // Destroying the channel left the descriptor open, as the read above shows, so the test closes
  // it.
  close(fd);
  unlink(path);
}

// --- Hooks ----------------------------------------------------------------------------------

TEST_F(UtilTest, WarnAndProgramDir) {
  // With no printer set, a warning is dropped without an error.
  EXPECT_NO_THROW(Util::warn("dropped"));
  std::vector<std::string> got;
  auto old = Util::setWarnPrinter([&](const std::string& t) { got.push_back(t); });
  Util::warn("w1");
  // Put back before the test ends, because the printer holds a reference to the local vector. "w2"
  // must then not arrive there.
  Util::setWarnPrinter(old);
  Util::warn("w2");
  EXPECT_EQ(got, std::vector<std::string>{"w1"});

  Util::setProgramDirFunction([](const std::string& n) { return "/opt/tw/" + n; });
  EXPECT_EQ(Util::fileInProgramDir("x"), "/opt/tw/x");
  // TearDown has no step for this hook, so the test clears it itself.
  Util::setProgramDirFunction(nullptr);
}

// --- Operating system and directories -------------------------------------------------------

TEST_F(UtilTest, OsType) {
  EXPECT_EQ(Util::osType(), Util::OsType::Unix);
  EXPECT_FALSE(Util::isCygwin());
  EXPECT_EQ(Util::osTypeFromName("Win32"), Util::OsType::Win32);
  // Both names map to Win32; whether the system is Cygwin is a separate flag, set by the second
  // argument below.
  EXPECT_EQ(Util::osTypeFromName("Cygwin"), Util::OsType::Win32);
  EXPECT_EQ(messageOf<Util::Fatal>([] { Util::osTypeFromName("MacOS"); }), "Unknown OS: MacOS");
  Util::setOsTypeForTesting(Util::OsType::Win32, true);
  EXPECT_EQ(Util::osType(), Util::OsType::Win32);
  EXPECT_TRUE(Util::isCygwin());
  Util::init();
  EXPECT_EQ(Util::osType(), Util::OsType::Unix);
  EXPECT_FALSE(Util::isCygwin());
}

// On Win32, HOME wins over USERPROFILE, which wins over TWYNED, and "c:/" is the last resort. A
// separator is added only if the directory does not already end in one or in a colon, so "D:"
// gives "D:f.log" and "/" gives "/f.log".
TEST_F(UtilTest, FileInHomeDir) {
  TestFs::ScopedEnv g;
  for (const char* n : {"HOME", "USERPROFILE", "TWYNED"}) g.keep(n);
  struct Case {
    Util::OsType os;
    // In these three fields nullptr means that the variable is unset, which is not the same as set
    // to an empty value.
    const char* home;
    const char* userprofile;
    const char* twyned;
    const char* result;
  } cases[] = {
      {Util::OsType::Unix, "/home/u", nullptr, nullptr, "/home/u/f.log"},
      {Util::OsType::Unix, "/", nullptr, nullptr, "/f.log"},
      {Util::OsType::Win32, nullptr, nullptr, nullptr, "c:/f.log"},
      {Util::OsType::Win32, nullptr, "C:\\Users\\u", "D:\\tw", "C:\\Users\\u\\f.log"},
      {Util::OsType::Win32, nullptr, nullptr, "D:", "D:f.log"},
      {Util::OsType::Win32, "h:/home/", "C:\\Users\\u", nullptr, "h:/home/f.log"},
  };
  for (const auto& c : cases) {
    Util::setOsTypeForTesting(c.os);
    auto set = [](const char* n, const char* v) { v ? setenv(n, v, 1) : unsetenv(n); };
    set("HOME", c.home);
    set("USERPROFILE", c.userprofile);
    set("TWYNED", c.twyned);
    EXPECT_EQ(Util::fileInHomeDir("f.log"), c.result) << c.result;
  }
  // Without HOME (a server started so), the current directory is the home directory.
  Util::setOsTypeForTesting(Util::OsType::Unix);
  unsetenv("HOME");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // In the root directory the path already ends in a slash, so a second one must not be expected.
  EXPECT_EQ(Util::fileInHomeDir("f"), std::string(cwd) + (std::string(cwd) == "/" ? "f" : "/f"));
}

// --- Times ----------------------------------------------------------------------------------

TEST_F(UtilTest, Times) {
  // The test programs run with TZ=UTC.
  EXPECT_EQ(Util::time2string(0.0), "1970-01-01 at  0:00:00");
  // The fraction is dropped, so .5 still prints second 20. Hours are padded with a blank, as the
  // midnight row above shows.
  EXPECT_EQ(Util::time2string(1700000000.5), "2023-11-14 at 22:13:20");
  // Values that cannot be turned into a date give a fixed text here, whereas localtime throws for
  // the same 1e300.
  EXPECT_EQ(Util::time2string(1e300), "(invalid date)");
  EXPECT_EQ(Util::time2string(std::nan("")), "(invalid date)");
  // Months count from 0, years from 1900 and weekdays from Sunday as 0, so 10, 123 and 2 stand for
  // a Tuesday in November 2023.
  Util::Tm t = Util::localtime(1700000000.0);
  EXPECT_EQ(t.mon, 10);
  EXPECT_EQ(t.year, 123);
  EXPECT_EQ(t.wday, 2);
  // rfind with position 0 matches only at the start, so this is a prefix check; the rest of the
  // message comes from the system.
  EXPECT_EQ(
      messageOf<Util::Transient>([] { Util::localtime(1e300); }).rfind("Error in localtime:\n", 0),
      0u);
  double now = Util::time();
  // Holds only if the machine's clock is later than November 2023.
  EXPECT_GT(now, 1.7e9);
  EXPECT_EQ(Util::monthName(0), "Jan");
  EXPECT_EQ(Util::monthName(11), "Dec");
}

// --- Strings --------------------------------------------------------------------------------

TEST(UtilStrings, NocaseCompare) {
  // Letters above 127 fold as in Latin-1, by adding 32: 200 equals 232 and 222 equals 254. Bytes
  // compare as unsigned values, and a text that is a prefix of the other sorts first.
  struct Case {
    std::string a, b;
    int r;
  } cases[] = {
      {"A", "a", 0},
      {"abc", "abcd", -1},
      {"abcd", "ABC", 1},
      {"", "", 0},
      {"", "x", -1},
      {std::string(1, char(200)), std::string(1, char(232)), 0},
      {std::string(1, char(215)), std::string(1, char(247)), -1},  // multiplication sign stays
      {std::string(1, char(222)), std::string(1, char(254)), 0},
      {"[", "a", -1},  // '[' stays 91, below 'a'
      {"Z", "[", 1},   // 'Z' lowers to 122
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Util::nocaseCompare(c.a, c.b), c.r) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, as sorting needs.
    EXPECT_EQ(Util::nocaseCompare(c.b, c.a), -c.r) << c.b << " vs " << c.a;
    EXPECT_EQ(Util::nocaseEqual(c.a, c.b), c.r == 0);
  }
}

TEST(UtilStrings, TruncatePadTrim) {
  // Fifteen characters are cut to nine plus three dots, which makes exactly 12. Shorter text is
  // padded to the width, and text of exactly that length stays as it is.
  EXPECT_EQ(Util::truncateString("abcdefghijklmno", 12), "abcdefghi...");
  EXPECT_EQ(Util::truncateString("abc", 12), "abc         ");
  EXPECT_EQ(Util::truncateString("abcdefghijkl", 12), "abcdefghijkl");
  EXPECT_EQ(Util::padTo(5, "ab"), "ab   ");
  // Padding does not cut: text longer than the width comes back whole.
  EXPECT_EQ(Util::padTo(2, "abcd"), "abcd");
  EXPECT_EQ(Util::trimWhitespace(" \t\r\n a b \n"), "a b");
  EXPECT_EQ(Util::trimWhitespace(" \t "), "");
}

TEST(UtilStrings, FindAndReplace) {
  // The first match counts: "lo" also occurs at 6, but 3 is returned. An empty pattern matches at
  // 0.
  EXPECT_EQ(Util::findSubstring("lo", "hello lo"), std::optional<size_t>(3));
  EXPECT_EQ(Util::findSubstring("x", "hello"), std::nullopt);
  EXPECT_EQ(Util::findSubstring("", "hello"), std::optional<size_t>(0));
  // Matches are taken from the left without overlap: the first two letters become "b" and the
  // third is left over.
  EXPECT_EQ(Util::replaceSubstring("aaa", "aa", "b"), "ba");
  EXPECT_EQ(Util::replaceSubstring("a.b.c", ".", ".."), "a..b..c");  // not rescanned
  EXPECT_EQ(Util::replaceSubstring("abc", "x", "y"), "abc");
  // The pairs are applied in turn, each to the result of the one before. "<" becomes "&lt;", whose
  // "&" then becomes "&amp;", so the order of the pairs matters.
  EXPECT_EQ(Util::replaceSubstrings("a<b>", {{"<", "&lt;"}, {"&", "&amp;"}}), "a&amp;lt;b>");
  EXPECT_TRUE(Util::startsWith("abc", "ab"));
  EXPECT_FALSE(Util::startsWith("a", "ab"));
  EXPECT_TRUE(Util::endsWith("abc", "bc"));
  EXPECT_FALSE(Util::endsWith("c", "bc"));
  EXPECT_TRUE(Util::endsWith("abc", ""));
}

TEST(UtilStrings, Split) {
  using V = std::vector<std::string>;
  // Splitting by a character treats a run of separators as one and yields no empty words, even at
  // the ends.
  EXPECT_EQ(Util::splitIntoWords("  a   b ", ' '), (V{"a", "b"}));
  EXPECT_EQ(Util::splitIntoWords("", ' '), V{});
  EXPECT_EQ(Util::splitIntoWords("   ", ' '), V{});
  EXPECT_EQ(Util::splitIntoWords("a,b", ','), (V{"a", "b"}));
  // Splitting by a string keeps empty pieces, so empty input gives one empty word, where splitting
  // by a character gives none.
  EXPECT_EQ(Util::splitIntoWordsByString("", ", "), V{""});
  EXPECT_EQ(Util::splitIntoWordsByString("abc", ", "), V{"abc"});
  EXPECT_EQ(Util::splitIntoWordsByString("a, , b, ", ", "), (V{"a", "", "b", ""}));
  EXPECT_EQ(Util::splitIntoWordsByString("a::::b", "::"), (V{"a", "", "b"}));
}

TEST(UtilStrings, ConcatMapSetsAndOptions) {
  std::vector<int> xs{1, 2, 3};
  EXPECT_EQ(Util::concatMap(
                ", ", [](int x) { return std::to_string(x); }, xs),
            "1, 2, 3");
  EXPECT_EQ(Util::concatMap(
                ", ", [](int x) { return std::to_string(x); }, std::vector<int>{}),
            "");
  // The duplicate "b" is stored once. The byte 200 must sort after the letters; compared as a
  // signed char it would come first.
  Util::StringSet s = Util::stringSetFromList({"b", "a", "b", "\xc8", "Z"});
  EXPECT_EQ(std::vector<std::string>(s.begin(), s.end()),
            (std::vector<std::string>{"Z", "a", "b", "\xc8"}));  // byte order, 200 last
  Util::StringMap<int> m{{"b", 2}, {"a", 1}};
  EXPECT_EQ(m.begin()->first, "a");
  // The map accepts a string_view as the key, so a lookup needs no temporary std::string.
  EXPECT_EQ(m.find(std::string_view("b"))->second, 2);

  EXPECT_EQ(Util::extractValueFromOption(std::optional<int>(4)), 4);
  EXPECT_EQ(messageOf<Util::Fatal>([] { Util::extractValueFromOption(std::optional<int>()); }),
            "extractValueFromOption failed");
  auto pr = [](int x) { return std::to_string(x); };
  EXPECT_EQ(Util::optionToString(pr, std::optional<int>(5)), "5");
  EXPECT_EQ(Util::optionToString(pr, std::optional<int>()), "N.A.");
}

// Percentages are cut, not rounded, so 42.7 gives 42 and two thirds give 66. The text form is
// limited to 0 through 100, shows NaN as 0 and pads the number to three places.
TEST(UtilStrings, Percentages) {
  struct Case {
    double p;
    const char* s;
  } cases[] = {{150.0, "100%"}, {-3.0, "  0%"}, {42.7, " 42%"},
               {0.0, "  0%"},   {9.99, "  9%"}, {std::nan(""), "  0%"}};
  for (auto c : cases) EXPECT_EQ(Util::percent2string(c.p), c.s) << c.p;
  EXPECT_EQ(Util::percentage(1, 3), 33);
  EXPECT_EQ(Util::percentage(2, 3), 66);
  // A total of zero gives 0 instead of dividing by it.
  EXPECT_EQ(Util::percentage(5, 0), 0);
  EXPECT_EQ(Util::percentage(0, 0), 0);
  // Cut toward zero, so the negative result mirrors the positive one.
  EXPECT_EQ(Util::percentage(-1, 3), -33);
  // A result beyond the 32-bit range is held at its maximum instead of wrapping around.
  EXPECT_EQ(Util::percentage(INT64_MAX, 1), INT32_MAX);
}

}  // namespace
