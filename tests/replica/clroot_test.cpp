/*
 * Checks how the text of a replica root is turned into a clroot value, how bad text is refused,
 * and how a value is printed back as text. The fixture gives each test its own preference
 * registry, because the sshversion preference decides which shell name an ssh root gets. Tables of
 * inputs run through parseRoot or clroot2string in a loop, and failure folds the outcome of a
 * parse into one string so that a row can check exception type and text together. Parsing and
 * printing are first checked apart and then chained in a round trip.
 */
#include "replica/clroot.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "platform/failure.h"

namespace {

using Clroot::clroot;
using Clroot::LocalRoot;
using Clroot::ShellRoot;
using Clroot::SocketRoot;
using std::nullopt;

class ClrootTest : public ::testing::Test {
 protected:
  // registry_ is constructed before SetUp runs, so init registers into a registry that belongs to
  // this one test. Calling init twice on the same registry throws Util::Fatal, which is why the
  // registry cannot be shared.
  void SetUp() override { Clroot::init(); }
  Prefs::ScopedRegistry registry_;
};

// "<kind>: <text>" of whatever parseRoot throws, or "ok".
std::string failure(const std::string& s) {
  // The prefix records which type was caught, so a refusal that keeps its text but changes its
  // exception type still fails the comparison. An exception of another type leaves the function
  // and fails the test.
  try {
    Clroot::parseRoot(s);
    return "ok";
  } catch (const Prefs::IllegalValue& e) {
    return std::string("IllegalValue: ") + e.what();
  } catch (const Util::Fatal& e) {
    return std::string("Fatal: ") + e.what();
  } catch (const Platform::InvalidArgument& e) {
    return std::string("Invalid_argument: ") + e.what();
  }
}

TEST_F(ClrootTest, ParsesEachForm) {
  struct Case {
    const char* in;
    clroot out;
  } cases[] = {
      {"/home/u/a", LocalRoot{"/home/u/a"}},
      {"rel/dir", LocalRoot{"rel/dir"}},
      {"", LocalRoot{""}},
      {"c:/data", LocalRoot{"c:/data"}},
      {"C:\\data", LocalRoot{"C:\\data"}},
      {"ftp:x", LocalRoot{"ftp:x"}},
      {"9p://x", LocalRoot{"9p://x"}},
      {"//", LocalRoot{nullopt}},
      {"///tmp", LocalRoot{"tmp"}},
      {"file://", LocalRoot{nullopt}},
      {"file:///", LocalRoot{nullopt}},
      {"file:///a/b", LocalRoot{"a/b"}},
      {"file://host/a", LocalRoot{"//host/a"}},
      {"file://host", LocalRoot{"//host/"}},
      {"file://bob@host/a", LocalRoot{"//host/a"}},
      {"//host/share/x", LocalRoot{"//host/share/x"}},
      {"ssh://host", ShellRoot{"ssh", "host", nullopt, nullopt, nullopt}},
      {"ssh://host/", ShellRoot{"ssh", "host", nullopt, nullopt, nullopt}},
      {"ssh://host//abs/p", ShellRoot{"ssh", "host", nullopt, nullopt, "/abs/p"}},
      {"ssh://bob@h.example.org:2222/rel", ShellRoot{"ssh", "h.example.org", "bob", "2222", "rel"}},
      {"ssh://h:a b@c/p", ShellRoot{"ssh", "h", nullopt, "a b@c", "p"}},
      {"rsh://u_1@h-2/p q", ShellRoot{"rsh", "h-2", "u_1", nullopt, "p q"}},
      {"socket://h:4000/p", SocketRoot{"h", "4000", "p"}},
      {"socket://h:4000", SocketRoot{"h", "4000", nullopt}},
  };
  for (const auto& c : cases) {
    clroot got;
    // A throw here ends the whole test, so a default-constructed got is never compared and the
    // later rows do not run.
    ASSERT_NO_THROW(got = Clroot::parseRoot(c.in)) << c.in;
    EXPECT_EQ(got, c.out) << c.in;
  }
}

// Every refusal is a plain fatal error that names the text and, where the protocol is known,
// says how such a root is written.
const std::string fileForm = ".  A file root is written file:///path or file://host/path.";
// Each form text starts with the full stop and spaces that close the message before it, so the
// rows append it with no separator.
const std::string rshForm = ".  An rsh root is written rsh://[user@]host/path.";
const std::string sshForm = ".  An ssh root is written ssh://[user@]host[:port]/path.";
const std::string socketForm = ".  A socket root is written socket://host:port/path.";
const std::string anyForm =
    ".  A root is a local path, or begins with file://, ssh://, rsh:// or socket://.";

TEST_F(ClrootTest, RefusesWithTheirTexts) {
  struct Case {
    std::string in, error;
  } cases[] = {
      {"twyned://h/p",
       "protocol twyned has been deprecated, use file, ssh, rsh, or socket instead (in the root "
       "twyned://h/p)"},
      {"SSH://h/p", "unrecognized protocol SSH in the root SSH://h/p" + anyForm},
      {"http://h/p", "unrecognized protocol http in the root http://h/p" + anyForm},
      {"c://x", "unrecognized protocol c in the root c://x" + anyForm},
      {"ssh:h/p", "ill-formed root specification ssh:h/p (ssh: must be followed by //)"},
      {"file:/tmp", "ill-formed root specification file:/tmp (file: must be followed by //)"},
      {"socket:", "ill-formed root specification socket: (socket: must be followed by //)"},
      {"rsh:/x", "ill-formed root specification rsh:/x (rsh: must be followed by //)"},
      {"ssh://h!x/p", "ill-formed root specification ssh://h!x/p" + sshForm},
      {"ssh://a@b@c/p", "ill-formed root specification ssh://a@b@c/p" + sshForm},
      {"file://@/p", "ill-formed root specification file://@/p" + fileForm},
      {"file://bob@/p", "file://bob@/p: missing host" + fileForm},
      {"file://:12/p", "file://:12/p: missing host" + fileForm},
      {"file://h:12/p",
       "file://h:12/p: ill-formed (cannot use a port number with file)" + fileForm},
      {"rsh:///p", "rsh:///p: missing host" + rshForm},
      {"rsh://bob@/p", "rsh://bob@/p: missing host" + rshForm},
      {"rsh://h:1/p", "rsh://h:1/p: ill-formed (cannot use a port number with rsh)" + rshForm},
      {"ssh://", "ssh://: missing host" + sshForm},
      {"ssh://:22/p", "ssh://:22/p: missing host" + sshForm},
      {"socket://u@h:1/p",
       "socket://u@h:1/p: ill-formed (cannot use a user with socket)" + socketForm},
      {"socket://u@:1/p", "socket://u@:1/p: missing host" + socketForm},
      {"socket://:1/p", "socket://:1/p: missing host" + socketForm},
      {"socket://h/p",
       "socket://h/p: ill-formed (must give a port number with socket)" + socketForm},
      {"socket:///p", "socket:///p: ill-formed (must give a port number with socket)" + socketForm},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.in), "Fatal: " + c.error) << c.in;
}

