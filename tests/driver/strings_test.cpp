// The embedded manual: its sections, their order and what can be asked for by name.
#include "driver/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/driver_fixture.h"
#include "driver/main.h"

namespace {

TEST(StringsDocs, SectionsInManualOrder) {
  const auto& docs = Strings::docs();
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
  ASSERT_EQ(docs.size(), std::size(expected));
  for (size_t i = 0; i < docs.size(); ++i) {
    EXPECT_EQ(docs[i].first, expected[i].name) << i;
    EXPECT_EQ(docs[i].second.first, expected[i].title) << i;
    // Every body opens with its own title line.
    EXPECT_EQ(docs[i].second.second.rfind(std::string(expected[i].title) + "\n", 0), 0u) << i;
  }
  EXPECT_NE(docs[0].second.second.find("Version 2.26.12"), std::string::npos);
}

class StringsPrinted : public DriverTest::Fixture {};

TEST_F(StringsPrinted, TopicsListTheThirteenNamedSections) {
  Main::printManualFrom("topics", Strings::docs());
  size_t lines = 0;
  for (size_t p = out.find("\n   "); p != std::string::npos; p = out.find("\n   ", p + 1)) ++lines;
  EXPECT_EQ(lines, 13u) << out;
  EXPECT_NE(out.find("          about About Twyned\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Junk"), std::string::npos);
  EXPECT_EQ(out.find("Preface"), std::string::npos);
}

TEST_F(StringsPrinted, UnnamedSectionsCannotBeAskedFor) {
  for (const char* topic : {"Junk", "Preface", ""}) {
    out.clear();
    Main::printManualFrom(topic, Strings::docs());
    EXPECT_EQ(out.rfind("Documentation topic " + std::string(topic) + " not recognized:", 0), 0u)
        << out;
  }
  out.clear();
  Main::printManualFrom("all", Strings::docs());
  EXPECT_NE(out.find("Reference Guide\n"), std::string::npos);
  EXPECT_EQ(out.find("Junk"), std::string::npos);
}

}  // namespace
