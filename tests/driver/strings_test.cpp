// The embedded manual: its sections, their order and what can be asked for by name; the prose
// of every section; the preference list made from the registry; and every preference, key and
// root form that the manual names checked against the program itself.
#include "driver/strings.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "driver/driver_fixture.h"
#include "driver/main.h"
#include "driver/uicommon.h"
#include "driver/uitext.h"
#include "engine/stasher.h"
#include "engine/update.h"
#include "replica/clroot.h"
#include "replica/common.h"
#include "replica/globals.h"
#include "replica/path.h"
#include "replica/props.h"
#include "replica/remote.h"
#include "twbase/prefs.h"

namespace {

TEST(StringsDocs, SectionsInManualOrder) {
  const auto& docs = Strings::docs();
  // The three rows with an empty name are sections that are printed or held back but cannot be
  // requested. They leave 13 named ones out of 16, the number that the topics listing is checked
  // for further down.
  struct Case {
    const char* name;
    const char* title;
  } expected[] = {
      {"about", "About Twyned"},
      {"", "Preface"},
      {"people", "People"},
      {"lists", "Mailing Lists and Bug Reporting"},
      {"status", "Development Status"},
      {"copying", "Copying"},
      {"ack", "Acknowledgements"},
      {"install", "Installation"},
      {"tutorial", "Tutorial"},
      {"basics", "Basic Concepts"},
      {"failures", "Invariants"},
      {"", "Reference Guide"},
      {"running", "Running Twyned"},
      {"ssh", "Installing Ssh"},
      {"news", "Changes in Version 2.26.12"},
      {"", "Junk"},
  };
  // This has to stop the test, because the loop uses positions in docs to index the expected array
  // and would run past its end if docs were longer.
  ASSERT_EQ(docs.size(), std::size(expected));
  for (size_t i = 0; i < docs.size(); ++i) {
    EXPECT_EQ(docs[i].first, expected[i].name) << i;
    EXPECT_EQ(docs[i].second.first, expected[i].title) << i;
    // Every body opens with its own title line.
    EXPECT_EQ(docs[i].second.second.rfind(std::string(expected[i].title) + "\n", 0), 0u) << i;
  }
  // The version appears here and in the title of the news section, so both expectations change
  // together.
  EXPECT_NE(docs[0].second.second.find("Version 2.26.12"), std::string::npos);
}

class StringsPrinted : public DriverTest::Fixture {
 protected:
  // Returns a reference into the section list. The running section is made from the registry, so
  // after registering a preference fetch the body again instead of relying on an earlier
  // reference.
  static const std::string& body(const std::string& name) {
    for (const auto& s : Strings::docs())
      if (s.first == name) return s.second.second;
    // A misspelt section name ends the test with an error, where an empty text would let the
    // checks for absent strings pass.
    throw std::logic_error("no section " + name);
  }
  // Every body, the generated preference list included.
  static std::string wholeManual() {
    // The added newline separates the end of one body from the title of the next, so no match can
    // arise across the two.
    std::string all;
    for (const auto& s : Strings::docs()) all += s.second.second + "\n";
    return all;
  }
  // A short text that begins with an asterisk marks a preference that the manual leaves out.
  static bool hidden(const Prefs::Entry& e) { return e.shortDoc.rfind("*", 0) == 0; }
};

TEST_F(StringsPrinted, TopicsListTheThirteenNamedSections) {
  Main::printManualFrom("topics", Strings::docs());
  size_t lines = 0;
  // Every topic line starts with at least three blanks, so each newline followed by three blanks
  // counts as one topic. The search resumes at p + 1, past that newline, so no line is counted
  // twice.
  for (size_t p = out.find("\n   "); p != std::string::npos; p = out.find("\n   ", p + 1)) ++lines;
  EXPECT_EQ(lines, 13u) << out;
  // Names are right-aligned to 15 columns: ten blanks and "about", eight blanks and "running".
  EXPECT_NE(out.find("          about About Twyned\n"), std::string::npos) << out;
  EXPECT_NE(out.find("        running Running Twyned\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Junk"), std::string::npos);
  EXPECT_EQ(out.find("Preface"), std::string::npos);
}

TEST_F(StringsPrinted, UnnamedSectionsCannotBeAskedFor) {
  // Titles are not accepted as names, and the empty topic must not match the sections whose name
  // is empty. For that one the message has two blanks in a row, before and after the empty topic.
  for (const char* topic : {"Junk", "Preface", ""}) {
    out.clear();
    Main::printManualFrom(topic, Strings::docs());
    EXPECT_EQ(out.rfind("Documentation topic " + std::string(topic) + " not recognized:", 0), 0u)
        << out;
  }
  out.clear();
  // The topic "all" does include unnamed sections such as the Reference Guide; Junk is the one it
  // leaves out.
  Main::printManualFrom("all", Strings::docs());
  EXPECT_NE(out.find("Reference Guide\n"), std::string::npos);
  EXPECT_EQ(out.find("Junk"), std::string::npos);
  EXPECT_EQ(out.find("References:"), std::string::npos);
  // The whole manual is every printed body, each followed by a newline, after one newline.
  std::string expected = "\n";
  for (const auto& s : Strings::docs())
    if (s.second.first != "Junk") expected += s.second.second + "\n";
  // Comparing the whole output also pins the order of the sections and rules out any text between
  // them.
  EXPECT_EQ(out, expected);
}

TEST_F(StringsPrinted, OneSectionByName) {
  Main::printManualFrom("tutorial", Strings::docs());
  EXPECT_EQ(out, "\n" + body("tutorial") + "\n");
}

TEST_F(StringsPrinted, EveryNamedSectionIsProseInTheManualsShape) {
  for (const auto& [name, sec] : Strings::docs()) {
    const std::string& text = sec.second;
    // Plain ASCII: the graphical window converts the bytes one by one.
    for (unsigned char c : text)
      EXPECT_TRUE(c == '\n' || (c >= ' ' && c < 0x7f)) << sec.first << ": byte " << int(c);
    std::istringstream lines(text);
    std::string line;
    size_t words = 0;
    // The title is read off first, so it is neither measured nor counted as prose.
    std::getline(lines, line);  // the title
    while (std::getline(lines, line)) {
      // The limit covers headings as well, since it is checked before they are skipped.
      EXPECT_LE(line.size(), 75u) << sec.first << ": " << line;
      // Headings flush left, text indented by three blanks or more.
      if (!line.empty() && line[0] != ' ') continue;
      if (!line.empty()) {
        EXPECT_EQ(line.rfind("   ", 0), 0u) << sec.first << ": " << line;
      }
      std::istringstream w(line);
      for (std::string word; w >> word;) ++words;
    }
    // Only named sections need prose; the rules on bytes, width and indentation above also hold
    // for the unnamed ones. Headings were skipped in the count, so the 40 words are all indented
    // text.
    if (!name.empty()) {
      EXPECT_GE(words, 40u) << sec.first << " holds no prose";
    }
  }
}

TEST_F(StringsPrinted, RunningListsEveryVisiblePreferenceAndNoHiddenOne) {
  const std::string& running = body("running");
  size_t visible = 0;
  for (const auto& [name, entry] : Prefs::registry().entries()) {
    // The newline and three blanks tie the match to the start of an entry, and the opening
    // parenthesis ends the name, so "backup" is not satisfied by the entry for "backupdir".
    const std::string heading = "\n   " + name + " (";
    if (hidden(entry)) {
      EXPECT_EQ(running.find(heading), std::string::npos) << name;
      continue;
    }
    ++visible;
    const size_t at = running.find(heading);
    // The offset is used for the comparisons below and would be meaningless if the heading were
    // not found, so the test stops here.
    ASSERT_NE(at, std::string::npos) << name;
    // Any setter that is neither Bool nor Int is shown as text, whatever else it holds.
    const char* kind = std::holds_alternative<Twarg::Bool>(entry.setter)  ? "boolean"
                       : std::holds_alternative<Twarg::Int>(entry.setter) ? "number"
                                                                          : "text";
    // The 2 stands for the closing parenthesis and the newline: for a boolean the nine characters
    // "boolean)\n" are compared.
    EXPECT_EQ(running.compare(at + heading.size(), std::string(kind).size() + 2,
                              std::string(kind) + ")\n"),
              0)
        << name;
    // The short text follows on the next line.
    EXPECT_EQ(running.find("      " + entry.shortDoc.substr(0, 20), at),
              running.find('\n', at + 1) + 1)
        << name;
  }
  // Guards against a loop that passes because the registry is empty or nearly everything in it is
  // hidden.
  EXPECT_GT(visible, 60u);
  // The full texts come without their markup, also where a stored text has a tab in place of
  // a backslash and a t.
  EXPECT_NE(running.find("      Including the preference -backup pathspec causes Twyned to keep"),
            std::string::npos);
  // The ban on markup covers only the generated list, which runs from this entry to the Profiles
  // heading. An entry placed before addprefsto would escape the check, so the start has to stay
  // the first visible preference.
  const size_t from = running.find("\n   addprefsto ("), to = running.find("\nProfiles\n");
  ASSERT_LT(from, to);
  const std::string list = running.substr(from, to - from);
  // The last one is what remains of \texttt when its backslash and t have become a tab.
  for (const char* markup : {"{", "}", "\\", "exttt"}) {
    const size_t at = list.find(markup);
    // The message shows up to 60 characters before the match. It is built only on failure, so the
    // substr call is never made with npos.
    EXPECT_EQ(at, std::string::npos) << list.substr(at < 60 ? 0 : at - 60, 80);
  }
}

TEST_F(StringsPrinted, RunningFollowsTheRegistryOfTheMoment) {
  // This first look makes the program produce the section without the new preference, so a text
  // kept from that call would fail the second half of the test.
  EXPECT_EQ(body("running").find("\n   zzzlate ("), std::string::npos);
  Prefs::createBool("zzzlate", false, "a late preference",
                    "Registered \\verb|late|, with {\\em markup}.");
  const std::string& running = body("running");
  EXPECT_NE(running.find("\n   zzzlate (boolean)\n      a late preference\n\n      Registered "
                         "late, with markup.\n"),
            std::string::npos);
}

// ---- What the manual names exists ----

class StringsNames : public StringsPrinted {
 protected:
  // The scope needs the scratch directory, so the fixture is set up first; TearDown goes the other
  // way round and drops the scope while the directory is still there.
  void SetUp() override {
    StringsPrinted::SetUp();
    ui_.emplace(tmp);
  }
  void TearDown() override {
    ui_.reset();
    StringsPrinted::TearDown();
  }