// A user or host that begins with "-" would be read by the remote shell as an option.
TEST_F(ClrootTest, RefusesShellOptionsInUserAndHost) {
  // "-oProxyCommand=x" gets the general ill-formed text rather than the one about a leading dash,
  // so that row pins which refusal comes first. The other rows are well-formed apart from the
  // dash.
  struct Case {
    std::string in, error;
  } cases[] = {
      {"ssh://-v/p", "ssh://-v/p: ill-formed (host may not begin with -)" + sshForm},
      {"ssh://-oProxyCommand=x/p",
       "ill-formed root specification ssh://-oProxyCommand=x/p" + sshForm},
      {"ssh://-lroot@h/p", "ssh://-lroot@h/p: ill-formed (user may not begin with -)" + sshForm},
      {"rsh://-x/p", "rsh://-x/p: ill-formed (host may not begin with -)" + rshForm},
      {"rsh://-u@h/p", "rsh://-u@h/p: ill-formed (user may not begin with -)" + rshForm},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.in), "Fatal: " + c.error) << c.in;
  // Inside the text a "-" is an ordinary character.
  EXPECT_EQ(Clroot::parseRoot("ssh://a-b@h-c/p"),
            clroot(ShellRoot{"ssh", "h-c", "a-b", nullopt, "p"}));
}

