/*
 * Checks command-line handling from single numbers up to process exit. Number parsing is tested
 * directly; Twarg::parse is then run over a table whose callbacks record what they receive, and a
 * preference registry is parsed, scanned and asked for its usage text. Arguments are shared global
 * state set through setArgs, and Twarg::current marks where Twarg::parse starts and how far it
 * got. In most error tests the Captured fixture turns an exit into a returned code and collects
 * both output channels; the last test forks so that a child can really exit.
 */
#include "twbase/twarg.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "twbase/prefs.h"
#include "twbase/prefs_testing.h"

namespace {

using PrefsTesting::Captured;
using PrefsTesting::setArgs;

// The accepted form is an optional minus, an optional radix prefix in either case, then digits.
// Underscores may follow a digit, even at the end, but may not come first or directly after the
// prefix: "1_000_" is 1000 and "0x_1" is refused. INT64_MIN needs care, since its magnitude is one
// more than INT64_MAX.
TEST(TwargParseInt, Forms) {
  struct Case {
    const char* in;
    std::optional<std::int64_t> out;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"-42", -42},
      {"0x1F", 31},
      {"0X1f", 31},
      {"-0x10", -16},
      {"0o17", 15},
      {"0O17", 15},
      {"0b101", 5},
      {"0B101", 5},
      {"1_000_", 1000},
      {"0x1_F", 31},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0x7fffffffffffffff", INT64_MAX},
      // Never wrapped into range.
      {"9223372036854775808", std::nullopt},
      {"0xffffffffffffffff", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"_1", std::nullopt},
      {"0x", std::nullopt},
      {"0x_1", std::nullopt},
      {"0o8", std::nullopt},
      {"0b2", std::nullopt},
      {"12a", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"+1", std::nullopt},
      {"--1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(Twarg::parseInt(c.in), c.out) << c.in;
}

// The whole text must be a number, so leading blanks and trailing letters are refused. An overflow
// such as "1e999" gives no value rather than infinity.
TEST(TwargParseFloat, Forms) {
  EXPECT_EQ(Twarg::parseFloat("1.5"), 1.5);
  EXPECT_EQ(Twarg::parseFloat("-2e3"), -2000.0);
  EXPECT_EQ(Twarg::parseFloat(""), std::nullopt);
  EXPECT_EQ(Twarg::parseFloat(" 1"), std::nullopt);
  EXPECT_EQ(Twarg::parseFloat("1.5x"), std::nullopt);
  EXPECT_EQ(Twarg::parseFloat("1e999"), std::nullopt);
}

// A table with one option of every kind, recording what the functions receive.
class TwargTest : public ::testing::Test {
 protected:
  // The callbacks capture this and write to log or flag, so the table is usable only while this
  // fixture lives. The "-i" entry accepts -100 to 100, a narrow range that lets a value be a valid
  // integer and still be refused.
  TwargTest() {
    table = {
        {"-u", Twarg::Unit{[this] { log.push_back("unit"); }}, "unit option"},
        {"-t", Twarg::SetTrue{&flag}, "*hidden"},
        {"-f", Twarg::SetFalse{&flag}, ""},
        {"-b", Twarg::Bool{[this](bool b) { log.push_back(b ? "b:true" : "b:false"); }}, "bool"},
        {"-s", Twarg::String{[this](const std::string& s) { log.push_back("s:" + s); }}, "str"},
        {"-i",
         Twarg::Int{[this](std::int64_t n) { log.push_back("i:" + std::to_string(n)); }, -100, 100},
         "int"},
        {"-x", Twarg::Float{[this](double d) { log.push_back("x:" + std::to_string(d)); }},
         "float"},
        {"-r", Twarg::Rest{[this](const std::string& s) { log.push_back("r:" + s); }}, "rest"},
    };
  }

  // Parses `args` (after "prog"); returns the exit code, if the parser exited.
  std::optional<int> run(std::vector<std::string> args) {
    setArgs(std::move(args));
    // Parsing starts after current and leaves it at the argument count, so it has to be reset
    // before each run; otherwise a second run in the same test would not start at the first
    // argument.
    Twarg::current = 0;
    return cap.exitCode([&] {
      Twarg::parse(
          table, [this](const std::string& a) { log.push_back("anon:" + a); }, "Usage: prog");
    });
  }

  // In the reverse of the table's order; hidden and empty usage texts left out.
  static constexpr const char* usageList =
      "Usage: prog\n"
      "  -r rest\n"
      "  -x float\n"
      "  -i int\n"
      "  -s str\n"
      "  -b bool\n"
      "  -u unit option\n";

  Captured cap;
  Twarg::Table table;
  std::vector<std::string> log;
  bool flag = false;
};

TEST_F(TwargTest, BoolOption) {
  // A boolean value must be attached with "=". Two adjacent "=" count as one, and "-b=" with
  // nothing after it means true, just like "-b" alone.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> log;
  } cases[] = {
      // Given alone it never consumes the next argument.
      {{"-b", "false"}, {"b:true", "anon:false"}},
      {{"-b=false"}, {"b:false"}},
      {{"-b=true"}, {"b:true"}},
      {{"-b==false"}, {"b:false"}},
      {{"-b="}, {"b:true"}},
  };
  for (const Case& c : cases) {
    log.clear();
    EXPECT_EQ(run(c.args), std::nullopt) << c.args[0];
    EXPECT_EQ(log, c.log) << c.args[0];
  }
  // A value that is neither true nor false ends with exit code 2, the complaint on standard error
  // and the usage list on standard output.
  EXPECT_EQ(run({"-b=yes"}), 2);
  EXPECT_EQ(cap.err, "prog: wrong argument `yes'; option `-b' expects a boolean.\n");
  EXPECT_EQ(cap.out, usageList);
}

TEST_F(TwargTest, StringOptionValues) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> log;
  } cases[] = {
      {{"-s", "v"}, {"s:v"}},
      {{"-s=v"}, {"s:v"}},
      {{"-s==v"}, {"s:v"}},
      // "=" and nothing else: the value is the next argument, even one beginning with "-".
      {{"-s=", "-i"}, {"s:-i"}},
      {{"-s", ""}, {"s:"}},
      {{"-s", "a", "b"}, {"s:a", "anon:b"}},
  };
  for (const Case& c : cases) {
    log.clear();
    EXPECT_EQ(run(c.args), std::nullopt) << c.args[0];
    EXPECT_EQ(log, c.log) << c.args[0];
  }
}