  // The help listing of the text interface's item menu for a change or a conflict, as the
  // interface prints it.
  std::vector<std::string> itemMenuHelp(bool conflict) {
    // A question mark asks for the listing and q then leaves the review, which is why Terminated
    // is expected below.
    auto script = std::make_shared<std::string>("?\nq\n");
    auto pos = std::make_shared<size_t>(0);
    // The lambda owns the script and the position through shared pointers, so it stays valid if
    // the interface keeps it after this function returns. When the script is used up it reports
    // the end of input.
    Uitext::setInputSource([script, pos]() -> std::optional<char> {
      if (*pos >= script->size()) return std::nullopt;
      return (*script)[(*pos)++];
    });
    auto rc = [](Common::status st) {
      return Common::replicaContent{Fileinfo::fileType::FILE, st, Props::dummy,
                                    Common::NoUpdates{}};
    };
    // A conflict has both sides modified; the plain change has only the first side modified and
    // goes from replica 1 to replica 2.
    const auto d = conflict ? Common::direction::Conflict : Common::direction::Replica1ToReplica2;
    Common::reconItem item{
        Path::fromString("x"),
        Common::Different{rc(Common::status::Modified),
                          rc(conflict ? Common::status::Modified : Common::status::Unchanged), d,
                          d}};
    out.clear();
    EXPECT_THROW(Uitext::reviewItems({&item}), Uicommon::Terminated);
    std::vector<std::string> help;
    // When the heading is absent the result is an empty list, which the caller asserts against.
    const size_t start = out.find("Commands:\n");
    if (start == std::string::npos) return help;
    // The 10 is the length of "Commands:\n". The listing ends at the first line that is not
    // indented by two blanks.
    std::istringstream lines(out.substr(start + 10));
    for (std::string line; std::getline(lines, line) && line.rfind("  ", 0) == 0;)
      help.push_back(line);
    return help;
  }

