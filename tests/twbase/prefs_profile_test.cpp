/*
 * Checks how a preference registry finds, reads, applies and extends profile files. Each test
 * writes profiles into a scratch directory that the fixture installs as the program directory,
 * then works on the fixture's own registry. Reading turns a profile and its includes into a flat
 * list of settings tagged with file and line, and applying passes those to the preferences'
 * setters. The two steps are tested apart and then together through loadProfile. Warnings are
 * collected in a vector, and the earlier printers are put back when the fixture ends.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "twbase/prefs.h"
#include "twbase/prefs_testing.h"

namespace {

using PrefsTesting::Captured;
using Strings = std::vector<std::string>;

// A scratch program directory holding the profiles, and a registry with a few preferences.
class PrefsProfiles : public ::testing::Test {
 protected:
  PrefsProfiles() {
    char tmpl[] = "/tmp/twyned-prefs-XXXXXX";
    // mkdtemp replaces the X's in place and creates the directory, so the template must be a
    // writable array.
    dir = mkdtemp(tmpl);
    // The function holds its own copy of the path, so it does not depend on the fixture's
    // lifetime.
    Util::setProgramDirFunction([d = dir](const std::string& n) { return d + "/" + n; });
    // This printer refers to the fixture through this, so the destructor has to put the old one
    // back before the members go away.
    prevWarn = Util::setWarnPrinter([this](const std::string& w) { warnings.push_back(w); });
    // Runs the message thunks of the "prefs" category and drops the others.
    prevDebug = Util::setDebugPrinter([](std::string_view cat, const std::function<void()>& thunk) {
      if (cat == "prefs") thunk();
    });
    // Registers the built-in preferences, among them addprefsto, which AddingLines sets by name.
    r.init();
    batch = r.createBool("batch", false, "", "");
    n = r.createInt("n", 0, "", "");
    s = r.createString("s", "", "", "");
    root = r.createStringList("root", "", "");
    // A preference whose parser can fail in two ways: "bad" raises the refusal that the reader
    // turns into a fatal error with file and line, and "transient" raises an error that must pass
    // through unchanged.
    r.create<std::string>(
        "checked", "", "", "",
        [](const std::string&, const std::string& t) -> std::string {
          if (t == "bad") throw Prefs::IllegalValue("malformed value " + t);
          if (t == "transient") throw Util::Transient("cannot use " + t);
          return t;
        },
        [](const std::string& v) { return Strings{v}; });
  }
  ~PrefsProfiles() override {
    Util::setWarnPrinter(prevWarn);
    Util::setDebugPrinter(prevDebug);
    std::filesystem::remove_all(dir);
  }

  // Binary mode keeps the \r and \n of the test texts exactly as given. An existing file is
  // replaced.
  void write(const std::string& name, const std::string& contents) {
    std::ofstream(dir + "/" + name, std::ios::binary) << contents;
  }
  // A file that cannot be opened reads as an empty string.
  std::string contents(const std::string& name) {
    std::ifstream in(dir + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The message of the Util::Fatal that f throws.
  template <class F>
  std::string fatal(F&& f) {
    // Only Util::Fatal is caught; another exception escapes and fails the test.
    try {
      f();
    } catch (const Util::Fatal& e) {
      return e.message();
    }
    // Matches none of the expected messages, so a call that wrongly succeeds fails the comparison.
    return "(no failure)";
  }

  std::string dir;
  Captured cap;
  Util::WarnPrinter prevWarn;
  Util::DebugPrinter prevDebug;
  Strings warnings;
  // Separate from the process-wide registry, so the tests share no preferences. The handles below
  // refer to its cells and, being declared later, are destroyed before it.
  Prefs::Registry r;
  Prefs::Pref<bool> batch;
  Prefs::Pref<int> n;
  Prefs::Pref<std::string> s;
  Prefs::Pref<std::vector<std::string>> root;
};

// The exact name wins if such a file exists; otherwise the name gets ".prf", whether or not that
// file is there, so a new profile can be created under it.
TEST_F(PrefsProfiles, PathnameOfAProfile) {
  EXPECT_EQ(r.profilePathname("a"), dir + "/a.prf");  // neither exists
  write("a.prf", "");
  EXPECT_EQ(r.profilePathname("a"), dir + "/a.prf");
  write("a", "");
  EXPECT_EQ(r.profilePathname("a"), dir + "/a");
  // No profile has been chosen yet, so there is no file to name.
  EXPECT_THROW(r.thePrefsFile(), Util::Transient);
  r.profileName = "b";
  EXPECT_EQ(r.thePrefsFile(), dir + "/b.prf");
}

TEST_F(PrefsProfiles, ReadingLines) {
  write("p.prf",
        "# comment\n"
        "\n"
        "root = a \r\n"
        "s\t=  x = y # not a comment\t\n"
        "#name=v\n"
        " #name = v\n"
        "=\n"
        "last=1");
  EXPECT_EQ(r.readProfileFile("p"), (std::vector<Prefs::Setting>{
                                        {"p", 3, "root", "a"},
                                        {"p", 4, "s", "x = y # not a comment"},
                                        {"p", 6, "#name", "v"},
                                        {"p", 7, "", ""},
                                        {"p", 8, "last", "1"},
                                    }));
  write("empty.prf", "");
  EXPECT_TRUE(r.readProfileFile("empty").empty());
}

TEST_F(PrefsProfiles, GarbledLines) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"batch = true\n   \n", "File \"p\", line 2:\nGarbled line (no '='):\n   "},
      {"  # comment\n", "File \"p\", line 1:\nGarbled line (no '='):\n  # comment"},
      {"include a b\n", "File \"p\", line 1:\nGarbled 'include' directive: include a b"},
      {"include \n", "File \"p\", line 1:\nGarbled 'include' directive: include "},
      {"include\tq\n", "File \"p\", line 1:\nGarbled line (no '='):\ninclude\tq"},
      {"Include q\n", "File \"p\", line 1:\nGarbled line (no '='):\nInclude q"},
      // The last garbled line is the one reported.
      {"a=1\nb=2\nthree\n4=4\n5=5\n6=6\n7=7\n8=8\n9=9\nten\n",
       "File \"p\", line 10:\nGarbled line (no '='):\nten"},
  };
  // An empty line is allowed but one of blanks is garbled, as is an indented comment. The include
  // directive is case-sensitive, must be followed by a space and takes exactly one name.
  for (const Case& c : cases) {
    write("p.prf", c.text);
    EXPECT_EQ(fatal([&] { r.readProfileFile("p"); }), c.message) << c.text;
  }
}

TEST_F(PrefsProfiles, Includes) {
  write("main.prf",
        "s = first\n"
        "include  inc\n"
        "root = last\n");
  write("inc.prf",
        "root = i1\n"
        "\n"
        "include deeper\n");
  write("deeper", "n = 5\r\n");  // the exact name wins over deeper.prf
  EXPECT_EQ(r.readProfileFile("main"), (std::vector<Prefs::Setting>{
                                           {"main", 1, "s", "first"},
                                           {"inc", 1, "root", "i1"},
                                           {"deeper", 1, "n", "5"},
                                           {"main", 3, "root", "last"},
                                       }));

  // A message about an included line names that profile and its line.
  write("inc.prf", "root = i1\nno equals\n");
  EXPECT_EQ(fatal([&] { r.readProfileFile("main"); }),
            "File \"inc\", line 2:\nGarbled line (no '='):\nno equals");

  // A missing include fails naming it, before anything is applied.
  write("main.prf", "s = first\ninclude missing\n");
  EXPECT_EQ(fatal([&] {
              r.profileName = "main";
              r.loadProfile();
            }),
            "Preference file missing not found");
  EXPECT_EQ(s.read(), "");
  EXPECT_EQ(fatal([&] { r.readProfileFile("nothere"); }), "Preference file nothere not found");
  // A profile that cannot be read counts as not found.
  std::filesystem::create_directory(dir + "/adir.prf");
  // The path exists, but it is a directory and has no contents to read.
  EXPECT_EQ(fatal([&] { r.readProfileFile("adir"); }), "Preference file adir not found");
}

TEST_F(PrefsProfiles, IncludeCyclesAreFatal) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    const char* message;
  } cases[] = {
      {{{"self.prf", "n = 1\ninclude self\n"}},
       "File \"self\", line 2:\nProfile self includes itself (directly or through other "
       "profiles): include self"},
      {{{"self.prf", "include a\n"}, {"a.prf", "s = x\ninclude b\n"}, {"b.prf", "include self\n"}},
       "File \"b\", line 1:\nProfile self includes itself (directly or through other profiles): "
       "include self"},
      // Another name for the same file is the same profile.
      {{{"self.prf", "include self.prf\n"}},
       "File \"self\", line 1:\nProfile self.prf includes itself (directly or through other "
       "profiles): include self.prf"},
  };
  for (const Case& c : cases) {
    for (const auto& [name, text] : c.files) write(name, text);
    EXPECT_EQ(fatal([&] { r.readProfileFile("self"); }), c.message);
  }
  // A chain as deep as the bound is read; one step deeper fails where it goes too deep, and so
  // does a chain of ten thousand, rather than exhausting the stack.
  const std::size_t bound = Prefs::Registry::maxIncludeDepth;
  // Profile c0 includes c1, c1 includes c2, and so on up to c10000, which holds the single
  // setting.
  auto name = [](std::size_t i) { return "c" + std::to_string(i); };
  for (std::size_t i = 0; i < 10000; ++i) write(name(i) + ".prf", "include " + name(i + 1) + "\n");
  write(name(10000) + ".prf", "s = bottom\n");
  // This start makes the chain exactly as many profiles long as the bound. With a bound of 10 it
  // would run from c9991 to c10000.
  EXPECT_EQ(r.readProfileFile(name(10000 - bound + 1)),
            (std::vector<Prefs::Setting>{{name(10000), 1, "s", "bottom"}}));
  // The first start is one profile too long and the second far too long. Both fail in the last
  // profile still allowed, at the line that includes the next: with a bound of 10, c9999 including
  // c10000, and c9 including c10.
  for (std::size_t from : {10000 - bound, std::size_t{0}}) {
    EXPECT_EQ(fatal([&] { r.readProfileFile(name(from)); }),
              "File \"" + name(from + bound - 1) + "\", line 1:\nProfile " + name(from + bound) +
                  " is included more than " + std::to_string(bound) + " profiles deep: include " +
                  name(from + bound));
  }
  // Including one profile twice, not nested, is no cycle.
  write("twice.prf", "include a\ninclude a\n");
  // An earlier case left a.prf including b, which would lead back into the cycle, so it is
  // replaced.
  write("a.prf", "s = x\n");
  // The repeated include is read again and contributes its setting twice.
  EXPECT_EQ(r.readProfileFile("twice").size(), 2u);
}

// What a repeated setting does depends on the kind of preference.
TEST_F(PrefsProfiles, ApplyingSettings) {
  write("p.prf",
        "batch = true\n"
        "n = 0x10\n"
        "root = a\n"
        "root = b\n"
        "s = one\n"
        "s = two\n");
  r.profileName = "p";
  r.loadProfile();
  EXPECT_TRUE(batch.read());
  EXPECT_EQ(n.read(), 16);
  // Each text goes to the front of a string list, so the file's last root comes first. A plain
  // string keeps the last value instead.
  EXPECT_EQ(root.read(), (Strings{"b", "a"}));
  EXPECT_EQ(s.read(), "two");

  // No current profile: nothing happens.
  r.profileName.reset();
  // This is no error, unlike thePrefsFile, which throws without a profile.
  EXPECT_NO_THROW(r.loadProfile());
}

TEST_F(PrefsProfiles, ApplyingFailures) {
  struct Case {
    Prefs::Setting setting;
    const char* message;
  } cases[] = {
      {{"p", 3, "Batch", "true"}, "File \"p\", line 3: `Batch' is not a valid option"},
      {{"p", 4, "", "x"}, "File \"p\", line 4: `' is not a valid option"},
      {{"p", 1, "batch", ""}, "batch expects a boolean value, but \n is not a boolean"},
      {{"p", 1, "batch", "yes"}, "batch expects a boolean value, but \nyes is not a boolean"},
      {{"p", 1, "n", "12a"}, "n expects an integer value, but\n12a is not an integer"},
      // Outside the cell's range: refused, never wrapped.
      {{"p", 1, "n", "2147483648"},
       "n expects an integer value, but\n2147483648 is not an integer"},
      {{"p", 1, "n", "0x100000000"},
       "n expects an integer value, but\n0x100000000 is not an integer"},
      {{"p", 9, "checked", "bad"}, "File \"p\", line 9: malformed value bad"},
  };
  // Unknown names and refusals by a custom parser are reported with file and line, while the
  // boolean and integer messages name the preference and the bad text. Names are case-sensitive,
  // so "Batch" is unknown.
  for (const Case& c : cases)
    EXPECT_EQ(fatal([&] { r.processLines({c.setting}); }), c.message) << c.setting.name;
  // The refused numbers left the cell at its default. Wrapped to 32 bits, 2147483648 would have
  // become negative.
  EXPECT_EQ(n.read(), 0);
  // Settings before a failure keep their effect; other failures of a setter pass through.
  EXPECT_THROW(r.processLines({{"p", 1, "s", "kept"}, {"p", 2, "checked", "transient"}}),
               Util::Transient);
  // Settings are applied one by one with no rollback, so a caller that catches the error is left
  // with a partly applied list.
  EXPECT_EQ(s.read(), "kept");
}

TEST_F(PrefsProfiles, LoadStrings) {
  r.loadStrings({"root = a", "root = b"});
  // The strings are applied last to first. As each goes to the front of the list, "b" and then "a"
  // end up as {"a", "b"}, the order given, where a profile file would reverse them.
  EXPECT_EQ(root.read(), (Strings{"a", "b"}));
  // An include contributes its settings in file order at its place in the reversed sequence.
  root.set({});
  write("inc.prf", "root = i1\nroot = i2\n");
  r.loadStrings({"root = a", "include inc", "root = b"});
  // The order of application is b, i1, i2, a, and each goes to the front.
  EXPECT_EQ(root.read(), (Strings{"a", "i2", "i1", "b"}));
  // The strings are examined first to last: the first garbled one is reported.
  EXPECT_EQ(fatal([&] {
              r.loadStrings({"x", "y"});
            }),
            "File \"<internal>\", line 1:\nGarbled line (no '='):\nx");
}

TEST_F(PrefsProfiles, AddingLines) {
  r.profileName = "p";
  // add returns its outcome as text for the user, giving the full path of the file it changed.
  EXPECT_EQ(r.add("root", "/tmp/x"), "'root = /tmp/x' added to profile " + dir + "/p.prf");
  r.addComment("note");
  // addComment puts "# " before the text, so that reading the profile skips the line.
  EXPECT_EQ(contents("p.prf"), "root = /tmp/x\n# note\n");
  struct stat st;
  ASSERT_EQ(::stat((dir + "/p.prf").c_str(), &st), 0);
  // A profile created here is readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Pushes buffered text out to the capture before it is searched.
  Util::err().flush();
  EXPECT_NE(cap.err.find("Adding 'root = /tmp/x' to " + dir + "/p.prf\n"), std::string::npos);

  // An existing file is appended to, its permission unchanged.
  write("q.prf", "s = 1\n");
  ::chmod((dir + "/q.prf").c_str(), 0644);
  // addprefsto sends new lines to profile q although p is still the current one.
  r.processLines({{"t", 1, "addprefsto", "q"}});
  r.addLine("s = 2");
  EXPECT_EQ(contents("q.prf"), "s = 1\ns = 2\n");
  ASSERT_EQ(::stat((dir + "/q.prf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The redirected line did not also reach the current profile.
  EXPECT_EQ(contents("p.prf"), "root = /tmp/x\n# note\n");
  EXPECT_TRUE(warnings.empty());
}

TEST_F(PrefsProfiles, AddingLineFailures) {
  // With neither a current profile nor addprefsto there is no target, and this case throws.
  EXPECT_THROW(r.addLine("s = 1"), Util::Transient);

  r.profileName = "nodir/p";
  // A file that cannot be opened does not throw: the failure comes back as the status and is also
  // given as a warning with the same text.
  std::string status = r.addLine("s = 1");
  EXPECT_EQ(status, "Could not write preferences file (No such file or directory)\n");
  EXPECT_EQ(warnings, Strings{status});

  // A value holding a line break could add lines of its own: nothing is written.
  r.profileName = "p";
  warnings.clear();
  // A lone carriage return is refused just like a newline.
  for (const char* v : {"a\nbatch = true", "a\rb"}) {
    std::string st = r.add("root", v);
    EXPECT_TRUE(st.starts_with("Could not write preferences file")) << st;
  }
  EXPECT_EQ(warnings.size(), 2u);
  // The refusal comes before the file is opened, so not even an empty profile is left behind.
  EXPECT_FALSE(std::filesystem::exists(dir + "/p.prf"));
}

}  // namespace
