/*
 * Checks a path predicate named "ignore" end to end: which texts it accepts as patterns, which
 * paths they match and how its preference behaves. Patterns enter either through the registered
 * string setter, as user input would, or directly through the Pred functions; a query with a path
 * then shows whether the new list took effect. The preference registry is shared state, so the
 * fixture puts a scoped one in place before it creates the predicate. Some cases go round the
 * setter by loading a hand-made dump, which moves the refusal from the moment of input to the
 * moment of use.
 */
#include "replica/pred.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/failure.h"
#include "replica/case.h"
#include "twbase/env_fixture.h"
#include "twbase/trace.h"
#include "twbase/util.h"

namespace {

using Strings = std::vector<std::string>;

// A fresh registry with Case's preferences and one predicate "ignore".
class PredTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Case::init();
    pred_ = Pred::create("ignore", "full doc");
  }
  // Gives a value as the command line or a profile would, through the registered setter.
  void give(const std::string& name, const std::string& text) {
    // A missing name ends this helper but not the calling test, because ASSERT_NE just returns
    // from the enclosing function. std::get throws if the setter is not of the string kind.
    const Prefs::Entry* e = Prefs::registry().find(name);
    ASSERT_NE(e, nullptr);
    std::get<Twarg::String>(e->setter).f(text);
  }
  void give(const std::string& text) { give("ignore", text); }
  bool test(const char* path) { return Pred::test(pred_, std::string_view(path)); }

  // A member, so it is constructed before SetUp runs and the registrations made there land in it.
  Prefs::ScopedRegistry registry_;
  Pred::t pred_;
};

// Turns a refusal into its message so that it can be compared as text. Other exception types pass
// through and fail the test; the fixed text at the end marks input that was taken.
std::string illegal(const std::function<void()>& f) {
  try {
    f();
  } catch (const Prefs::IllegalValue& e) {
    return e.message();
  }
  return "(accepted)";
}

struct PatternCase {
  const char* pattern;
  Strings yes, no;
};

TEST_F(PredTest, PatternLanguage) {
  const PatternCase cases[] = {
      {"Name *.o", {"a.o", "d/a.o", "d/e/a.o"}, {"a.o/x", ".o", "d/.o", "a.c"}},
      {"Name .*", {".profile", "d/.profile"}, {"profile"}},
      {"Name d/*.c", {"d/x.c", "e/d/x.c"}, {"d/e/x.c", "d/.c"}},
      {"Path d/*", {"d/x", "d/"}, {"e/d/x", "d/.x", "d/x/y"}},
      {"Path {a,b}/c", {"a/c", "b/c"}, {"c/c", "{a,b}/c"}},
      {"Regex .*[.]tmp", {"x.tmp", "d/x.tmp"}, {"x.tmpl"}},
      {"Regex d", {"d"}, {"e/d", "d/e", ""}},
      {"Name   x  ", {"x", "d/x"}, {" x", "x "}},
      {"Name *.txt -> cmd", {"a.txt"}, {"a.txt -> cmd"}},
  };
  for (const auto& c : cases) {
    // This replaces the list, so a case is not affected by the patterns of the case before it.
    Pred::setPatterns(pred_, {c.pattern});
    for (const auto& s : c.yes) EXPECT_TRUE(Pred::test(pred_, s)) << c.pattern << " on " << s;
    for (const auto& s : c.no) EXPECT_FALSE(Pred::test(pred_, s)) << c.pattern << " on " << s;
  }
}

TEST_F(PredTest, MalformedPatternsAreRefusedWhereTheyAreGiven) {
  const std::string keywords =
      "\nA pattern must be introduced by one of the following keywords:\n    Name, Path, or Regex.";
  // Keywords are case-sensitive and must stand at the very start, so a leading space is refused.
  // Where there is one arrow, the message quotes just the text before it, trailing space included:
  // "Glob x -> y" is reported as "Glob x ".
  const std::pair<const char*, std::string> cases[] = {
      {"name x", "bad pattern: name x" + keywords},
      {" Name x", "bad pattern:  Name x" + keywords},
      {"Name", "bad pattern: Name" + keywords},
      {"Glob x -> y", "bad pattern: Glob x " + keywords},
      {"Name x -> a -> b",
       "Malformed pattern: \"Name x -> a -> b\"\nOnly one instance of -> allowed."},
      {"Regex (", "Malformed pattern \"Regex (\"."},
      {"Regex [[:alpha:]] -> z", "Malformed pattern \"Regex [[:alpha:]] \"."},
      {"Name {a", "Malformed pattern \"Name {a\"."},
      {"Path [x", "Malformed pattern \"Path [x\"."},
      {"Path /d",
       "Malformed pattern: \"Path /d\"\n'Path' patterns may not begin with a slash; "
       "only relative paths are allowed."},
  };
  // The setter and the three Pred functions must refuse with the same text. In the setPatterns
  // call a valid pattern comes first, so a list stored piece by piece would leave "Name ok" behind
  // and fail the check after the loop.
  for (const auto& [pat, msg] : cases) {
    EXPECT_EQ(illegal([&] { give(pat); }), msg) << pat;
    EXPECT_EQ(illegal([&] { Pred::addPattern(pred_, pat); }), msg) << pat;
    EXPECT_EQ(illegal([&] { Pred::setPatterns(pred_, {"Name ok", pat}); }), msg) << pat;
    EXPECT_EQ(illegal([&] { Pred::addBuiltinPatterns(pred_, {pat}); }), msg) << pat;
  }
  // Nothing was stored, and the predicate still works.
  EXPECT_EQ(Pred::patterns(pred_), Strings{});
  EXPECT_FALSE(test("x"));
  give("Name x");
  EXPECT_TRUE(test("x"));
}