TEST_F(ClrootTest, SshVersionSuffix) {
  // The suffix is joined to the shell name at parse time, so it must be set before parseRoot is
  // called.
  Clroot::sshversion.set("2");
  clroot r = Clroot::parseRoot("ssh://h/p");
  EXPECT_EQ(std::get<ShellRoot>(r).shell, "ssh2");
  std::string printed = Clroot::clroot2string(r);
  EXPECT_EQ(printed, "ssh2://h/p");
  // The printed form is not valid input: the suffix becomes part of the protocol name, and "ssh2"
  // is not a known one. A root with a suffix therefore has no place in the round trip below.
  EXPECT_EQ(failure(printed), "Fatal: unrecognized protocol ssh2 in the root ssh2://h/p" + anyForm);
  // rsh ignores it.
  EXPECT_EQ(std::get<ShellRoot>(Clroot::parseRoot("rsh://h/p")).shell, "rsh");
}

TEST_F(ClrootTest, Prints) {
  struct Case {
    clroot in;
    const char* out;
  } cases[] = {
      {LocalRoot{nullopt}, "."},
      {LocalRoot{"/a/b"}, "/a/b"},
      {LocalRoot{""}, ""},
      {LocalRoot{"ssh:x"}, "file:///ssh:x"},
      {LocalRoot{"file:"}, "file:///file:"},
      {LocalRoot{"socket:/q"}, "file:///socket:/q"},
      {LocalRoot{"xssh:x"}, "xssh:x"},
      {LocalRoot{"//h/p"}, "//h/p"},
      {ShellRoot{"ssh", "h", "u", "22", "p/q"}, "ssh://u@h:22/p/q"},
      {ShellRoot{"rsh", "h", nullopt, nullopt, nullopt}, "rsh://h/"},
      {SocketRoot{"h", "9", "p"}, "socket://h:9/p"},
      {SocketRoot{"h", "9", nullopt}, "socket://h:9/"},
  };
  for (const auto& c : cases) EXPECT_EQ(Clroot::clroot2string(c.in), c.out) << c.out;
}

// Printing then parsing gives back the same root.
TEST_F(ClrootTest, RoundTrips) {
  const clroot roots[] = {
      LocalRoot{"/a/b"},
      LocalRoot{"ssh:x"},
      LocalRoot{"rsh://not/remote"},
      LocalRoot{"//host/p"},
      ShellRoot{"ssh", "h.org", "bob", "2222", "dir/sub"},
      ShellRoot{"ssh", "h", nullopt, nullopt, "/abs"},
      ShellRoot{"rsh", "h", "u", nullopt, nullopt},
      SocketRoot{"127.0.0.1", "4000", "p"},
  };
  for (const auto& r : roots) {
    std::string s = Clroot::clroot2string(r);
    EXPECT_EQ(Clroot::parseRoot(s), r) << s;
  }
}

TEST_F(ClrootTest, RegistersSshversionHidden) {
  const Prefs::Entry* e = Prefs::registry().find("sshversion");
  // The pointer is dereferenced next, so a missing entry has to end the test here.
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->shortDoc, "*optional version suffix for ssh command [1 or 2]");
  EXPECT_EQ(Clroot::sshversion.read(), "");
  // SetUp has already run init on this registry, so this second call must be refused.
  EXPECT_THROW(Clroot::init(), Util::Fatal);
}

}  // namespace