TEST_F(TwargTest, IntAndFloatOptions) {
  EXPECT_EQ(run({"-i", "0x10", "-i=-0b11", "-i", "1_0", "-x=2.5"}), std::nullopt);
  // Values arrive already converted: 0x10 is 16, -0b11 is -3 and 1_0 is 10. std::to_string prints
  // a double with six decimals, hence 2.500000.
  EXPECT_EQ(log, (std::vector<std::string>{"i:16", "i:-3", "i:10", "x:2.500000"}));
  // -i=-5 carries its value after "="; "-i" "-5" takes the next argument.
  log.clear();
  EXPECT_EQ(run({"-i", "-5"}), std::nullopt);
  EXPECT_EQ(log, (std::vector<std::string>{"i:-5"}));
}

TEST_F(TwargTest, Errors) {
  // 4294967396 is 2^32 + 100, so cutting it to 32 bits would give 100, which lies inside the
  // range; it must be refused before any narrowing. "-s=a=b" is garbled because its "=" signs are
  // apart, unlike "-s==v". "-help" is not in the table and prints the usage list without an error
  // line.
  struct Case {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"-i=12a"}, "prog: wrong argument `12a'; option `-i' expects an integer.\n"},
      // Outside the option's range: refused, not wrapped.
      {{"-i", "101"}, "prog: wrong argument `101'; option `-i' expects an integer.\n"},
      {{"-i", "4294967396"},
       "prog: wrong argument `4294967396'; option `-i' expects an integer.\n"},
      {{"-x", "one"}, "prog: wrong argument `one'; option `-x' expects a float.\n"},
      {{"-s"}, "prog: option `-s' needs an argument.\n"},
      {{"-s="}, "prog: option `-s' needs an argument.\n"},
      {{"-s=a=b"}, "prog: Garbled argument -s.\n"},
      {{"-b=a=b"}, "prog: Garbled argument -b.\n"},
      {{"--s", "v"}, "prog: unknown option `--s'.\n"},
      {{"-"}, "prog: unknown option `-'.\n"},
      {{"-S"}, "prog: unknown option `-S'.\n"},
      {{"-=x"}, "prog: unknown option `-'.\n"},
      {{"-help"}, ""},
  };
  for (const Case& c : cases) {
    // Each case compares the complete text of both channels, so it has to start from empty ones.
    cap.clear();
    EXPECT_EQ(run(c.args), 2) << c.args[0];
    EXPECT_EQ(cap.err, c.err) << c.args[0];
    EXPECT_EQ(cap.out, usageList) << c.args[0];
  }
}

