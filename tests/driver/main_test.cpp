// Program entry: early options, the interface choice, the manual output and the preferences of
// their own type.
#include "driver/main.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/driver_fixture.h"
#include "driver/uicommon.h"
#include "twbase/prefs.h"

namespace {

using Main::InterfaceChoice;

// Exercises the program's entry functions inside the test process, from early options to the
// printed manual. A test usually installs a command line with setArgs, calls the function, then
// checks its result or the text captured in out and err. An exit arrives as an exception that
// exitCodeOf turns into a number, so code after an expected exit can still be checked. The
// captured text only accumulates within a test, so tests that compare several outputs clear it
// between cases.
class MainTest : public DriverTest::Fixture {};

// Even -version=false prints the version, and the exact comparison of out shows that the -doc all
// behind it prints nothing.
TEST_F(MainTest, VersionActsOnItsPresence) {
  for (const char* opt : {"-version", "-version=false"}) {
    out.clear();
    setArgs({opt, "-doc", "all"});
    EXPECT_EQ(exitCodeOf([] { Main::handleEarlyOptions(); }), 0) << opt;
    EXPECT_EQ(out, "twyned version 2.28.17\n") << opt;
  }
}

TEST_F(MainTest, DocUsesTheLastValueAndAnUnknownTopicIsNoError) {
  setArgs({"-doc", "nosuch", "-doc", "other"});
  EXPECT_EQ(exitCodeOf([] { Main::handleEarlyOptions(); }), 0);
  EXPECT_EQ(out,
            "Documentation topic other not recognized:\n"
            "Type \"twyned -doc topics\" for a list\n");
}

TEST_F(MainTest, PrefsdocsPrintsTheDocumentation) {
  setArgs({"-prefsdocs"});
  EXPECT_EQ(exitCodeOf([] { Main::handleEarlyOptions(); }), 0);
  // The documentation is looked for on the error channel, not in out.
  EXPECT_NE(err.find("Print the current version number and exit."), std::string::npos) << err;
}

TEST_F(MainTest, MalformedCommandLineExitsWithTwo) {
  setArgs({"-nosuchoption"});
  EXPECT_EQ(exitCodeOf([] { Main::handleEarlyOptions(); }), 2);
}

TEST_F(MainTest, NormalRunReturnsTheScanAndInstallsTheProgramDirectory) {
  setArgs({"a", "b", "-ui", "text", "-batch"});
  auto scan = Main::handleEarlyOptions();
  // The scan holds the values of an option latest first, so the roots a and b come back as b, a.
  EXPECT_EQ(scan.at("rest"), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(scan.at("ui"), std::vector<std::string>{"text"});
  EXPECT_EQ(Util::fileInProgramDir("x.prf"), tmp / "progdir/x.prf");
  EXPECT_EQ(out, "");
}

TEST_F(MainTest, ChoosingTheInterface) {
  const Main::Interface graphicFirst{[](InterfaceChoice) {}, InterfaceChoice::Graphic};
  const Main::Interface textFirst{[](InterfaceChoice) {}, InterfaceChoice::Text};
  Main::Scan scan;
  // With no ui entry in the scan, the interface's own default decides.
  EXPECT_EQ(Main::chooseInterface(scan, graphicFirst), InterfaceChoice::Graphic);
  EXPECT_EQ(Main::chooseInterface(scan, textFirst), InterfaceChoice::Text);
  scan["ui"] = {"graphic", "text"};  // given as text, then as graphic
  EXPECT_EQ(Main::chooseInterface(scan, textFirst), InterfaceChoice::Graphic);
  scan["ui"] = {"text"};
  EXPECT_EQ(Main::chooseInterface(scan, graphicFirst), InterfaceChoice::Text);

  // Matching is case-sensitive, and an entry with no values is an error, unlike a missing entry.
  // Only the first element spells out its type; the braced ones take it from there.
  for (auto bad : {std::vector<std::string>{"Text"}, {"gtk"}, {}}) {
    out.clear();
    scan["ui"] = bad;
    EXPECT_EQ(exitCodeOf([&] { Main::chooseInterface(scan, graphicFirst); }), 1);
    // rfind from position 0 is a prefix test: the output must begin with the usage text, and more
    // may follow.
    EXPECT_EQ(out.rfind(Uicommon::usageText(), 0), 0u) << out;
  }
}

TEST_F(MainTest, RunWithInterfaceStartsTheChosenInterface) {
  std::vector<InterfaceChoice> started;
  setArgs({"-ui", "text"});
  Main::runWithInterface(
      {[&](InterfaceChoice c) { started.push_back(c); }, InterfaceChoice::Graphic});
  EXPECT_EQ(started, std::vector<InterfaceChoice>{InterfaceChoice::Text});
}

TEST_F(MainTest, RunOrExitReportsTheFailure) {
  EXPECT_EQ(Main::runOrExit([] { return 7; }), 7);
  // A body that only throws would be deduced to return void; the explicit int covers the
  // value-returning form, and the next line the void one.
  EXPECT_EQ(exitCodeOf([] { Main::runOrExit([]() -> int { throw Util::Transient("lost"); }); }), 1);
  EXPECT_EQ(exitCodeOf([] { Main::runOrExit([] { throw Util::Fatal("gone"); }); }), 1);
  // err is not cleared between the two failures, so both reports appear in order.
  EXPECT_EQ(err, "Error: lost\nFatal error: gone\n");
}

TEST_F(MainTest, SocketAndUiPreferences) {
  EXPECT_EQ(Main::parseSocket("4242"), 4242);
  EXPECT_EQ(Main::parseSocket("0x10"), 16);
  EXPECT_EQ(Main::printSocket(std::nullopt), std::vector<std::string>{});
  EXPECT_EQ(Main::printSocket(80), std::vector<std::string>{"80"});
  // No digits, an empty value and a number beyond a 32-bit int all give the same message.
  for (const char* bad : {"http", "", "99999999999"}) {
    try {
      Main::parseSocket(bad);
      ADD_FAILURE() << bad;
    } catch (const Prefs::IllegalValue& e) {
      EXPECT_EQ(e.message(), "-socket must be followed by a number");
    }
  }
  EXPECT_EQ(Main::parseUi("graphic"), InterfaceChoice::Graphic);
  EXPECT_EQ(Main::parseUi("text"), InterfaceChoice::Text);
  try {
    Main::parseUi("Text");
    ADD_FAILURE();
  } catch (const Prefs::IllegalValue& e) {
    EXPECT_EQ(e.message(),
              "option ui :\ntext -> textual user interface\ngraphic -> graphic user interface\n"
              "Text is not a legal value");
  }
  EXPECT_EQ(Main::printUi(InterfaceChoice::Text), std::vector<std::string>{"text"});

  // In a profile the values go through the preferences' own parsers.
  Prefs::loadStrings({"socket = 5000", "ui = text"});
  EXPECT_EQ(Main::socketPref.read(), 5000);
  EXPECT_EQ(Main::uiPref.read(), InterfaceChoice::Text);
  // Here the parser's message is searched for within the error, so loading may add text around it.
  try {
    Prefs::loadStrings({"socket = http"});
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("-socket must be followed by a number"), std::string::npos)
        << e.what();
  }
}

TEST_F(MainTest, ManualOutput) {
  // Each entry is a topic name, then a title and the text; an empty name means the section cannot
  // be asked for by topic.
  const std::vector<Main::DocSection> docs = {
      {"about", {"About Twyned", "About Twyned\n   text"}},
      {"", {"Preface", "Preface\n"}},
      {"tutorial", {"Tutorial", "Tutorial\n   steps"}},
      {"", {"Junk", "Junk\n   trailer"}},
  };
  auto print = [&](const char* topic) {
    out.clear();
    Main::printManualFrom(topic, docs);
    return out;
  };
  // Every printed text gets a newline after it, and one newline precedes the whole. Preface is
  // printed despite its empty name, while Junk is left out.
  EXPECT_EQ(print("all"), "\nAbout Twyned\n   text\nPreface\n\nTutorial\n   steps\n");
  // Topic names are right-aligned to 15 columns: 10 spaces before about, 7 before tutorial.
  // Sections without a name are not listed.
  EXPECT_EQ(print("topics"),
            "Documentation topics:\n"
            "          about About Twyned\n"
            "       tutorial Tutorial\n"
            "\nType \"twyned -doc <topic>\" for detailed information about <topic>\n"
            "or \"twyned -doc all\" for the whole manual\n\n");
  EXPECT_EQ(print("tutorial"), "\nTutorial\n   steps\n");
  const std::string unknown =
      "Documentation topic %s not recognized:\nType \"twyned -doc topics\" for a list\n";
  // Topics match the name exactly, never the title, so Tutorial fails where tutorial works, and an
  // empty topic does not select the nameless sections.
  for (const char* topic : {"Junk", "Preface", "", "Tutorial"})
    EXPECT_EQ(print(topic), Util::replaceSubstring(unknown, "%s", topic)) << topic;
}

}  // namespace
