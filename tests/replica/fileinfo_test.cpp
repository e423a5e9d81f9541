#include "replica/fileinfo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <string>

#include "platform/marshal.h"
#include "replica/tmpdir_fixture.h"
#include "twbase/prefs.h"
#include "twbase/util.h"

namespace {

using Fileinfo::fileType;

void setMtime(const std::string& path, double t) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(t);
  ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>((t - static_cast<double>(ts[0].tv_sec)) * 1e9);
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

struct stat lstatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

class FileinfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Util::init();
    Path::init();
    Props::init();
    Osx::init();
    Fileinfo::init();
  }
  void TearDown() override { Util::init(); }
  Fspath::t root() const { return Fspath::localString2fspath(dir.path()); }
  Fileinfo::t get(const std::string& p, bool follow = false) {
    return Fileinfo::get(follow, root(), Path::fromString(p));
  }
  std::tuple<Fileinfo::t, bool, bool> unchanged(const std::string& p, const Fileinfo::t& old) {
    return Fileinfo::unchanged(root(), Path::fromString(p), old);
  }

  Prefs::ScopedRegistry registry;
  TestFs::TmpDir dir;
};

TEST_F(FileinfoTest, TypeNames) {
  EXPECT_EQ(Fileinfo::type2string(fileType::FILE), "file");
  EXPECT_EQ(Fileinfo::type2string(fileType::ABSENT), "nonexistent");
  EXPECT_EQ(Fileinfo::type2string(fileType::SYMLINK), "symlink");
  EXPECT_EQ(Fileinfo::type2string(fileType::DIRECTORY), "dir");
}

TEST_F(FileinfoTest, KindsAndFields) {
  dir.write("f", "12345");
  ::mkdir((dir / "d").c_str(), 0755);
  ::symlink("f", (dir / "l").c_str());
  ::symlink("missing", (dir / "dangling").c_str());

  Fileinfo::t f = get("f");
  struct stat st = lstatOf(dir / "f");
  EXPECT_EQ(f.fileType, fileType::FILE);
  EXPECT_EQ(f.inode, static_cast<long>(st.st_ino & 0x3FFFFFFF));
  EXPECT_DOUBLE_EQ(f.ctime, st.st_ctim.tv_sec + st.st_ctim.tv_nsec / 1e9);
  EXPECT_EQ(f.props.length, 5);
  EXPECT_EQ(f.props, Props::get(st, f.osxInfo));
  EXPECT_EQ(f.osxInfo, (Osx::info{Osx::NoRess{}, "F"}));

  Fileinfo::t d = get("d");
  EXPECT_EQ(d.fileType, fileType::DIRECTORY);
  EXPECT_EQ(d.props.length, 0);
  EXPECT_EQ(d.osxInfo.finderInfo, "D");
  // Without the follow predicate a link is a link, even when asked to follow.
  EXPECT_EQ(get("l").fileType, fileType::SYMLINK);
  EXPECT_EQ(get("l", true).fileType, fileType::SYMLINK);
  EXPECT_EQ(get("dangling").fileType, fileType::SYMLINK);

  Fileinfo::t none;
  none.osxInfo = Osx::info{Osx::NoRess{}, ""};
  EXPECT_EQ(get("missing"), none);
  EXPECT_EQ(get("f/under-a-file"), none);  // ENOTDIR
  EXPECT_EQ(get("missing").props, Props::dummy);
}

