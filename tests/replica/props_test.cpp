/*
 * Checks the file properties that are compared and copied between replicas: permissions, owner and
 * group, modification time, Finder type and creator, and the record that holds them with the
 * length. The pure operations are tested on literal values: similar compares, diff reduces a
 * record to what has to change, override lays that change over another record, and strip drops
 * what is not synchronized. The tests on real files follow the path set, stat, get, check in a
 * temporary directory. Preferences decide what is compared, so many tests switch them halfway and
 * repeat a question; hashes must stay the same whatever they say. The umask, the host type and the
 * resource fork switch are further state outside the records.
 */
#include "replica/props.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/marshal.h"
#include "platform/posix.h"
#include "replica/osx.h"
#include "replica/paths_fixture.h"
#include "replica/twutil.h"

namespace {

using namespace std::string_literals;
using Props::Id::IdIgnore;
using Props::Id::IdNamed;
using Props::Id::IdNumeric;
using Props::Time::NotSynced;
using Props::Time::Synced;

class PropsTest : public PathsTest::Env {
 protected:
  // The base SetUp has to come first because it creates the registry that the following init calls
  // work with. Leaving it out would also skip Util::init.
  void SetUp() override {
    Env::SetUp();
    Twutil::init();
    Osx::init();
    Props::init();
  }
  // The value is passed on in decimal, so perms(01777) gives the preference the text "1023"; -1
  // selects all bits.
  static void perms(long v) { setPref("perms", std::to_string(v)); }
  // The mask tells which of the bits are known: -1 means all of them, 0 none.
  static Props::Perm::t perm(long bits, long mask) { return {bits, mask}; }
  static Fspath::t root(const PathsTest::TempDir& d) {
    return Fspath::localString2fspath(d.path());
  }
  static struct stat statOf(const std::string& p) { return Posix::stat(p); }
  // Stands for a file without resource fork or Finder data. It is static, so the returned
  // reference stays valid after the call.
  static const Osx::info& noOsx() {
    static const Osx::info i{Osx::NoRess{}, ""};
    return i;
  }
};

// Returns the message of a Transient error, or a fixed text if nothing was thrown. Other
// exceptions, Fatal included, are not caught and fail the test.
template <class F>
std::string transientOf(F&& f) {
  try {
    f();
  } catch (const Util::Transient& e) {
    return e.message();
  }
  return "no failure";
}

// --- Permissions ---

TEST_F(PropsTest, PermSimilarNeedsEverySynchronizedBitKnownAndEqual) {
  // Two values are similar when both masks cover the preference and the bits agree within it. With
  // 0200, 0644 and 0640 are similar because they differ in 0004, which is not synchronized. With
  // preference 0 even a value with no known bits is similar to anything.
  struct Case {
    long perms;
    Props::Perm::t a, b;
    bool similar;
  } cases[] = {
      {01777, {0644, -1}, {0640, -1}, false},
      {0200, {0644, -1}, {0640, -1}, true},
      {01777, {0644, -1}, {0644, 0777}, false},  // the sticky bit is not known on one side
      {0777, {0644, -1}, {0644, 0777}, true},
      {01777, {0, 0}, {0644, -1}, false},
      {0, {0, 0}, {0644, -1}, true},
      {-1, {04644, -1}, {0644, -1}, false},
      {01777, {04644, -1}, {0644, -1}, true},  // set-uid is not synchronized by default
  };
  for (const auto& c : cases) {
    perms(c.perms);
    EXPECT_EQ(Props::Perm::similar(c.a, c.b), c.similar)
        << std::oct << c.perms << " " << c.a.bits << " " << c.b.bits;
  }
}

TEST_F(PropsTest, PermOverrideStripDiff) {
  perms(01777);
  // Bits under the second mask come from the second value, the others from the first: 0644 without
  // 0077 is 0600, and 0600 has nothing to add there.
  EXPECT_EQ(Props::Perm::override(perm(0644, -1), perm(0600, 0077)), perm(0600, 0077));
  EXPECT_EQ(Props::Perm::override(perm(0644, -1), perm(0755, -1)), perm(0755, 01777));
  // The set-uid bit lies outside 01777, so it is kept from the first value although the second
  // claims to know all its bits.
  EXPECT_EQ(Props::Perm::override(perm(04644, -1), perm(0600, -1)), perm(04600, 01777));
  EXPECT_EQ(Props::Perm::strip(perm(04755, -1)), perm(04755, 01777));
  // The mask keeps just the synchronized bits that differ: 0644 xor 0600 is 0044. If one side
  // knows nothing, as in the next line, the mask is 0 and nothing will be changed.
  EXPECT_EQ(Props::Perm::diff(perm(0644, -1), perm(0600, -1)), perm(0600, 0044));
  EXPECT_EQ(Props::Perm::diff(perm(0644, 0), perm(0600, -1)), perm(0600, 0));
  // What the engine does: lay only the change over what is on disk.
  Props::Perm::t onDisk = perm(0664, -1);
  // The diff is 0640 with mask 0004, so only the read bit for others is cleared. The group write
  // bit found on disk survives: 0664 becomes 0660, not 0640.
  EXPECT_EQ(Props::Perm::override(onDisk, Props::Perm::diff(perm(0644, -1), perm(0640, -1))),
            perm(0660, 0004));
}

// A question mark stands for a bit that is unknown or not synchronized. The sticky bit adds a
// leading "t" only when it is set, so the text is nine or ten characters long.
TEST_F(PropsTest, PermTexts) {
  perms(01777);
  EXPECT_EQ(Props::Perm::toString(perm(0644, -1)), "rw-r--r--");
  EXPECT_EQ(Props::Perm::toString(perm(01644, -1)), "trw-r--r--");
  EXPECT_EQ(Props::Perm::toString(perm(0, 0)), "unknown permissions");
  EXPECT_EQ(Props::Perm::syncedPartsToString(perm(0644, 0200)), "?w???????");
  EXPECT_EQ(Props::Perm::syncedPartsToString(perm(0, 0)), "unknown permissions");
  EXPECT_EQ(Props::Perm::syncedPartsToString(perm(01000, 01000)), "t?????????");
  perms(-1);
  EXPECT_EQ(Props::Perm::toString(perm(01755, -1)), "trwxr-xr-x");
  EXPECT_EQ(Props::Perm::toString(perm(06755, -1)), "rwxr-xr-x");  // set-uid/gid never shown
  // The preference hides bits even when the value knows them: 0640 leaves owner read, owner write
  // and group read, and the other six places become question marks.
  perms(0640);
  EXPECT_EQ(Props::Perm::toString(perm(0777, -1)), "rw?r?????");  // x bits unknown
}

TEST_F(PropsTest, PermInitForWindowsKeepsOnlyTheOwnerWriteBit) {
  // With just 0200 compared, the text shrinks to read-write or read-only, and 0644 and 0600 count
  // as similar because both have that bit.
  Props::init(true);
  EXPECT_EQ(Props::Perm::get(statOf("/"), noOsx()).mask, 0200);
  EXPECT_EQ(Props::Perm::toString(perm(0644, -1)), "read-write");
  EXPECT_EQ(Props::Perm::toString(perm(0444, -1)), "read-only");
  EXPECT_EQ(Props::Perm::toString(perm(0444, 0)), "unknown permissions");
  EXPECT_TRUE(Props::Perm::similar(perm(0644, -1), perm(0600, -1)));
  perms(-1);
  Props::Perm::init(false);
  EXPECT_EQ(Props::Perm::get(statOf("/"), noOsx()).mask, 07777);
}

TEST_F(PropsTest, PermDefaultsFollowTheUmask) {
  // The umask belongs to the whole process, so the defaults are gathered while 027 is in force and
  // compared once it is restored. Expected values are 0666 without 027 = 0640 for files and 0777
  // without 027 = 0750 for directories; 0600 has no bit in common with 027 and stays.
  mode_t old = ::umask(027);
  Props::Perm::t f, s, d;
  {
    Prefs::ScopedRegistry fresh;
    Osx::init();
    Props::init();
    f = Props::Perm::fileDefault();
    s = Props::Perm::fileSafe();
    d = Props::Perm::dirDefault();
  }
  ::umask(old);
  EXPECT_EQ(f, perm(0640, -1));
  EXPECT_EQ(s, perm(0600, -1));
  EXPECT_EQ(d, perm(0750, -1));
  // There is no call that merely reads the umask, so it is set to the same value again and the
  // returned previous one is compared.
  EXPECT_EQ(::umask(old), old);  // the umask was put back
}

TEST_F(PropsTest, PermSetAndCheckOnRealFiles) {
  PathsTest::TempDir tmp;
  std::ofstream(tmp / "f") << "x";
  Posix::chmod(tmp / "f", 0644);
  Path::t f = Path::fromString("f");
  Props::Perm::set(root(tmp), f, Props::SetKind::Set, perm(0600, 0));
  EXPECT_EQ(statOf(tmp / "f").st_mode & 07777, 0644u);  // nothing known: untouched
  // One known bit is enough for a write, and the write then uses the complete mode, not just the
  // bits under the mask.
  Props::Perm::set(root(tmp), f, Props::SetKind::Set, perm(0751, 0200));
  EXPECT_EQ(statOf(tmp / "f").st_mode & 07777, 0751u);  // all bits written
  Props::Perm::check(root(tmp), f, statOf(tmp / "f"), perm(0751, -1));
  // Only bits under the mask are compared: 0751 and 0700 agree within 0700.
  Props::Perm::check(root(tmp), f, statOf(tmp / "f"), perm(0700, 0700));
  // The suggested value is the mask without the bits that did not take. Wanted 0755 and found 0751
  // differ in 0004, so 0777 becomes 0773.
  EXPECT_EQ(
      transientOf([&] { Props::Perm::check(root(tmp), f, statOf(tmp / "f"), perm(0755, 0777)); }),
      "Failed to set permissions of file " + (tmp / "f") +
          " to rwxr-xr-x: the permissions was set to rwxr-x--x instead. The filesystem "
          "probably does not support all permission bits. You should probably set the "
          "\"perms\" option to 0o773 (or to 0 if you don't need to synchronize "
          "permissions).");
  // Every bit known: the suggestion keeps to the mode bits.
  EXPECT_NE(transientOf([&] {
              Props::Perm::check(root(tmp), f, statOf(tmp / "f"), perm(0755, -1));
            }).find("option to 0o7773 "),
            std::string::npos);
  // rfind with position 0 returns 0 exactly when the text starts with the prefix; the system's own
  // wording after it is left open.
  EXPECT_EQ(transientOf([&] {
              Props::Perm::set(root(tmp), Path::fromString("missing"), Props::SetKind::Set,
                               perm(0600, -1));
            }).rfind("Error in setting permissions:\n", 0),
            0u);
}

// --- Owners and groups ---

TEST_F(PropsTest, IdSimilarityTextsAndHashes) {
  // While the preference is off, any two ids are similar, even a number and a name.
  EXPECT_TRUE(Props::Uid::similar(IdNumeric{5}, IdNumeric{5}));  // preference off
  EXPECT_TRUE(Props::Uid::similar(IdIgnore{}, IdIgnore{}));
  EXPECT_TRUE(Props::Uid::similar(IdNumeric{5}, IdNamed{"x"}));
  setPref("owner", "true");
  EXPECT_TRUE(Props::Uid::similar(IdNumeric{5}, IdNumeric{5}));
  // An ignored id is not similar even to itself once owners are synchronized, since nothing is
  // known about either side.
  EXPECT_FALSE(Props::Uid::similar(IdIgnore{}, IdIgnore{}));
  EXPECT_FALSE(Props::Uid::similar(IdNumeric{5}, IdNumeric{6}));
  // A name made of digits is still a name and does not equal the number.
  EXPECT_FALSE(Props::Uid::similar(IdNamed{"5"}, IdNumeric{5}));
  EXPECT_TRUE(Props::Gid::similar(IdNumeric{5}, IdNumeric{6}));  // group still off
  // IdIgnore is the diff's way of saying that there is nothing to set. Override returns it
  // unchanged below instead of falling back to the first id.
  EXPECT_EQ(Props::Uid::diff(IdNumeric{5}, IdNumeric{5}), Props::Id::t{IdIgnore{}});
  EXPECT_EQ(Props::Uid::diff(IdNumeric{5}, IdNamed{"a"}), Props::Id::t{IdNamed{"a"}});
  EXPECT_EQ(Props::Uid::strip(IdNumeric{5}), Props::Id::t{IdNumeric{5}});
  EXPECT_EQ(Props::Gid::strip(IdNumeric{5}), Props::Id::t{IdIgnore{}});
  EXPECT_EQ(Props::Uid::override(IdNumeric{5}, IdIgnore{}), Props::Id::t{IdIgnore{}});

  EXPECT_EQ(Props::Uid::toString(IdNumeric{1000}), " user=1000");
  EXPECT_EQ(Props::Gid::toString(IdNumeric{0}), " group=0");
  EXPECT_EQ(Props::Gid::syncedPartsToString(IdNamed{"staff"}), " group=staff");
  EXPECT_EQ(Props::Uid::toString(IdIgnore{}), "");

  // An ignored id is hashed as -1 and a numeric one as its number. A name is first hashed to a
  // number of its own, which is pinned here for "alice".
  EXPECT_EQ(Props::Uid::hash(IdIgnore{}, 0), Twutil::hash2(-1, 0));
  EXPECT_EQ(Props::Uid::hash(IdNumeric{100}, 7), Twutil::hash2(100, 7));
  EXPECT_EQ(Props::Gid::hash(IdNamed{"alice"}, 7), Twutil::hash2(13421796, 7));
}

TEST_F(PropsTest, IdNamesMapToNumbersButNeverToZero) {
  auto daemon = Posix::getpwnam("daemon");
  auto daemonGroup = Posix::getgrnam("daemon");
  if (!daemon || !daemonGroup) GTEST_SKIP() << "no user or group daemon";
  EXPECT_EQ(Props::Uid::toNumber(IdIgnore{}), -1);
  EXPECT_EQ(Props::Uid::toNumber(IdNumeric{42}), 42);
  EXPECT_EQ(Props::Uid::toNumber(IdNamed{"daemon"}), static_cast<long>(daemon->uid));
  EXPECT_EQ(Props::Gid::toNumber(IdNamed{"daemon"}), static_cast<long>(daemonGroup->gid));
  // The second round would notice a failed lookup being remembered as a number.
  for (int i = 0; i < 2; ++i) {  // failures are not cached
    EXPECT_EQ(transientOf([] { Props::Uid::toNumber(IdNamed{"no-such-user-x"}); }),
              "No user no-such-user-x");
  }
  EXPECT_EQ(transientOf([] { Props::Gid::toNumber(IdNamed{"no-such-group-x"}); }),
            "No group no-such-group-x");
  // The account exists, but a name that resolves to 0 is refused all the same, so a name sent by
  // the other side cannot hand a file to the superuser. Id 0 can be expressed only as a number.
  EXPECT_EQ(transientOf([] { Props::Uid::toNumber(IdNamed{"root"}); }),
            "Trying to map the non-root user root to user 0");
  EXPECT_EQ(transientOf([] { Props::Gid::toNumber(IdNamed{"root"}); }),
            "Trying to map the non-root group root to group 0");
  // A C string lookup would stop at the embedded NUL and find "daemon". The full name must be
  // rejected, and the message must carry all of its bytes.
  EXPECT_EQ(transientOf([] { Props::Uid::toNumber(IdNamed{"daemon\0x"s}); }), "No user daemon\0x"s);
  win32();  // no user database there
  EXPECT_EQ(transientOf([] { Props::Uid::toNumber(IdNamed{"nobody"}); }), "No user nobody");
}

TEST_F(PropsTest, IdGetAndSetOnRealFiles) {
  auto daemon = Posix::getpwnam("daemon");
  auto daemonGroup = Posix::getgrnam("daemon");
  // Changing the owner to someone else takes root, so other accounts skip this test.
  if (!daemon || !daemonGroup || ::geteuid() != 0) GTEST_SKIP() << "needs root and daemon";
  PathsTest::TempDir tmp;
  std::ofstream(tmp / "f") << "x";
  Path::t f = Path::fromString("f");
  Posix::chown(tmp / "f", 0, 0);
  // The owner preference is still off here, so the id on disk is not reported.
  EXPECT_EQ(Props::Uid::get(statOf(tmp / "f"), noOsx()), Props::Id::t{IdIgnore{}});
  setPref("owner", "true");
  setPref("group", "true");
  // Id 0 is never mapped to a name.
  EXPECT_EQ(Props::Uid::get(statOf(tmp / "f"), noOsx()), Props::Id::t{IdNumeric{0}});
  EXPECT_EQ(Props::Gid::get(statOf(tmp / "f"), noOsx()), Props::Id::t{IdNumeric{0}});

  Props::Uid::set(root(tmp), f, Props::SetKind::Set, IdNamed{"daemon"});
  Props::Gid::set(root(tmp), f, Props::SetKind::Set, IdNumeric{daemonGroup->gid});
  // This snapshot is read again below under other preferences: get works from the stat data, so
  // the same st yields a name, a number or IdIgnore.
  struct stat st = statOf(tmp / "f");
  EXPECT_EQ(st.st_uid, daemon->uid);
  EXPECT_EQ(st.st_gid, daemonGroup->gid);
  EXPECT_EQ(Props::Uid::get(st, noOsx()), Props::Id::t{IdNamed{"daemon"}});
  EXPECT_EQ(Props::Gid::get(st, noOsx()), Props::Id::t{IdNamed{"daemon"}});
  setPref("numericids", "true");
  EXPECT_EQ(Props::Uid::get(st, noOsx()), Props::Id::t{IdNumeric{daemon->uid}});
  setPref("numericIds", "false");  // the alias
  EXPECT_EQ(Props::Uid::get(st, noOsx()), Props::Id::t{IdNamed{"daemon"}});

  // A number without a name stays numeric.
  Posix::chown(tmp / "f", 54321, 54321);
  // Skipped on a system that happens to have an account with this number, where get may return its
  // name.
  if (!Posix::getpwuid(54321)) {
    EXPECT_EQ(Props::Uid::get(statOf(tmp / "f"), noOsx()), Props::Id::t{IdNumeric{54321}});
  }
  // Ignored ids change nothing; unknown names and ids fail before anything changes.
  Props::Uid::set(root(tmp), f, Props::SetKind::Set, IdIgnore{});
  EXPECT_EQ(statOf(tmp / "f").st_uid, 54321u);
  EXPECT_EQ(transientOf([&] {
              Props::Uid::set(root(tmp), f, Props::SetKind::Set, IdNamed{"no-such-user-x"});
            }),
            "No user no-such-user-x");
  // 4294967295 is -1 in a 32-bit uid_t, which chown takes as "leave the owner alone". Without the
  // refusal the call would succeed and change nothing.
  EXPECT_EQ(transientOf([&] {
              Props::Uid::set(root(tmp), f, Props::SetKind::Set, IdNumeric{4294967295L});
            }),
            "Invalid user id 4294967295");
  EXPECT_EQ(transientOf([&] { Props::Gid::set(root(tmp), f, Props::SetKind::Set, IdNumeric{-7}); }),
            "Invalid group id -7");
  EXPECT_EQ(statOf(tmp / "f").st_uid, 54321u);
  EXPECT_EQ(transientOf([&] {
              Props::Uid::set(root(tmp), Path::fromString("missing"), Props::SetKind::Set,
                              IdNumeric{1});
            }).rfind("Error in setting file ownership:\n", 0),
            0u);

  // Kept for the end because it changes the settings that the checks above depend on.
  Props::init(true);  // a Windows host switches owners and groups off
  EXPECT_EQ(Props::Uid::get(st, noOsx()), Props::Id::t{IdIgnore{}});
  EXPECT_EQ(Props::Gid::get(st, noOsx()), Props::Id::t{IdIgnore{}});
}

// --- Times ---

TEST_F(PropsTest, TimeSimilarityUsesEvenSecondsAndOneHour) {
  // A time loses its fraction and is then lowered to an even second: 1001.9 becomes 1000 and
  // equals 1000.0, while 1002.0 stays 1002 and differs. A distance of exactly 3600 after that also
  // counts as equal, so 4601 (4600) matches 1000 but 4602 does not.
  setPref("times", "true");
  struct Case {
    double a, b;
    bool similar;
  } cases[] = {{1000.0, 1001.9, true},  {1001.0, 1002.0, false}, {1000.0, 4601.0, true},
               {1000.0, 4602.0, false}, {4601.0, 1000.0, true},  {1000.0, 1000.0, true},
               {-1.5, -2.9, true},      {-1.5, 0.0, false}};  // -1 is even -2
  for (const auto& c : cases) {
    EXPECT_EQ(Props::Time::similar(Synced{c.a}, Synced{c.b}), c.similar) << c.a << " " << c.b;
    // Values taken as equal hash alike.
    if (c.similar) {
      // The hash takes the even second modulo 3600, so an hour's shift disappears: 4600 and 1000
      // both give 1000.
      EXPECT_EQ(Props::Time::hash(Synced{c.a}, 3), Props::Time::hash(Synced{c.b}, 3));
    }
  }
  // Two unsynchronized times are similar whatever their values; with the preference on, a
  // synchronized and an unsynchronized one are not.
  EXPECT_TRUE(Props::Time::similar(NotSynced{1.0}, NotSynced{99999.0}));
  EXPECT_FALSE(Props::Time::similar(Synced{1.0}, NotSynced{1.0}));
  setPref("times", "false");
  EXPECT_TRUE(Props::Time::similar(Synced{1000.0}, Synced{1002.0}));
  EXPECT_TRUE(Props::Time::similar(Synced{1.0}, NotSynced{1.0}));
  // Times from outside may be anything.
  setPref("times", "true");
  // These values fit no integer type, and converting them directly would be undefined in C++. For
  // NaN the test asks only that hash returns.
  EXPECT_FALSE(Props::Time::similar(Synced{1e300}, Synced{-1e300}));
  Props::Time::hash(Synced{std::nan("")}, 0);
}

TEST_F(PropsTest, TimeOperations) {
  using T = Props::Time::t;
  // Unlike similar, same ignores the Synced and NotSynced tags and still tells times apart while
  // the preference is off.
  EXPECT_TRUE(Props::Time::same(NotSynced{5.0}, Synced{5.0}));
  EXPECT_FALSE(Props::Time::same(NotSynced{5.0}, NotSynced{6.0}));
  setPref("times", "true");
  EXPECT_TRUE(Props::Time::same(Synced{4.0}, Synced{5.0}));
  // An unsynchronized second time leaves the first one's value in place but marks the result as
  // NotSynced; a synchronized second time replaces it.
  EXPECT_EQ(Props::Time::override(Synced{10.0}, NotSynced{20.0}), T{NotSynced{10.0}});
  EXPECT_EQ(Props::Time::override(NotSynced{10.0}, NotSynced{20.0}), T{NotSynced{10.0}});
  EXPECT_EQ(Props::Time::override(NotSynced{10.0}, Synced{20.0}), T{Synced{20.0}});
  // 10 and 11 share the even second 10, so there is nothing to set and the new time is carried as
  // NotSynced. With 12 the times differ and it stays Synced.
  EXPECT_EQ(Props::Time::diff(Synced{10.0}, Synced{11.0}), T{NotSynced{11.0}});
  EXPECT_EQ(Props::Time::diff(Synced{10.0}, Synced{12.0}), T{Synced{12.0}});
  EXPECT_EQ(Props::Time::strip(Synced{10.0}), T{Synced{10.0}});
  // Replace fills in a time only where none is synchronized; a Synced value wins over the
  // argument.
  EXPECT_EQ(Props::Time::replace(Synced{10.0}, 20.0), T{Synced{10.0}});
  EXPECT_EQ(Props::Time::replace(NotSynced{10.0}, 20.0), T{NotSynced{20.0}});
  setPref("times", "false");
  EXPECT_EQ(Props::Time::strip(Synced{10.0}), T{NotSynced{10.0}});
  EXPECT_EQ(Props::Time::extract(Synced{10.5}), 10.5);
  EXPECT_EQ(Props::Time::toString(NotSynced{0.0}), "1970-01-01 at  0:00:00");
  EXPECT_EQ(Props::Time::syncedPartsToString(NotSynced{0.0}), "");
  EXPECT_EQ(Props::Time::syncedPartsToString(Synced{86399.0}), "1970-01-01 at 23:59:59");
  // Pinned: hash2(even seconds modulo 3600, h), 0 for NotSynced.
  EXPECT_EQ(Props::Time::hash(NotSynced{1234.0}, 7), Twutil::hash2(0, 7));
  EXPECT_EQ(Props::Time::hash(Synced{-3601.5}, 7), 62965);  // even -3602, remainder 3598
  // 1000000001.5 becomes 1000000000, which leaves 2800 when divided by 3600.
  EXPECT_EQ(Props::Time::hash(Synced{1000000001.5}, 7), Twutil::hash2(2800, 7));
}

TEST_F(PropsTest, TimeCheckTolerance) {
  PathsTest::TempDir tmp;
  std::ofstream(tmp / "f") << "x";
  Path::t f = Path::fromString("f");
  auto checkAt = [&](double onDisk, double wanted) {
    Posix::utimes(tmp / "f", onDisk, onDisk);
    return transientOf(
        [&] { Props::Time::check(root(tmp), f, statOf(tmp / "f"), Synced{wanted}); });
  };
  setPref("times", "true");
  // The check is looser than similar, which calls 1001 and 1002 different: a filesystem may round
  // the time up. One second more is also accepted on top of the hour, so 4602 passes for a wanted
  // 1001, while 999 and 4603 below do not.
  for (double onDisk : {1000.0, 1001.0, 1001.9, 4602.0, 4601.0, 1002.0, 4600.0})
    EXPECT_EQ(checkAt(onDisk, 1001.0), "no failure") << onDisk;
  EXPECT_EQ(checkAt(999.0, 1001.0),
            "Failed to set modification time of file " + (tmp / "f") +
                " to 1970-01-01 at  0:16:41: the time was set to 1970-01-01 at  0:16:39 instead");
  EXPECT_NE(checkAt(4603.0, 1001.0), "no failure");
  // An unsynchronized time was never set, so there is nothing to verify, however far off the file
  // is.
  EXPECT_EQ(
      transientOf([&] { Props::Time::check(root(tmp), f, statOf(tmp / "f"), NotSynced{5.0}); }),
      "no failure");
  setPref("times", "false");
  EXPECT_EQ(checkAt(999.0, 1001.0), "no failure");
}

TEST_F(PropsTest, TimeGetAndSetOnRealFiles) {
  PathsTest::TempDir tmp;
  std::ofstream(tmp / "f") << "x";
  std::filesystem::create_directory(tmp / "d");
  Path::t f = Path::fromString("f");
  // The freshly written file must keep its current time, which is far above the bound in the next
  // line.
  Props::Time::set(root(tmp), f, Props::SetKind::Set, NotSynced{5.0});  // nothing to set
  EXPECT_GT(statOf(tmp / "f").st_mtime, 1000000);
  // The preference is off at this point, yet the time is written: set goes by the Synced tag of
  // the value.
  Props::Time::set(root(tmp), f, Props::SetKind::Set, Synced{1234567890.25});
  struct stat st = statOf(tmp / "f");
  EXPECT_EQ(st.st_mtime, 1234567890);
  EXPECT_EQ(st.st_atime, 1234567890);
  // The fraction .25 is exact in binary, so the round trip through the file can be compared for
  // equality.
  EXPECT_EQ(Props::Time::get(st, noOsx()), Props::Time::t{NotSynced{1234567890.25}});
  setPref("times", "true");
  EXPECT_EQ(Props::Time::get(st, noOsx()), Props::Time::t{Synced{1234567890.25}});
  // Directories never get synchronized times.
  EXPECT_TRUE(std::holds_alternative<NotSynced>(Props::Time::get(statOf(tmp / "d"), noOsx())));
  EXPECT_EQ(transientOf([&] {
              Props::Time::set(root(tmp), Path::fromString("missing"), Props::SetKind::Set,
                               Synced{1.0});
            }).rfind("Error in setting modification time:\n", 0),
            0u);
}

// On Windows a read-only file takes no new time: it is opened up for the moment and closed again.
// Root may write anyway, so the check runs in a child that gives up its privileges.
TEST_F(PropsTest, TimeSetOnWindowsLeavesReadOnlyFilesReadOnly) {
  PathsTest::TempDir tmp;
  std::ofstream(tmp / "f") << "x";
  Posix::chmod(tmp / "f", 0444);
  const uid_t nobody = 65534;
  // The child needs to own both the file and its directory once it has given up root, since
  // changing times and modes is reserved to the owner.
  if (::geteuid() == 0) {
    Posix::chown(tmp.path(), nobody, nobody);
    Posix::chown(tmp / "f", nobody, nobody);
  }
  win32();
  Fspath::t r = root(tmp);
  std::string f = tmp / "f";
  // Runs in a child process, so the parent keeps its privileges. The group is dropped first
  // because after setuid the process may no longer change it. The exit code tells what went wrong:
  // 3 the privileges could not be dropped, 4 the file is writable and the test would prove
  // nothing, 5 the time or the final mode is wrong.
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && (::setgid(nobody) != 0 || ::setuid(nobody) != 0)) ::_exit(3);
        if (Posix::accessible(f, W_OK)) ::_exit(4);
        Props::Time::set(r, Path::fromString("f"), Props::SetKind::Set, Synced{1000000.0});
        struct stat st = Posix::stat(f);
        ::_exit(st.st_mtime == 1000000 && (st.st_mode & 07777) == 0444 ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
}

// --- Finder information ---

TEST_F(PropsTest, TypeCreatorTexts) {
  using TC = Props::TypeCreator::t;
  // After the "F" come four bytes of type and four of creator. Missing bytes count as zero, so
  // "FTEXT" shows four \000, and eight zero bytes show nothing even if more data follows.
  // Unprintable bytes appear as three decimal digits: 0x7f is \127. Values starting with "D" have
  // no text.
  struct Case {
    TC v;
    std::string text;
  } cases[] = {{std::nullopt, ""},
               {"F"s, ""},
               {"FTEXTttxt"s, " TEXT ttxt"},
               {"FTEXT"s, " TEXT \\000\\000\\000\\000"},
               {"F\0\0\0\0\0\0\0\0\x01"s, ""},
               {"F\"\\\n\tab\x7f\xff"s, " \\\"\\\\\\n\\t ab\\127\\255"},
               {"DTEXTttxt"s, ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(Props::TypeCreator::toString(c.v), c.text) << c.v.value_or("<none>");
    EXPECT_EQ(Props::TypeCreator::syncedPartsToString(c.v), c.text);
  }
  EXPECT_EQ(Props::TypeCreator::hash(std::nullopt, 7), Twutil::hash2(0, 7));
  EXPECT_EQ(Props::TypeCreator::hash("FTEXTttxt"s, 7), Twutil::hash2(395136007, 7));
  // Compared only while resource forks are synchronized.
  EXPECT_TRUE(Props::TypeCreator::similar("Fa"s, "Fb"s));
  // A null result means there is nothing to set, either because the values are not compared or, as
  // in the last check below, because they are equal.
  EXPECT_EQ(Props::TypeCreator::diff("Fa"s, "Fb"s), std::nullopt);
  Osx::setRsrcAux(true);
  EXPECT_FALSE(Props::TypeCreator::similar("Fa"s, "Fb"s));
  EXPECT_FALSE(Props::TypeCreator::similar(std::nullopt, "Fb"s));
  EXPECT_TRUE(Props::TypeCreator::similar(std::nullopt, std::nullopt));
  EXPECT_EQ(Props::TypeCreator::diff("Fa"s, "Fb"s), TC{"Fb"s});
  EXPECT_EQ(Props::TypeCreator::diff("Fa"s, "Fa"s), std::nullopt);
}

TEST_F(PropsTest, TypeCreatorGetAndSet) {
  PathsTest::TempDir tmp;
  std::ofstream(tmp / "f") << "x";
  Osx::info finder{Osx::NoRess{}, "FTEXTttxt"};
  EXPECT_EQ(Props::TypeCreator::get(statOf(tmp / "f"), finder), std::nullopt);
  Osx::setRsrcAux(true);
  EXPECT_EQ(Props::TypeCreator::get(statOf(tmp / "f"), finder), "FTEXTttxt"s);
  // The root directory serves as the stat here and the result is unchanged: the value comes from
  // the info argument.
  EXPECT_EQ(Props::TypeCreator::get(Posix::lstat("/"), finder), "FTEXTttxt"s);
  Props::TypeCreator::set(root(tmp), Path::fromString("f"), Props::SetKind::Set, std::nullopt);
  // Setting no value must not create the companion file "._f", which is where the next call stores
  // the Finder data.
  EXPECT_FALSE(std::filesystem::exists(tmp / "._f"));
  Props::TypeCreator::set(root(tmp), Path::fromString("f"), Props::SetKind::Set, "FTEXTttxt"s);
  EXPECT_TRUE(std::filesystem::exists(tmp / "._f"));
  Osx::info back = Osx::getFileInfos(root(tmp), Path::fromString("f"), Osx::FileType::FILE);
  EXPECT_EQ(back.finderInfo, "FTEXTttxt");
}

// --- The record ---

Props::t fullRecord() {
  // Fills all fields with something other than their defaults, so that the hash and the encoding
  // have real content in each place.
  return {{0644, -1}, IdNamed{"alice"}, IdNumeric{100}, Synced{1000000001.5}, "FTEXTttxt"s, 5};
}

// Archive checksums on both hosts fold these values in: they must never change.
TEST_F(PropsTest, RecordHashIsPinned) {
  // Literal numbers instead of hash2 calls, so that a change in hash2 itself or in the order of
  // folding shows up as well.
  EXPECT_EQ(Props::hash(Props::dummy, 0), 784050910);
  EXPECT_EQ(Props::hash(Props::dummy, 12345), 926167319);
  EXPECT_EQ(Props::hash(Props::t{}, 0), 784050910);  // a default record is the dummy
  EXPECT_EQ(Props::Perm::hash({0644, 0777}, 99), 8778550);
  EXPECT_EQ(Props::hash(fullRecord(), 0), 264419842);
  Props::t longer = fullRecord();
  longer.length = 123456;
  EXPECT_EQ(Props::hash(longer, 0), 264419842);  // the length is not hashed
  // Preferences do not change hashes.
  setPref("times", "true");
  setPref("owner", "true");
  perms(-1);
  EXPECT_EQ(Props::hash(fullRecord(), 0), 264419842);
}

TEST_F(PropsTest, RecordComparisonAndTexts) {
  Props::t a = fullRecord(), b = fullRecord();
  b.length = 99;
  // The records differ in length alone, which is not part of the comparison.
  EXPECT_TRUE(Props::similar(a, b));
  setPref("times", "true");
  // Lowered to the even second 1000000004, which is no longer equal to 1000000000 from the first
  // record.
  b.time = Synced{1000000005.0};
  EXPECT_FALSE(Props::similar(a, b));
  EXPECT_TRUE(Props::sameTime(a, Props::setTime(a, 5.0)));  // a synced time is kept
  EXPECT_EQ(Props::time(Props::setTime(Props::dummy, 7.0)), 7.0);
  EXPECT_EQ(Props::length(Props::setLength(a, 42)), 42);
  EXPECT_EQ(Props::perms(a), 0644);

  // What is equal collapses to "nothing to set", while the changed time is kept. The length is
  // taken from the second record regardless.
  Props::t d = Props::diff(a, b);
  EXPECT_EQ(d.perm.mask, 0);
  EXPECT_EQ(d.uid, Props::Id::t{IdIgnore{}});  // owner off: similar, so nothing to set
  EXPECT_EQ(d.time, Props::Time::t{Synced{1000000005.0}});
  EXPECT_EQ(d.length, 99);
  // Laying the diff over the first record brings in the new time; the permission bits stay 0644,
  // with an empty mask because the diff had none to change.
  Props::t o = Props::override(a, d);
  EXPECT_EQ(o.perm, Props::Perm::t({0644, 0}));
  EXPECT_EQ(o.time, Props::Time::t{Synced{1000000005.0}});
  setPref("times", "false");
  EXPECT_EQ(Props::strip(a).time, Props::Time::t{NotSynced{1000000001.5}});

  // An unsynchronized time leaves its part of the text blank. The size is padded to ten
  // characters, so "-1" is followed by eight spaces and "5" by nine.
  EXPECT_EQ(Props::syncedPartsToString(Props::dummy), "  size -1        unknown permissions");
  Props::t shown = {{0644, -1}, IdNumeric{1000}, IdNamed{"staff"}, NotSynced{0.0}, "FTEXTttxt"s, 5};
  EXPECT_EQ(Props::toString(shown),
            "modified on 1970-01-01 at  0:00:00  size 5         rw-r--r-- user=1000 group=staff "
            "TEXT ttxt");
  shown.time = Synced{60.0};
  EXPECT_EQ(Props::syncedPartsToString(shown),
            "modified at 1970-01-01 at  0:01:00  size 5         rw-r--r-- user=1000 group=staff "
            "TEXT ttxt");
  EXPECT_EQ(Props::fileDefault().perm, Props::Perm::fileDefault());
  EXPECT_EQ(Props::dirDefault().length, -1);
}

TEST_F(PropsTest, RecordSerialisationKeepsFieldAndAlternativeOrder) {
  Props::t a = fullRecord();
  EXPECT_EQ(Marshal::decode<Props::t>(Marshal::encode(a)), a);
  EXPECT_EQ(Marshal::decode<Props::t>(Marshal::encode(Props::dummy)), Props::dummy);
  // Alternatives by position: Synced 0, NotSynced 1; IdIgnore 0, IdNamed 1, IdNumeric 2.
  EXPECT_EQ(Marshal::encode(Props::Time::t{Synced{0.0}})[0], '\0');
  // The first byte is the position of the alternative in the variant, so reordering the types
  // would make existing data decode as something else.
  EXPECT_EQ(Marshal::encode(Props::Time::t{NotSynced{0.0}})[0], '\1');
  EXPECT_EQ(Marshal::encode(Props::Id::t{IdNumeric{0}})[0], '\2');
  // Field order: perm first, then uid.
  std::string bytes = Marshal::encode(a);
  // Encodes the first two fields by hand; the whole record must start with exactly these bytes.
  Marshal::Writer w;
  w.put(a.perm);
  w.put(a.uid);
  EXPECT_EQ(bytes.substr(0, w.data().size()), w.data());
  // One byte short must raise an error instead of returning a record with a half-read last field.
  EXPECT_THROW(Marshal::decode<Props::t>(bytes.substr(0, bytes.size() - 1)), Util::Fatal);
}

TEST_F(PropsTest, RecordGetSetAndCheckOnRealFiles) {
  PathsTest::TempDir tmp;
  std::ofstream(tmp / "f") << "hello";
  std::filesystem::create_directory(tmp / "d");
  Path::t f = Path::fromString("f");
  setPref("times", "true");
  Props::t want = {{0640, -1}, IdIgnore{}, IdIgnore{}, Synced{1500000000.0}, std::nullopt, 5};
  Props::set(root(tmp), f, Props::SetKind::Set, want);
  struct stat st = statOf(tmp / "f");
  Props::t got = Props::get(st, noOsx());
  // The value was set with mask -1, but reading back marks only the bits of the default
  // preference, 01777, as known.
  EXPECT_EQ(got.perm, Props::Perm::t({0640, 01777}));
  EXPECT_EQ(got.time, Props::Time::t{Synced{1500000000.0}});
  EXPECT_EQ(got.length, 5);
  EXPECT_TRUE(Props::similar(got, want));
  Props::check(root(tmp), f, st, want);
  EXPECT_EQ(Props::get(statOf(tmp / "d"), noOsx()).length, 0);
  // The first failure stops the sequence: the time check comes before the permissions.
  Props::t wrong = want;
  wrong.time = Synced{1.0};
  wrong.perm = {0600, -1};
  EXPECT_NE(transientOf([&] {
              Props::check(root(tmp), f, st, wrong);
            }).find("Failed to set modification time"),
            std::string::npos);
  // An owner that cannot be set stops Props.set before the time and permissions change.
  setPref("owner", "true");
  Props::t badOwner = want;
  badOwner.uid = IdNamed{"no-such-user-x"};
  badOwner.time = Synced{1600000000.0};
  badOwner.perm = {0600, -1};
  // The unknown name is found out when it is looked up, and the exception leaves the remaining
  // steps undone.
  EXPECT_EQ(transientOf([&] { Props::set(root(tmp), f, Props::SetKind::Update, badOwner); }),
            "No user no-such-user-x");
  // A new stat is needed, as st still holds the state from before the failed call.
  st = statOf(tmp / "f");
  EXPECT_EQ(st.st_mtime, 1500000000);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

}  // namespace