 private:
  std::optional<DriverTest::TextInterfaceScope> ui_;
};

TEST_F(StringsNames, EveryPreferenceKeyAndRootFormTheManualNamesExists) {
  const std::string manual = wholeManual();
  const std::vector<std::string> help = itemMenuHelp(false);
  ASSERT_FALSE(help.empty()) << out;
  // The menu is taken for a conflict as well, because a key named in the manual counts as existing
  // if either listing has it.
  const std::vector<std::string> conflictHelp = itemMenuHelp(true);
  // The keys must fill the whole column, with two blanks on each side: asking for "f" is not
  // answered by the line "<ret> or f or <spc>".
  auto helpHasKeys = [&](const std::string& keys) {
    for (const auto* listing : {&help, &conflictHelp})
      for (const auto& l : *listing)
        if (l.rfind("  " + keys + "  ", 0) == 0) return true;
    return false;
  };

  enum Kind { Pref, Key, Root };
  struct Case {
    Kind kind;
    const char* name;               // preference, keys as the help listing shows them, or a root
    const char* mention = nullptr;  // how the manual writes it, when not the name itself
  } cases[] = {
      {Pref, "batch", "-batch"},
      {Pref, "silent"},
      {Pref, "auto"},
      {Pref, "terse"},
      {Pref, "repeat", "-repeat 600"},
      {Pref, "retry"},
      {Pref, "dumbtty"},
      {Pref, "root", "root = /home/me/work"},
      {Pref, "path", "path = reports"},
      {Pref, "ignore", "ignore = Name *.o"},
      {Pref, "ignorenot", "ignorenot = Name keep.o"},
      {Pref, "label", "label = work documents"},
      {Pref, "key"},
      {Pref, "addprefsto"},
      {Pref, "prefer", "prefer = /home/me/work"},
      {Pref, "force"},
      {Pref, "forcepartial", "forcepartial = Path doc"},
      {Pref, "merge", "merge = Name *.txt -> diff3"},
      {Pref, "confirmmerge"},
      {Pref, "diff", "diff -u CURRENT2 CURRENT1"},
      {Pref, "backup", "backup = Name *.odt"},
      {Pref, "backupnot"},
      {Pref, "backups"},
      {Pref, "backupcurrent", "backupcurrent = Name *.txt"},
      {Pref, "backupcurrentnot"},
      {Pref, "backuplocation"},
      {Pref, "backupdir"},
      {Pref, "backupprefix", "backupprefix = .backups/$VERSION-"},
      {Pref, "backupsuffix"},
      {Pref, "maxbackups"},
      {Pref, "follow", "follow = PATTERN"},
      {Pref, "perms", "perms = 0"},
      {Pref, "owner"},
      {Pref, "group"},
      {Pref, "numericids"},
      {Pref, "times"},
      {Pref, "fastcheck", "fastcheck = false"},
      {Pref, "immutable"},
      {Pref, "mountpoint", "mountpoint =\n   PATH"},
      {Pref, "ignorecase"},
      {Pref, "rsrc"},
      {Pref, "pretendwin"},
      {Pref, "rsync"},
      {Pref, "xferbycopying"},
      {Pref, "maxthreads", "-maxthreads 4"},
      {Pref, "sortbysize"},
      {Pref, "sortnewfirst"},
      {Pref, "sortfirst"},
      {Pref, "sortlast"},
      {Pref, "confirmbigdeletes"},
      {Pref, "ignorelocks", "-ignorelocks"},
      {Pref, "log"},
      {Pref, "logfile", "-logfile=/tmp/t.log"},
      {Pref, "rootalias"},
      {Pref, "showarchive"},
      {Pref, "dumparchives"},
      {Pref, "sshcmd"},
      {Pref, "sshargs", "\"sshargs = -C\""},
      {Pref, "servercmd", "-servercmd /opt/twyned/bin/twyned-text"},
      {Pref, "addversionno"},
      {Pref, "killserver"},
      {Pref, "testserver", "-testserver"},
      {Pref, "socket", "-socket 5555"},
      {Pref, "host", "-host ADDRESS"},
      {Pref, "server", "\"-server\""},
      {Pref, "ui", "\"-ui text\""},
      {Pref, "doc", "-doc TOPIC"},
      {Pref, "version", "-version"},
      {Pref, "selftest", "-selftest"},
      {Pref, "debug", "\"-debug all\""},
      {Key, "<ret> or f or <spc>"},
      {Key, "f"},
      {Key, "I"},
      {Key, "E"},
      {Key, "N"},
      {Key, "m"},
      {Key, "d"},
      {Key, "x"},
      {Key, "L"},
      {Key, "l"},
      {Key, "p or b"},
      {Key, "g"},
      {Key, "q"},
      {Key, "/"},
      {Key, "> or ."},
      {Key, "< or ,"},
      {Root, "ssh://server.example.org/docs"},
      {Root, "ssh://me@server.example.org//srv/shared/docs"},
      {Root, "ssh://me@server.example.org:2222/docs"},
      {Root, "socket://127.0.0.1:5555/docs"},
      {Root, "file:///PATH"},
      {Root, "file:////PATH"},
      {Root, "rsh://HOST/PATH"},
  };
  for (const auto& c : cases) {
    const std::string mention = c.mention ? c.mention : c.name;
    switch (c.kind) {
      // The name goes into the regular expression as it is, so names in the table have to be plain
      // letters. A non-letter is required on both sides, which keeps "backupdir" from counting as
      // a mention of "backup".
      case Pref: {
        const Prefs::Entry* e = Prefs::registry().find(c.name);
        EXPECT_NE(e, nullptr) << "the manual names the preference " << c.name;
        // A word of its own in the manual.
        EXPECT_TRUE(
            std::regex_search(manual, std::regex("[^a-zA-Z]" + std::string(c.name) + "[^a-zA-Z]")))
            << c.name;
        if (c.mention) {
          // A mention may contain a line break, as the one for mountpoint does, so rewrapping the
          // manual can make this fail although the words are unchanged.
          EXPECT_NE(manual.find(mention), std::string::npos) << mention;
        }
        break;
      }
      case Key:
        EXPECT_TRUE(helpHasKeys(c.name)) << "the menu has no command on " << c.name;
        // Six blanks are the two of the interface's listing plus the four by which the manual
        // indents it further.
        EXPECT_NE(manual.find("\n      " + mention + "  "), std::string::npos) << c.name;
        break;
      case Root: {
        EXPECT_NE(manual.find(mention), std::string::npos) << c.name;
        EXPECT_NO_THROW(Clroot::parseRoot(c.name)) << c.name;
        break;
      }
    }
  }
  // The key table of the manual is the interface's own listing (for a change), indented further.
  for (const auto& l : help) EXPECT_NE(manual.find("\n    " + l + "\n"), std::string::npos) << l;
}

TEST_F(StringsNames, RootFormsMeanWhatTheManualSays) {
  using namespace Clroot;
  // The slash after the host is a separator and is dropped, so "docs" is relative; in the next
  // case a second slash remains and makes "/srv/shared/docs" absolute. User and port stay nullopt
  // when not given, and a port is kept as text.
  EXPECT_EQ(parseRoot("ssh://server.example.org/docs"),
            clroot(ShellRoot{"ssh", "server.example.org", std::nullopt, std::nullopt, "docs"}));
  EXPECT_EQ(parseRoot("ssh://me@server.example.org//srv/shared/docs"),
            clroot(ShellRoot{"ssh", "server.example.org", "me", std::nullopt, "/srv/shared/docs"}));
  EXPECT_EQ(parseRoot("ssh://me@server.example.org:2222/docs"),
            clroot(ShellRoot{"ssh", "server.example.org", "me", "2222", "docs"}));
  EXPECT_EQ(parseRoot("socket://127.0.0.1:5555/docs"),
            clroot(SocketRoot{"127.0.0.1", "5555", "docs"}));
  // The same rule applies without a host: three slashes give the relative "notes", four give
  // "/srv/notes".
  EXPECT_EQ(parseRoot("file:///notes"), clroot(LocalRoot{"notes"}));
  EXPECT_EQ(parseRoot("file:////srv/notes"), clroot(LocalRoot{"/srv/notes"}));
  EXPECT_EQ(parseRoot("rsh://host/p"),
            clroot(ShellRoot{"rsh", "host", std::nullopt, std::nullopt, "p"}));
  // What the manual says is refused.
  EXPECT_ANY_THROW(parseRoot("socket://me@host:1/p"));
  // A socket root needs a port, unlike an ssh root, where it may be left out.
  EXPECT_ANY_THROW(parseRoot("socket://host/p"));
  EXPECT_ANY_THROW(parseRoot("ssh:host/p"));
  // A host that begins with a dash would be taken by ssh as an option and not as a host name.
  EXPECT_ANY_THROW(parseRoot("ssh://-oProxyCommand=x/p"));
}

TEST_F(StringsNames, BackupNamesAreWhatTheManualSays) {
  const std::string& running = body("running");
  Stasher::initBackupsLocal();
  // The result follows the backup location set at the time of the call, so the same lambda serves
  // both halves of the test. The quotes make the search match a complete name and not part of a
  // longer one.
  auto name = [](int version) {
    return "\"" + Path::toString(Stasher::backupName(Path::fromString("report.txt"), version)) +
           "\"";
  };
  // With the default maxbackups, ages 0 to 2; the newest in the central directory is the
  // file's own name.
  ASSERT_EQ(Stasher::maxbackups.read(), 2);
  Stasher::backuplocation.set("local");
  for (int version : {0, 1, 2}) EXPECT_NE(running.find(name(version)), std::string::npos);
  Stasher::backuplocation.set("central");
  // The newest central backup is compared by value, because the manual can contain "report.txt" as
  // the name of the original file and finding it would say nothing about backups.
  EXPECT_EQ(name(0), "\"report.txt\"");
  for (int version : {1, 2}) EXPECT_NE(running.find(name(version)), std::string::npos);
}

TEST_F(StringsNames, SocketServerLimitsAreWhatTheManualSays) {
  const std::string& running = body("running");
  // The sentences are built from the program's constants, so changing a limit without the manual
  // fails here. The cast drops any fraction: a limit of 2.5 would be looked up as "2". The first
  // text includes a line break of the manual.
  for (const std::string& text :
       {"up to " + std::to_string(Remote::listenBacklog) + " more wait in its\n   queue",
        "within " + std::to_string(static_cast<int>(Remote::greetingLimit)) + " seconds",
        "at most " + std::to_string(static_cast<int>(Remote::connectLimit)) + " seconds"})
    EXPECT_NE(running.find(text), std::string::npos) << text;
}

TEST_F(StringsNames, EveryOptionAndProfileLineInTheProseIsAPreference) {
  // Options of other programs in the prose (ssh -l, mkdir -p ...) are single letters; the one
  // word that is no preference is -help, which the command-line parser answers itself.
  const std::set<std::string> notPreferences = {"help", "name"};
  std::set<std::string> seen;
  for (const auto& [name, sec] : Strings::docs()) {
    const std::string& text = sec.second;
    // At least two characters are needed after the dash, so -l and -p are passed over. The dash
    // must follow a blank, a quote, a parenthesis or the start, which leaves out hyphenated words.
    static const std::regex option("(^|[ \"(])-([a-z][a-z0-9]+)");
    // Six blanks, a word and an equals sign make a profile line: "      label = work documents"
    // yields "label".
    static const std::regex profileLine("(^|\n)      ([a-z]+) = ");
    // Both patterns hold the word in their second group, so one loop can collect from either.
    for (const std::regex* re : {&option, &profileLine})
      for (std::sregex_iterator it(text.begin(), text.end(), *re), end; it != end; ++it)
        seen.insert((*it)[2]);
  }
  // Without this, a pattern that no longer matched anything would let the loop below pass with
  // nothing to check.
  EXPECT_GT(seen.size(), 30u);
  for (const auto& word : seen) {
    if (notPreferences.count(word)) continue;
    EXPECT_NE(Prefs::registry().find(word), nullptr) << "the manual names -" << word;
  }
}

}  // namespace