TEST_F(FileinfoTest, FollowedLinks) {
  Prefs::loadStrings({"follow = Name l*"});
  dir.write("f", "12345");
  ::mkdir((dir / "d").c_str(), 0755);
  ::symlink("f", (dir / "lf").c_str());
  ::symlink("d", (dir / "ld").c_str());
  ::symlink("missing", (dir / "lmissing").c_str());
  ::symlink("f", (dir / "other").c_str());
  Fileinfo::t f = get("lf", true);
  EXPECT_EQ(f.fileType, fileType::FILE);
  EXPECT_EQ(f.inode, get("f").inode);
  EXPECT_EQ(f.props.length, 5);
  EXPECT_EQ(get("ld", true).fileType, fileType::DIRECTORY);
  // Only a path taken from a replica root (followLinks) and named by `follow` is followed.
  EXPECT_EQ(get("lf", false).fileType, fileType::SYMLINK);
  EXPECT_EQ(get("other", true).fileType, fileType::SYMLINK);
  try {
    get("lmissing", true);
    FAIL();
  } catch (const Util::Transient& e) {
    EXPECT_EQ(std::string(e.what()),
              "Path " + (dir / "lmissing") + " is marked 'follow' but its target is missing");
  }
}

// An entry of an open directory has the status that its path has, links not followed, and the
// error that its path would give.
TEST_F(FileinfoTest, StatusOfAnEntryOfAnOpenDirectory) {
  dir.write("f", "12345");
  ::symlink("f", (dir / "l").c_str());
  const int d = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(d, 0);
  for (const char* name : {"f", "l"}) {
    SCOPED_TRACE(name);
    const Fileinfo::Lstat at = Fileinfo::lstatAt(d, name);
    const Fileinfo::Lstat byPath = Fileinfo::lstatAhead(dir / name);
    EXPECT_EQ(at.error, 0);
    EXPECT_EQ(at.st.st_ino, byPath.st.st_ino);
    EXPECT_EQ(at.st.st_mode, byPath.st.st_mode);
  }
  EXPECT_EQ(Fileinfo::lstatAt(d, "missing").error, ENOENT);
  EXPECT_EQ(Fileinfo::lstatAt(d, "f/under-a-file").error, EINVAL);  // one name, not a path
  ::close(d);
  // The same through DirLstats, and by path where the directory cannot be opened.
  const Fileinfo::DirLstats entries(root());
  EXPECT_EQ(entries.of(Name::fromString("l")).st.st_ino, Fileinfo::lstatAhead(dir / "l").st.st_ino);
  EXPECT_EQ(Fileinfo::DirLstats(root()).of(Name::fromString("missing")).error, ENOENT);
  const Fileinfo::DirLstats none(Fspath::localString2fspath(dir / "f"));  // not a directory
  EXPECT_EQ(none.of(Name::fromString("x")).error, ENOTDIR);
}

TEST_F(FileinfoTest, SerialisedValuesRoundTrip) {
  dir.write("f", "12345");
  Fileinfo::t f = get("f");
  EXPECT_EQ(Marshal::decode<Fileinfo::t>(Marshal::encode(f)), f);
  for (Fileinfo::stamp s :
       {Fileinfo::stamp(Fileinfo::InodeStamp{77}), Fileinfo::stamp(Fileinfo::CtimeStamp{1.5})})
    EXPECT_EQ(Marshal::decode<Fileinfo::stamp>(Marshal::encode(s)), s);
  Osx::ressStamp r = Osx::AppleDoubleRess<std::monostate>{3, 2.5, 0.0, 9, {}};
  EXPECT_EQ(Marshal::decode<Osx::ressStamp>(Marshal::encode(r)), r);
  Osx::info i{Osx::AppleDoubleRess<Osx::RessRef>{3, 2.5, 0.0, 9, {"/x/._y", 82}}, "FTEXT"};
  EXPECT_EQ(Marshal::decode<Osx::info>(Marshal::encode(i)), i);
  std::string bytes = Marshal::encode(f);
  EXPECT_THROW(Marshal::decode<Fileinfo::t>(bytes.substr(0, bytes.size() - 1)), Util::Fatal);
  // A file type outside the four kinds.
  EXPECT_THROW(Marshal::decode<Fileinfo::fileType>(Marshal::encode(std::int64_t{4})), Util::Fatal);
}