TEST_F(TwargTest, FlagsUnitAndRest) {
  EXPECT_EQ(run({"-t"}), std::nullopt);
  EXPECT_TRUE(flag);
  EXPECT_EQ(run({"-f"}), std::nullopt);
  EXPECT_FALSE(flag);
  log.clear();
  // Once "-r" is seen, everything after it goes to its callback as plain text, including "-s" and
  // the empty string.
  EXPECT_EQ(run({"-u", "a", "-r", "-s", "x", ""}), std::nullopt);
  EXPECT_EQ(log, (std::vector<std::string>{"unit", "anon:a", "r:-s", "r:x", "r:"}));
  // The count includes the program name: one plus the six arguments given.
  EXPECT_EQ(Twarg::current, 7u);
}

TEST_F(TwargTest, AnonymousArgumentsAndBad) {
  // An empty argument does not begin with "-".
  EXPECT_EQ(run({"", "a"}), std::nullopt);
  EXPECT_EQ(log, (std::vector<std::string>{"anon:", "anon:a"}));
  EXPECT_EQ(Twarg::current, 3u);

  // A callback reports a bad value by throwing Twarg::Bad; the parser adds the program name in
  // front and a full stop behind, then exits with 2.
  table.push_back(
      {"-bad", Twarg::String{[](const std::string& s) { throw Twarg::Bad("no " + s); }}, ""});
  EXPECT_EQ(run({"-bad", "v"}), 2);
  EXPECT_EQ(cap.err, "prog: no v.\n");
}

TEST_F(TwargTest, OtherFailuresPassThrough) {
  table.push_back({"-fatal", Twarg::Unit{[] { throw Util::Fatal("stop"); }}, ""});
  // The parser is called directly, because here the exception itself must reach the check. Unlike
  // Bad, a Fatal is not turned into a usage error, and nothing is printed.
  setArgs({"-fatal"});
  Twarg::current = 0;
  EXPECT_THROW(Twarg::parse(
                   table, [](const std::string&) {}, "u"),
               Util::Fatal);
  EXPECT_EQ(cap.err, "");
}

TEST_F(TwargTest, StartsAfterCurrent) {
  // The program name in messages is the argument at the start index.
  setArgs({"-s", "x", "-nope"});
  // With "prog" at index 0, index 2 is "x". Parsing therefore begins at "-nope", the "-s" before
  // it is not looked at, and "x" serves as the program name.
  Twarg::current = 2;
  auto code = cap.exitCode([&] {
    Twarg::parse(
        table, [](const std::string&) {}, "Usage: prog");
  });
  EXPECT_EQ(code, 2);
  EXPECT_EQ(cap.err, "x: unknown option `-nope'.\n");
}

// ---------------------------------------------------------------------------------------------
// The registry's command line

class PrefsCmdLine : public ::testing::Test {
 protected:
  // The anonymous arguments end up in the list preference named "rest". Its text and that of the
  // Windows flag begin with '*', which keeps both out of the usage list.
  PrefsCmdLine() {
    batch = r.createBool("batch", false, "batch mode: ask no questions at all", "full");
    maxthreads = r.createInt("maxthreads", 0, "maximum number of simultaneous file transfers", "");
    logfile = r.createString("logfile", "twyned.log", "log file name", "");
    hidden = r.createBool("someHostIsRunningWindows", false, "*internal", "");
    rest = r.createStringList("rest", "*roots", "");
  }

  // Twarg::current is not reset here, unlike in TwargTest::run: parseCmdLine goes back to the
  // first argument by itself, so a test may parse several times.
  std::optional<int> parse(std::vector<std::string> args) {
    setArgs(std::move(args));
    return cap.exitCode([&] { r.parseCmdLine("Usage: twyned"); });
  }

  Captured cap;
  Prefs::Registry r;
  Prefs::Pref<bool> batch, hidden;
  Prefs::Pref<int> maxthreads;
  Prefs::Pref<std::string> logfile;
  Prefs::Pref<std::vector<std::string>> rest;
};

