#include "driver/strings.h"

namespace Strings {

namespace {

// Only the manual's fixed frame is carried: names, titles and order, each body opening with its
// title line. The prose of the bodies is not written yet.
Section section(const char* name, const char* title, const std::string& rest = "") {
  return {name, {title, std::string(title) + "\n" + rest}};
}

std::vector<Section> build() {
  return {
      section("about", "About Twyned", "\n   Version 2.26.12\n"),
      section("", "Preface"),
      section("people", "People"),
      section("lists", "Mailing Lists and Bug Reporting"),
      section("status", "Development Status"),
      section("copying", "Copying"),
      section("ack", "Acknowledgements"),
      section("install", "Installation"),
      section("tutorial", "Tutorial"),
      section("basics", "Basic Concepts"),
      section("failures", "Invariants"),
      section("", "Reference Guide"),
      section("running", "Running Twyned"),
      section("ssh", "Installing Ssh"),
      section("news", "Changes in Version 2.26.12"),
      section("", "Junk"),
  };
}

}  // namespace

const std::vector<Section>& docs() {
  static const std::vector<Section> sections = build();
  return sections;
}

}  // namespace Strings