TEST_F(FileinfoTest, DevicesPipesAndSocketsAreUnknown) {
  ASSERT_EQ(::mkfifo((dir / "p").c_str(), 0600), 0);
  try {
    get("p");
    FAIL();
  } catch (const Util::Transient& e) {
    EXPECT_EQ(std::string(e.what()), "path " + (dir / "p") + " has unknown file type");
  }
}

TEST_F(FileinfoTest, OtherSystemErrorsAreTransient) {
  auto expectQueryError = [&](const std::string& p) {
    try {
      get(p);
      ADD_FAILURE() << p;
    } catch (const Util::Transient& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Error in querying file information:\n", 0), 0u)
          << e.what();
    }
  };
  // A parent that is a loop of links (ELOOP).
  ::symlink("loop", (dir / "loop").c_str());
  expectQueryError("loop/f");
  // An unreadable parent (EACCES); root reads everything.
  if (::geteuid() != 0) {
    ::mkdir((dir / "locked").c_str(), 0700);
    dir.write("locked/f", "x");
    ::chmod((dir / "locked").c_str(), 0);
    expectQueryError("locked/f");
    ::chmod((dir / "locked").c_str(), 0700);
  }
}

TEST_F(FileinfoTest, Stamps) {
  dir.write("f", "x");
  Fileinfo::t f = get("f");
  EXPECT_EQ(Fileinfo::makeStamp(f), Fileinfo::stamp(Fileinfo::InodeStamp{f.inode}));
  EXPECT_EQ(Fileinfo::ressStamp(f), Osx::ressStamp(Osx::NoRess{}));
  Util::setOsTypeForTesting(Util::OsType::Win32);
  EXPECT_EQ(Fileinfo::makeStamp(f), Fileinfo::stamp(Fileinfo::CtimeStamp{0.0}));
  Util::init();
  Prefs::loadStrings({"pretendwin = true"});
  EXPECT_EQ(Fileinfo::makeStamp(f), Fileinfo::stamp(Fileinfo::CtimeStamp{0.0}));
  EXPECT_EQ(Fileinfo::makeStamp(get("missing")), Fileinfo::stamp(Fileinfo::CtimeStamp{0.0}));
}

TEST_F(FileinfoTest, SetWritesAndChecksProperties) {
  Prefs::loadStrings({"times = true"});
  dir.write("f", "x");
  dir.write("g", "y");
  ::chmod((dir / "f").c_str(), 0644);
  ::chmod((dir / "g").c_str(), 0640);
  setMtime(dir / "g", 2000000000.0);
  Fileinfo::t f = get("f");
  ASSERT_TRUE(std::holds_alternative<Props::Time::Synced>(f.props.time));

  // Update where only the time changed: the time is written, the permissions (changed on disk
  // meanwhile) are left alone.
  Props::t wanted = Props::setLength(f.props, 1);
  wanted.time = Props::Time::Synced{1000000000.0};
  ::chmod((dir / "f").c_str(), 0600);
  Fileinfo::set(root(), Path::fromString("f"), Fileinfo::Update{f.props}, wanted);
  struct stat st = lstatOf(dir / "f");
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Set writes everything it knows.
  Props::t p = f.props;
  p.perm = Props::Perm::t{0640, -1};
  p.time = Props::Time::Synced{1100000000.0};
  Fileinfo::set(root(), Path::fromString("f"), Fileinfo::Set{f.props}, p);
  st = lstatOf(dir / "f");
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);

  // Copy starts from the other file's current properties.
  Fileinfo::set(root(), Path::fromString("f"), Fileinfo::Copy{Path::fromString("g")},
                Props::setLength(get("g").props, 1));
  st = lstatOf(dir / "f");
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 2000000000);

  // A file that vanished: a transient failure, not a raw system error.
  EXPECT_THROW(Fileinfo::check(root(), Path::fromString("gone"), p), Util::Transient);
}