TEST_F(PredTest, RecompilesOnEveryNewSetting) {
  EXPECT_FALSE(test(""));  // empty list: nothing matches, the root included
  EXPECT_FALSE(test("a"));
  EXPECT_TRUE(Pred::matchesNothing(pred_));
  give("Name a");
  EXPECT_TRUE(test("a"));
  EXPECT_FALSE(Pred::matchesNothing(pred_));
  give("Name b");
  // The setter adds at the front, so the list runs from newest to oldest.
  EXPECT_EQ(Pred::patterns(pred_), (Strings{"Name b", "Name a"}));
  EXPECT_TRUE(test("a"));
  EXPECT_TRUE(test("b"));
  Pred::setPatterns(pred_, {"Name c"});
  EXPECT_FALSE(test("a"));
  EXPECT_TRUE(test("c"));
  Pred::addPattern(pred_, "Path d/*");
  EXPECT_EQ(Pred::patterns(pred_), (Strings{"Path d/*", "Name c"}));
  EXPECT_TRUE(test("d/x"));
  Pred::addBuiltinPatterns(pred_, {"Name *.bak"});
  EXPECT_TRUE(test("z/q.bak"));
  // Empties the list that was set above, so "Name c" stops matching.
  Prefs::resetToDefaults();
  EXPECT_FALSE(test("c"));
  EXPECT_TRUE(test("q.bak"));  // built-ins are not a preference value
  EXPECT_FALSE(Pred::matchesNothing(pred_));
}

// Separates three outcomes: a text after the arrow, an arrow with nothing after it (the empty
// string), and no arrow at all, where test accepts the path but assoc throws NotFound.
TEST_F(PredTest, Associations) {
  give("Name *.txt -> a");
  give("Name b.txt -> b");
  give("Name *.c");
  give("Name *.h ->");
  EXPECT_EQ(Pred::assoc(pred_, std::string_view("b.txt")), "b");  // newest setting first
  EXPECT_EQ(Pred::assoc(pred_, std::string_view("c.txt")), "a");
  EXPECT_EQ(Pred::assoc(pred_, Path::fromString("d/c.txt")), "a");
  EXPECT_EQ(Pred::assoc(pred_, std::string_view("x.h")), "");
  EXPECT_TRUE(test("x.c"));
  EXPECT_THROW(Pred::assoc(pred_, std::string_view("x.c")), Platform::NotFound);
  // Newest first; "Name *.c" adds no entry because it has no arrow.
  EXPECT_EQ(Pred::associatedStrings(pred_), (Strings{"", "b", "a"}));
}

TEST_F(PredTest, CaseModeAppliesToTestAndAssocAlike) {
  give("Name *.TXT -> x");
  EXPECT_FALSE(test("a.txt"));
  // Changed after the pattern was given, so the predicate must notice a new case mode without a
  // new setting.
  Case::someHostIsInsensitivePref.set(true);
  EXPECT_TRUE(test("a.txt"));
  EXPECT_TRUE(test("D/A.tXt"));
  // Where test accepts a path, assoc finds its text.
  EXPECT_EQ(Pred::assoc(pred_, std::string_view("a.txt")), "x");
  Case::someHostIsInsensitivePref.set(false);
  EXPECT_FALSE(test("a.txt"));
  EXPECT_THROW(Pred::assoc(pred_, std::string_view("a.txt")), Platform::NotFound);
}