TEST_F(PrefsCmdLine, UsageListLayout) {
  r.createString("averyveryverylongname", "", "long", "");  // 21 + 3 >= 16: two blanks
  r.createString("abcdefghijklm", "", "thirteen", "");      // 13 + 3 = 16: two blanks
  r.createString("abcdefghijkl", "", "twelve", "");         // 12 + 3 = 15: three blanks
  r.createInt("empty", 1, "", "");
  r.alias(maxthreads, "threads");
  r.printUsage("Usage: twyned [options]");
  // Flushed so that everything printUsage wrote has reached cap before the comparison.
  Util::out().flush();
  auto blanks = [](size_t n) { return std::string(n, ' '); };
  // Names come out alphabetically, whatever the order of creation, and the alias gets no line.
  // Short names put their text at column 22: for "logfile" that is 3 for the leading "  -", 7 for
  // the name, 4 for " xxx" and 8 blanks. An option with an empty description still gets its line,
  // ending in blanks.
  EXPECT_EQ(cap.out,
            "Usage: twyned [options]\n"
            "  -abcdefghijkl xxx" +
                blanks(3) +
                "twelve\n"
                "  -abcdefghijklm xxx" +
                blanks(2) +
                "thirteen\n"
                "  -averyveryverylongname xxx" +
                blanks(2) +
                "long\n"
                "  -batch " +
                blanks(3 + 10) +
                "batch mode: ask no questions at all\n"
                "  -empty n" +
                blanks(2 + 10) +
                "\n"
                "  -logfile xxx" +
                blanks(8) +
                "log file name\n"
                "  -maxthreads n" +
                blanks(2 + 5) + "maximum number of simultaneous file transfers\n");
}

TEST_F(PrefsCmdLine, ParseSetsPreferences) {
  r.alias(logfile, "log");
  // An alias writes to the same preference as the full name, and the last value wins: "-log f.log"
  // is replaced by "-logfile=g".
  EXPECT_EQ(parse({"-batch", "a", "-maxthreads=0x20", "-log", "f.log", "b", "-logfile=g"}),
            std::nullopt);
  EXPECT_TRUE(batch.read());
  EXPECT_EQ(maxthreads.read(), 32);
  EXPECT_EQ(logfile.read(), "g");
  // Anonymous arguments are stored newest first, so "a" then "b" reads back as b, a.
  EXPECT_EQ(rest.read(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(parse({"-batch=false"}), std::nullopt);
  EXPECT_FALSE(batch.read());
}

TEST_F(PrefsCmdLine, ParseErrorsExit) {
  // Both numbers lie one step outside the 32-bit range although they fit in 64 bits. The
  // preference holds an int, so they are refused like any malformed integer.
  struct Case {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"-maxthreads", "2147483648"},
       "prog: wrong argument `2147483648'; option `-maxthreads' expects an integer.\n"},
      {{"-maxthreads", "-2147483649"},
       "prog: wrong argument `-2147483649'; option `-maxthreads' expects an integer.\n"},
      {{"-Batch"}, "prog: unknown option `-Batch'.\n"},
      {{"--batch"}, "prog: unknown option `--batch'.\n"},
  };
  for (const Case& c : cases) {
    cap.clear();
    EXPECT_EQ(parse(c.args), 2) << c.args[0];
    EXPECT_EQ(cap.err, c.err);
    EXPECT_TRUE(cap.out.starts_with("Usage: twyned\n  -batch ")) << cap.out;
  }
  // A refused value leaves the preference at its default.
  EXPECT_EQ(maxthreads.read(), 0);
  // The extreme values of the cell do fit.
  EXPECT_EQ(parse({"-maxthreads", "-2147483648"}), std::nullopt);
  EXPECT_EQ(maxthreads.read(), INT32_MIN);
}

TEST_F(PrefsCmdLine, AnonymousWithoutRest) {
  // This registry has no "rest" preference, so there is nowhere to put "root". The error line
  // carries no program name, but the exit code is still 2 and the usage list still follows.
  Prefs::Registry bare;
  bare.createBool("batch", false, "batch mode", "");
  setArgs({"-batch", "root"});
  EXPECT_EQ(cap.exitCode([&] { bare.parseCmdLine("Usage: x"); }), 2);
  EXPECT_EQ(cap.err, "Anonymous arguments not allowed\n");
  EXPECT_EQ(cap.out, "Usage: x\n  -batch " + std::string(3 + 10, ' ') + "batch mode\n");
}