// The calls below start early in a second: a wait for the file to settle lasts until the second
// ends, so a call that returns within the second it began in did not wait.
void awaitEarlyInASecond() {
  while (std::fmod(Util::time(), 1.0) > 0.3) ::usleep(20000);
}

TEST_F(FileinfoTest, UnchangedForAFileAtRest) {
  dir.write("f", "stable");
  setMtime(dir / "f", 1500000000.25);
  Fileinfo::t old = get("f");
  // A loaded machine may stall a call past the second's end: only then is it tried again.
  bool waited = true;
  for (int attempt = 0; attempt < 3 && waited; ++attempt) {
    awaitEarlyInASecond();
    const double second = std::floor(Util::time());
    auto [now, data, ress] = unchanged("f", old);
    waited = std::floor(Util::time()) != second;
    EXPECT_TRUE(data);
    EXPECT_TRUE(ress);
    EXPECT_EQ(now, old);
  }
  EXPECT_FALSE(waited) << "a file at rest made every call wait for the second to end";
}

TEST_F(FileinfoTest, UnchangedWaitsForAFileWrittenThisSecond) {
  // The kernel stamps a file a few milliseconds behind the clock, so a write just after a second
  // boundary can carry the previous second: still recent. Stamp the file just before the
  // boundary of the second the call starts in; when a loaded machine stalls the call into the
  // next second the file is no longer recent, and the case is tried again.
  bool tried = false;
  for (int attempt = 0; attempt < 5 && !tried; ++attempt) {
    awaitEarlyInASecond();
    dir.write("f", "fresh");
    const double second = std::floor(Util::time());
    setMtime(dir / "f", second - 0.02);
    Fileinfo::t old = get("f");
    auto [now, data, ress] = unchanged("f", old);
    if (data && Util::time() >= second + 1.0) continue;  // may have started a second late
    tried = true;
    EXPECT_FALSE(data);
    // It waited until the second ended, when a new write would get a new stamp.
    EXPECT_GE(Util::time(), Props::Time::extract(old.props.time) + 1.0);
    EXPECT_EQ(now, old);
    // A second later nothing changed and it can be trusted.
    auto [again, data2, ress2] = unchanged("f", now);
    EXPECT_TRUE(data2);
    EXPECT_TRUE(ress2);
  }
  EXPECT_TRUE(tried);
  // A time set far ahead of the clock is not a write in progress.
  setMtime(dir / "f", Util::time() + 3600.0);
  auto [ahead, data3, ress3] = unchanged("f", get("f"));
  EXPECT_TRUE(data3);
}

TEST_F(FileinfoTest, UnchangedCatchesRewritesThatTimeToleranceHides) {
  struct Case {
    const char* name;
    bool times;
    std::string rewrite;
    double mtimeAfter;
  } cases[] = {
      // Same length, time one second later: "similar" with times on (same even second).
      {"sameLengthNewTime", true, "ABCDEF", 1500000001.0},
      // Same length and whole second, different fraction.
      {"fraction", false, "ABCDEF", 1500000000.5},
      // Longer contents with the old time put back.
      {"longer", false, "abcdefgh", 1500000000.0},
  };
  for (const auto& c : cases) {
    Prefs::loadStrings({std::string("times = ") + (c.times ? "true" : "false")});
    dir.write("f", "abcdef");
    setMtime(dir / "f", 1500000000.0);
    Fileinfo::t old = get("f");
    dir.write("f", c.rewrite);  // in place: same inode
    setMtime(dir / "f", c.mtimeAfter);
    auto [now, data, ress] = unchanged("f", old);
    EXPECT_FALSE(data) << c.name;
    EXPECT_EQ(now.inode, old.inode) << c.name;
  }
  // And a file that went away.
  Fileinfo::t old = get("f");
  ::unlink((dir / "f").c_str());
  auto [now, data, ress] = unchanged("f", old);
  EXPECT_EQ(now.fileType, fileType::ABSENT);
  EXPECT_FALSE(data);
}

}  // namespace