TEST_F(PredTest, PreferenceRegistration) {
  const Prefs::Entry* e = Prefs::registry().find("ignore");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->shortDoc, "add a pattern to the ignore list");
  EXPECT_EQ(e->fullDoc, "full doc");
  EXPECT_THROW(Pred::create("ignore", ""), Util::Fatal);
  Pred::alias(pred_, "ign");
  give("ign", "Name q");
  EXPECT_TRUE(test("q"));
  EXPECT_EQ(Pred::name(pred_), "ignore");
  // A dump carries the list to another registry, where it is used as is.
  Prefs::Dump d = Prefs::dump();
  // The dump is taken before this registry takes over. The predicate must be created here before
  // the load, so that the dumped name has an entry to fill.
  Prefs::ScopedRegistry other;
  Case::init();
  Pred::t there = Pred::create("ignore", "");
  Prefs::load(d);
  EXPECT_TRUE(Pred::test(there, std::string_view("q")));
}

// A list that reached the cell without the parser (a peer's preferences) is still checked when
// it is compiled: a clear fatal error, not a crash or a silent mismatch.
TEST_F(PredTest, UncheckedListFailsClearly) {
  Prefs::Cell<std::vector<std::string>> peer{{"Name ok", "Regex ("}, {"ignore"}, 0};
  Prefs::load({{"ignore", Prefs::detail::dumpCell(peer)}});
  try {
    // "Name ok" alone would match this path, yet one bad pattern makes the whole list fail.
    test("ok");
    ADD_FAILURE() << "no error";
  } catch (const Util::Fatal& e) {
    EXPECT_EQ(e.message(), "Malformed pattern \"Regex (\".");
  }
}

TEST_F(PredTest, OverlongOrOverdeepPatternsAreRefusedNamingThePreference) {
  std::string braces;
  // Fourteen two-way braces stand for 2^14 = 16384 alternatives in a pattern of just 75
  // characters, so a limit on the length of the text alone would not stop it.
  for (int i = 0; i < 14; ++i) braces += "{a,b}";
  const std::string cases[] = {
      "Name " + std::string(200000, 'a') + "*",
      "Regex " + std::string(50000, '(') + std::string(50000, ')'),
      "Path " + braces,
  };
  const std::string refusal = "A pattern of the ignore preference is too long or too deeply nested";
  for (const auto& c : cases) {
    EXPECT_EQ(illegal([&] { give(c); }).substr(0, refusal.size()), refusal) << c.substr(0, 20);
    // Values that bypassed the check (a peer's) fail clearly where they are used.
    Prefs::Cell<std::vector<std::string>> peer{{c}, {"ignore"}, 0};
    Prefs::load({{"ignore", Prefs::detail::dumpCell(peer)}});
    EXPECT_THROW(Pred::checkAll(), Util::Fatal);
    try {
      test("x");
      ADD_FAILURE() << "no error";
    } catch (const Util::Fatal& e) {
      EXPECT_EQ(e.message().substr(0, refusal.size()), refusal);
    }
  }
}

TEST_F(PredTest, DebugLine) {
  std::filesystem::path home = std::filesystem::temp_directory_path() / "pred_test_home";
  std::filesystem::create_directories(home);
  TestFs::ScopedEnv env;
  // HOME is redirected before Util::init and Trace::init, so what they derive from it lies in the
  // directory made above.
  env.set("HOME", home.string());
  Util::init();
  Util::DebugPrinter oldPrinter = Util::setDebugPrinter(nullptr);
  Trace::init();
  std::string err;
  // The sink holds a reference to the local string, so the old sink must be put back before this
  // function returns.
  auto oldErr = Util::err().setSink([&](std::string_view b) { err.append(b); });
  give("Name a");
  test("b");  // category off: nothing
  Trace::enable("pred", true);
  test("a");
  test("b");
  Trace::enable("pred", false);
  Util::err().setSink(oldErr);
  Util::setDebugPrinter(oldPrinter);
  env.restore();
  std::filesystem::remove_all(home);
  EXPECT_NE(err.find("ignore 'a' = true\n"), std::string::npos) << err;
  EXPECT_NE(err.find("ignore 'b' = false\n"), std::string::npos) << err;
  // First and last occurrence coincide, so the line was printed once: the query made while the
  // category was off left no trace.
  EXPECT_EQ(err.find("ignore 'b' = false\n"), err.rfind("ignore 'b' = false\n")) << err;
}

// Parsing needs no registry, hence no fixture. A missing arrow gives nullopt and a bare arrow
// gives an empty string; tabs and line ends around the associated text are trimmed.
TEST(PredParse, ParsedPattern) {
  Pred::Parsed p = Pred::parsePattern("Name *.txt -> cmd ");
  EXPECT_EQ(p.assoc, std::optional<std::string>("cmd"));
  EXPECT_TRUE(Rx::matchString(p.rx, "d/a.txt"));
  EXPECT_EQ(Pred::parsePattern("Name x").assoc, std::nullopt);
  EXPECT_EQ(Pred::parsePattern("Name x ->").assoc, std::optional<std::string>(""));
  EXPECT_EQ(Pred::parsePattern("Regex a\t->\tb\r\n").assoc, std::optional<std::string>("b"));
}

}  // namespace