TEST_F(PrefsCmdLine, IllegalValueBecomesFatal) {
  // The setter receives the old value and the argument text and returns the new value; the last
  // function turns a value back into strings. Throwing IllegalValue from the setter is how a
  // preference rejects its text.
  r.create<std::string>(
      "pattern", "", "a pattern", "",
      [](const std::string&, const std::string& t) -> std::string {
        throw Prefs::IllegalValue("bad pattern " + t);
      },
      [](const std::string& v) { return std::vector<std::string>{v}; });
  setArgs({"-pattern", "x"});
  try {
    r.parseCmdLine("Usage: twyned");
    FAIL() << "no failure";
  } catch (const Util::Fatal& e) {
    // The failure reaches the caller as a Fatal that joins the usage line and the setter's
    // message, and the process does not exit.
    EXPECT_EQ(e.message(), "Usage: twyned \nbad pattern x\n");
  }
  // Other failures of a setter pass through unchanged.
  r.create<std::string>(
      "path", "", "a path", "",
      [](const std::string&, const std::string&) -> std::string {
        throw Util::Transient("no path");
      },
      [](const std::string& v) { return std::vector<std::string>{v}; });
  setArgs({"-path", "x"});
  EXPECT_THROW(r.parseCmdLine("Usage: twyned"), Util::Transient);
}

TEST_F(PrefsCmdLine, ScanRecordsWithoutSetting) {
  r.alias(maxthreads, "threads");
  setArgs({"-batch", "a", "-maxthreads", "0x10", "-threads=-3", "-logfile", "x", "-batch=false",
           "b", "-logfile=y"});
  auto seen = r.scanCmdLine("Usage: twyned");
  // Values are kept as text under the name used on the command line, so "threads" and "maxthreads"
  // stay separate, newest first. They are normalised on the way: 0x10 becomes "16" and a bare
  // "-batch" becomes "true".
  EXPECT_EQ(seen, (Util::StringMap<std::vector<std::string>>{
                      {"batch", {"false", "true"}},
                      {"maxthreads", {"16"}},
                      {"threads", {"-3"}},
                      {"logfile", {"y", "x"}},
                      {"rest", {"b", "a"}},
                  }));
  EXPECT_FALSE(batch.read());
  EXPECT_EQ(maxthreads.read(), 0);
  EXPECT_TRUE(rest.read().empty());
  // A scan followed by a parse walks the same arguments again.
  EXPECT_EQ(cap.exitCode([&] { r.parseCmdLine("Usage: twyned"); }), std::nullopt);
  // The alias came later on the command line, so its -3 replaces the 16 given to the full name.
  EXPECT_EQ(maxthreads.read(), -3);
  EXPECT_EQ(rest.read(), (std::vector<std::string>{"b", "a"}));
}

// In a child: functions given to beforeExit run newest first, before what std::atexit holds,
// and only when the process really ends (a replacement exit function that throws skips them).
TEST(TwargExit, BeforeExitRunsFirstAndOnlyWhenTheProcessEnds) {
  // The child reports the order of events as single letters through this pipe, since its memory is
  // not visible to the parent.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Static, because the handler given to std::atexit must be a plain function without captures
    // and still needs the descriptor.
    static int fd = out[1];
    auto say = [](const char* s) {
      // A failed write ends the child at once with status 100, without running exit handlers, so
      // it cannot be mistaken for the expected 5.
      if (::write(fd, s, 1) != 1) ::_exit(100);
    };
    std::atexit([] {
      if (::write(fd, "c", 1) != 1) ::_exit(100);
    });
    Twarg::beforeExit([say] { say("b"); });
    Twarg::beforeExit([say] { say("a"); });
    struct Thrown {};
    // The throwing replacement stands for an exit that does not happen. The dash written in the
    // catch block must precede the letters, which shows that the registered functions did not run
    // on this attempt.
    Twarg::ExitFunction old = Twarg::setExitFunction([](int) { throw Thrown{}; });
    try {
      Twarg::exit(9);
    } catch (const Thrown&) {
      say("-");
    }
    Twarg::setExitFunction(old);
    // The real exit function is back, so this call ends the child and keeps it from going on into
    // the parent's half of the test.
    Twarg::exit(5);
  }
  ::close(out[1]);
  // The parent has just closed its own write end. While that stayed open, the read loop would not
  // see the end of the pipe and would wait forever after the child had gone.
  std::string got;
  char c;
  while (::read(out[0], &c, 1) == 1) got += c;
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 5);
  // "a" was registered after "b" and runs before it; "c", held by std::atexit, comes last even
  // though it was registered first.
  EXPECT_EQ(got, "-abc");
}

}  // namespace
