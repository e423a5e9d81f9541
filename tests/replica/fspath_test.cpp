/*
 * Checks how Fspath puts directory names into canonical form, splits and joins them, and finds
 * real directories and links on disk. The tests on path text start under Unix rules and then call
 * win32(), so the order inside a test matters: what follows that call expects drive and share
 * roots to be recognised. The tests on disk work in temporary directories, and the canonize tests
 * also move the process's current directory and check that it is left where it was. Failures are
 * compared by their full message, through helpers that turn the exception into a string.
 */
#include "replica/fspath.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/failure.h"
#include "platform/marshal.h"
#include "platform/posix.h"
#include "replica/case.h"
#include "replica/paths_fixture.h"

namespace {

namespace fs = std::filesystem;

// The current directory belongs to the whole process, so a test that moves it would change where
// the next one starts. The fixture therefore notes it before the test body and goes back to it
// afterwards.
class FspathTest : public PathsTest::Env {
 protected:
  void SetUp() override {
    Env::SetUp();
    Case::init();
    Path::init();
    Fspath::init();
    startDir_ = Posix::getcwd();
  }
  void TearDown() override {
    // A TempDir is a local of the test body and is gone by now, so the process may be standing in
    // a directory that no longer exists. Going back by the recorded name works from there too.
    Posix::chdir(startDir_);
    Env::TearDown();
  }
  std::string startDir_;
};

// A round trip, so that what is compared is the canonical text and not the text that was given.
std::string local(const std::string& s) { return Fspath::toString(Fspath::localString2fspath(s)); }

// The message of the Util::Fatal thrown by canonize. A call that succeeds gives a text that
// matches no expected message, and an exception of another type passes through and fails the test.
std::string fatalOf(const std::optional<std::string>& s) {
  try {
    Fspath::canonize(s);
  } catch (const Util::Fatal& e) {
    return e.what();
  }
  return "no failure";
}

// A final slash goes unless it is part of a root: "/a/b/" loses it, "/" keeps it. Doubled slashes
// inside a path stay, and under Unix rules a backslash is an ordinary character of a name. Under
// Windows rules a bare share is a root, so "//srv/share" gains the final slash that
// "//srv/share/x/" loses.
TEST_F(FspathTest, LocalStringsAreCanonical) {
  struct Case {
    const char *in, *out;
  } unixCases[] = {{"/", "/"},         {"/a/b/", "/a/b"},    {"//", "/"},
                   {"/a//b", "/a//b"}, {"a\\b\\", "a\\b\\"}, {"rel/", "rel"}};
  for (auto c : unixCases) EXPECT_EQ(local(c.in), c.out) << c.in;
  // The empty string names no directory here, whereas canonize takes it for the current one.
  EXPECT_THROW(Fspath::localString2fspath(""), Platform::InvalidArgument);

  win32();
  Case winCases[] = {{"C:\\", "C:/"},
                     {"C:\\x\\", "C:/x"},
                     {"\\\\srv\\share", "//srv/share/"},
                     {"//srv/share/", "//srv/share/"},
                     {"//srv/share/x/", "//srv/share/x"},
                     {"/", "/"},
                     {"c:/", "c:/"}};
  for (auto c : winCases) EXPECT_EQ(local(c.in), c.out) << c.in;
}

TEST_F(FspathTest, RootDirectoriesAndDirnames) {
  EXPECT_TRUE(Fspath::isRootDir("/"));
  // Under Unix rules these are ordinary names; the same texts count as roots after win32() below.
  EXPECT_FALSE(Fspath::isRootDir("C:/"));
  EXPECT_FALSE(Fspath::isRootDir("//srv/share/"));
  EXPECT_EQ(Fspath::dirname("/a/b"), "/a");
  EXPECT_EQ(Fspath::dirname("/a"), "/");
  EXPECT_EQ(Fspath::dirname("a"), ".");
  // The cut is made at the last slash without trimming first, so "/a/new/" has "/a/new" as its
  // parent and "." as its last name. The message expected for "new/" in the canonize failures
  // follows from this.
  EXPECT_EQ(Fspath::dirname("/a/new/"), "/a/new");
  EXPECT_EQ(Fspath::basename("/a/b"), "b");
  EXPECT_EQ(Fspath::basename("/a/"), ".");
  EXPECT_EQ(Fspath::basename("a"), "a");

  win32();
  struct Case {
    const char* text;
    // A Windows root is matched as a whole: a letter, a colon and a slash, or two slashes, a
    // server, a slash, a share and a closing slash. "///share/" fails for its empty server,
    // "//srv//" for its empty share, and "//srv/share" for want of the last slash.
    bool root;
  } roots[] = {
      {"/", true},          {"C:/", true},          {"z:/", true},           {"C:", false},
      {"C:/x", false},      {"//srv/share/", true}, {"//srv/share", false},  {"//srv/", false},
      {"///share/", false}, {"//srv//", false},     {"//srv/share/x", false}};
  for (auto c : roots) EXPECT_EQ(Fspath::isRootDir(c.text), c.root) << c.text;
  EXPECT_EQ(Fspath::dirname("C:/x"), "C:/");
  EXPECT_EQ(Fspath::dirname("C:/"), "C:/");
  EXPECT_EQ(Fspath::dirname("C:/x/y"), "C:/x");
  EXPECT_EQ(Fspath::dirname("a\\b"), "a");
  // The Windows parent of "/x" comes back as a backslash, so it has to go through
  // localString2fspath before it equals the canonical root.
  EXPECT_EQ(Fspath::dirname("/x"), "\\");
  EXPECT_EQ(local(Fspath::dirname("/x")), "/");
}

// Roots already end in a slash and other directories do not, so joining has to add one only for
// the latter: "/r" and "a/b" give "/r/a/b", while "C:/" and "a/b" give "C:/a/b". The share "\\s\h"
// first becomes "//s/h/" and then takes the name directly.
TEST_F(FspathTest, ConcatAndChild) {
  Fspath::t r = Fspath::localString2fspath("/r");
  EXPECT_EQ(Fspath::concat(r, Path::empty), r);
  EXPECT_EQ(Fspath::toString(Fspath::concat(r, Path::fromString("a/b"))), "/r/a/b");
  EXPECT_EQ(
      Fspath::toString(Fspath::concat(Fspath::localString2fspath("/"), Path::fromString("a"))),
      "/a");
  EXPECT_EQ(Fspath::toString(Fspath::child(r, Name::fromString("n"))), "/r/n");
  EXPECT_EQ(Fspath::toString(Fspath::child(Fspath::localString2fspath("/"), Name::fromString("n"))),
            "/n");
  win32();
  EXPECT_EQ(
      Fspath::toString(Fspath::concat(Fspath::localString2fspath("C:/"), Path::fromString("a/b"))),
      "C:/a/b");
  EXPECT_EQ(Fspath::toString(
                Fspath::child(Fspath::localString2fspath("\\\\s\\h"), Name::fromString("n"))),
            "//s/h/n");
}

// The encoding is that of a plain string, so the bytes alone do not show that they hold a valid
// path. Decoding has to refuse the empty string and a string with a NUL in it.
TEST_F(FspathTest, SerialisedValuesAreChecked) {
  Fspath::t f = Fspath::localString2fspath("/a b/c");
  EXPECT_EQ(Marshal::decode<Fspath::t>(Marshal::encode(f)), f);
  EXPECT_EQ(Marshal::encode(f), Marshal::encode(std::string("/a b/c")));
  EXPECT_THROW(Marshal::decode<Fspath::t>(Marshal::encode(std::string())), Util::Fatal);
  // The length is given because a string built from the bare literal would end at the NUL, leaving
  // "/a", which is a valid path.
  EXPECT_THROW(Marshal::decode<Fspath::t>(Marshal::encode(std::string("/a\0b", 4))), Util::Fatal);
}

// The endings start at the last component in which the two paths differ: "/home/a/x" and
// "/home/b/x" share "x", so one more component is taken from each. A path that runs out of
// components first is given whole, as "/y" is against "/x/y", and so are two equal paths.
TEST_F(FspathTest, DifferentSuffix) {
  auto ds = [](const char* a, const char* b) {
    return Fspath::differentSuffix(Fspath::localString2fspath(a), Fspath::localString2fspath(b));
  };
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(ds("/home/a/x", "/home/b/x"), (P{"a/x", "b/x"}));
  EXPECT_EQ(ds("/x/y", "/y"), (P{"x/y", "/y"}));
  EXPECT_EQ(ds("/y", "/x/y"), (P{"/y", "x/y"}));
  EXPECT_EQ(ds("/same", "/same"), (P{"/same", "/same"}));
  EXPECT_EQ(ds("/", "/a/b"), (P{"/", "/a/b"}));
  EXPECT_EQ(ds("/home/u/r1", "/home/u/r2"), (P{"r1", "r2"}));
}

// The expected names are built from the temporary directory's own path, and links and ".." must be
// gone from the results. A last component that does not exist is allowed as long as its parent can
// be entered: "link/new" gives the real name of "link" with "new" added.
TEST_F(FspathTest, CanonizeFindsTheRealDirectoryAndComesBack) {
  PathsTest::TempDir tmp;
  fs::create_directories(tmp / "d/sub");
  fs::create_directory_symlink(tmp / "d", tmp / "link");
  Posix::chdir(tmp.path());
  struct Case {
    std::optional<std::string> in;
    std::string out;
  } cases[] = {{std::nullopt, tmp.path()},
               {"", tmp.path()},
               {"d", tmp / "d"},
               {"d/sub/", tmp / "d/sub"},
               {"link/sub", tmp / "d/sub"},  // links resolved by the directory change
               {"d/../d/sub/..", tmp / "d"},
               {tmp / "d//sub", tmp / "d/sub"},
               {"new", tmp / "new"},  // missing, parent exists
               {"link/new", tmp / "d/new"},
               {"/", "/"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Fspath::toString(Fspath::canonize(c.in)), c.out) << c.in.value_or("<none>");
    // Checked after every case, since the relative names that follow in the table would otherwise
    // be looked up in the wrong place.
    EXPECT_EQ(Posix::getcwd(), tmp.path()) << c.in.value_or("<none>");
  }
}

TEST_F(FspathTest, CanonizeFailuresLeaveTheCurrentDirectory) {
  PathsTest::TempDir tmp;
  std::ofstream(tmp / "file") << "x";
  Posix::chdir(tmp.path());
  // Two attempts were made, the path and then its parent, and the message carries the system error
  // of each.
  EXPECT_EQ(fatalOf("missing/new"),
            "Cannot find canonical name of missing/new: unable to cd either to it\n\n"
            "(No such file or directory)\nor to its parent missing\n"
            "(No such file or directory)");
  EXPECT_EQ(Posix::getcwd(), tmp.path());
  // A trailing separator names the directory itself as the parent.
  EXPECT_EQ(fatalOf("new/"),
            "Cannot find canonical name of new/: unable to cd either to it\n\n"
            "(No such file or directory)\nor to its parent new\n(No such file or directory)");
  EXPECT_EQ(fatalOf("file/x"),
            "Cannot find canonical name of file/x: unable to cd either to it\n\n"
            "(Not a directory)\nor to its parent file\n(Not a directory)");
  EXPECT_EQ(Posix::getcwd(), tmp.path());
  // A path holding NUL is refused by the system layer, never cut short.
  EXPECT_EQ(fatalOf(std::string("d\0x", 3)).rfind("Error in canonizing path:\n", 0), 0u);
  EXPECT_EQ(Posix::getcwd(), tmp.path());

  win32();
  // A root has no parent to fall back on, so a single attempt and a single error are reported.
  EXPECT_EQ(fatalOf("Q:\\"),
            "Cannot find canonical name of root directory Q:/\n(No such file or directory)");
  EXPECT_EQ(Posix::getcwd(), tmp.path());
}

TEST_F(FspathTest, CanonizeComesBackWhenItsStartingDirectoryIsGone) {
  PathsTest::TempDir tmp;
  fs::create_directories(tmp / "gone");
  fs::create_directories(tmp / "there");
  // Order matters: the process has to be inside the directory when it is removed, which leaves it
  // in a place that getcwd can no longer name.
  Posix::chdir(tmp / "gone");
  Posix::rmdir(tmp / "gone");
  // The directory has no name any more, but the descriptor still leads back to it.
  EXPECT_EQ(Fspath::toString(Fspath::canonize(tmp / "there")), tmp / "there");
  // The failure is the proof of the return: had canonize left the process in "there", getcwd would
  // have succeeded. The same check follows a call that fails.
  EXPECT_THROW(Posix::getcwd(), Platform::UnixError);
  EXPECT_THROW(Fspath::canonize(tmp / "none/none"), Util::Fatal);
  EXPECT_THROW(Posix::getcwd(), Platform::UnixError);
}

// The result is the directory to work in and the name to use inside it. The split is made on the
// text, so "/r" need not exist. With an empty path under "/" no name is left to split off, which
// is the failure expected here.
TEST_F(FspathTest, FindWorkingDirWithoutLinks) {
  auto r = Fspath::findWorkingDir(Fspath::localString2fspath("/r"), Path::fromString("a/b"));
  EXPECT_EQ(Fspath::toString(r.first), "/r/a");
  EXPECT_EQ(Path::toString(r.second), "b");
  r = Fspath::findWorkingDir(Fspath::localString2fspath("/r"), Path::fromString("a"));
  EXPECT_EQ(Fspath::toString(r.first), "/r");
  EXPECT_EQ(Path::toString(r.second), "a");
  r = Fspath::findWorkingDir(Fspath::localString2fspath("/"), Path::fromString("a"));
  EXPECT_EQ(Fspath::toString(r.first), "/");
  EXPECT_EQ(Path::toString(r.second), "a");
  try {
    Fspath::findWorkingDir(Fspath::localString2fspath("/"), Path::empty);
    FAIL();
  } catch (const Util::Transient& e) {
    EXPECT_STREQ(e.what(), "The path / is a root directory");
  }
  // Without `follow`, a link is the file itself.
  PathsTest::TempDir tmp;
  fs::create_directories(tmp / "elsewhere");
  fs::create_symlink(tmp / "elsewhere/f", tmp / "l");
  r = Fspath::findWorkingDir(Fspath::localString2fspath(tmp.path()), Path::fromString("l"));
  EXPECT_EQ(Fspath::toString(r.first), tmp.path());
  EXPECT_EQ(Path::toString(r.second), "l");
}

// The counterpart of fatalOf for findWorkingDir, whose failures are Util::Transient.
std::string transientOf(const Fspath::t& f, const Path::t& p) {
  try {
    Fspath::findWorkingDir(f, p);
  } catch (const Util::Transient& e) {
    return e.what();
  }
  return "no failure";
}

TEST_F(FspathTest, FindWorkingDirDebugLine) {
  std::string seen;
  Util::setDebugPrinter([](std::string_view category, const std::function<void()>& thunk) {
    if (category == "fspath") thunk();
  });
  // The sink writes into a local string, so the old one has to be put back before the test
  // returns.
  auto old = Util::err().setSink([&](std::string_view bytes) { seen.append(bytes); });
  Fspath::findWorkingDir(Fspath::localString2fspath("/r"), Path::fromString("a/b"));
  Util::err().setSink(old);
  EXPECT_EQ(seen, "Os.findWorkingDir(/r,a/b) = (/r/a,b)\n");
}

TEST_F(FspathTest, FindWorkingDirFollowsMarkedLinks) {
  PathsTest::TempDir tmp;
  fs::create_directories(tmp / "root/d");
  fs::create_directories(tmp / "elsewhere");
  std::ofstream(tmp / "elsewhere/f") << "x";
  fs::create_symlink("../elsewhere/f", tmp / "root/rel");
  fs::create_symlink(tmp / "elsewhere/f", tmp / "root/d/abs");
  fs::create_symlink("loop2", tmp / "root/loop1");
  fs::create_symlink("loop1", tmp / "root/loop2");
  fs::create_symlink("/", tmp / "root/slash");
  fs::create_symlink("//", tmp / "root/slashes");
  fs::create_symlink("missing", tmp / "root/dangling");
  // Chains of 99 and of 100 links, ending at a file.
  for (int i = 0; i < 100; ++i) {
    // Links 0 to 98 lead from c99_0 to the file, which makes 99; the link numbered 99 is created
    // too but lies outside that chain. The other chain uses 0 to 99, which makes 100.
    std::string next = i == 98 ? "../elsewhere/f" : "c99_" + std::to_string(i + 1);
    fs::create_symlink(next, tmp / ("root/c99_" + std::to_string(i)));
    fs::create_symlink(i == 99 ? "../elsewhere/f" : "c100_" + std::to_string(i + 1),
                       tmp / ("root/c100_" + std::to_string(i)));
  }
  // For the chains only the first link is marked, and yet c99_0 is expected to lead to the file:
  // the pattern has to match the path asked for, not the links met on the way.
  for (const char* p : {"Path rel", "Path d/abs", "Name loop*", "Path slash*", "Path dangling",
                        "Path c99_0", "Path c100_0"})
    setPref("follow", p);
  Fspath::t root = Fspath::localString2fspath(tmp / "root");
  auto wd = [&](const char* p) {
    auto r = Fspath::findWorkingDir(root, Path::fromString(p));
    return Fspath::toString(r.first) + " | " + Path::toString(r.second);
  };
  // The text of a relative link is joined to the link's directory as it stands, so the ".." stays
  // in the result. An absolute link replaces the directory altogether.
  EXPECT_EQ(wd("rel"), tmp / "root/../elsewhere | f");
  EXPECT_EQ(wd("d/abs"), tmp / "elsewhere | f");
  // The target need not exist: the links are followed, and then the last name is split off as
  // usual.
  EXPECT_EQ(wd("dangling"), tmp / "root | missing");
  EXPECT_EQ(wd("c99_0"), tmp / "root/../elsewhere | f");
  // Up to 99 links are followed, and the hundredth is refused. Loops end at the same limit, and
  // the message names the path that was asked for rather than the link where the search stopped.
  EXPECT_EQ(transientOf(root, Path::fromString("c100_0")),
            "Too many symbolic links from " + (tmp / "root/c100_0"));
  EXPECT_EQ(transientOf(root, Path::fromString("loop1")),
            "Too many symbolic links from " + (tmp / "root/loop1"));
  EXPECT_EQ(transientOf(root, Path::fromString("slash")),
            "The path " + (tmp / "root/slash") + " is a root directory");
  EXPECT_EQ(transientOf(root, Path::fromString("slashes")),
            "The path " + (tmp / "root/slashes") + " is a root directory");
}

TEST_F(FspathTest, StatLstatAndListing) {
  PathsTest::TempDir tmp;
  std::ofstream(tmp / "f") << "hello";
  fs::create_symlink("f", tmp / "l");
  Fspath::t root = Fspath::localString2fspath(tmp.path());
  Fspath::t l = Fspath::child(root, Name::fromString("l"));
  EXPECT_TRUE(S_ISLNK(Fspath::lstat(l).st_mode));
  EXPECT_TRUE(S_ISREG(Fspath::stat(l).st_mode));
  // Five bytes are the target's "hello"; the link's own size would be that of its text "f", which
  // is 1.
  EXPECT_EQ(Fspath::stat(l).st_size, 5);
  std::vector<std::string> names = Fspath::opendir(root);
  // The order in which a directory lists its entries is not fixed. The comparison also shows that
  // "." and ".." are left out.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"f", "l"}));
  Fspath::t missing = Fspath::child(root, Name::fromString("missing"));
  try {
    Fspath::stat(missing);
    FAIL();
  } catch (const Platform::UnixError& e) {
    EXPECT_EQ(e.code(), ENOENT);
  }
  EXPECT_THROW(Fspath::opendir(missing), Platform::UnixError);
}

}  // namespace
