/*
 * Checks the shared values that describe roots, detected updates and reconciled items, and the
 * functions that derive sizes, actions and diff inputs from them. Small builders make values that
 * differ from the dummy properties only where a test needs it, and tables of those values are run
 * through one function at a time. The last group encodes the same structures with Marshal, decodes
 * them again, and pins single bytes, because the order in which alternatives and constants are
 * declared decides the encoding.
 */
#include "replica/common.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/marshal.h"
#include "replica/tmpdir_fixture.h"
#include "twbase/util.h"

namespace {

using namespace Common;

// Google Test runs this SetUp once, before the first test. It also takes ownership of the
// registered object, so nothing here deletes it; the registration happens while statics are
// initialised, ahead of the test run.
class UtilReady : public ::testing::Environment {
 public:
  void SetUp() override { Util::init(); }
};
::testing::Environment* const utilReady = ::testing::AddGlobalTestEnvironment(new UtilReady);

root local(const std::string& p) { return {Local{}, Fspath::localString2fspath(p)}; }
root remote(const std::string& h, const std::string& p) {
  return {Remote{h}, Fspath::localString2fspath(p)};
}

// Starts from a copy of the dummy properties, so two results differ in nothing but their length.
Props::t withLength(Twutil::Filesize::t n) {
  Props::t p = Props::dummy;
  p.length = n;
  return p;
}

// A remote root prints as "//", host, "/" and path. The path "/home/u" brings its own slash, hence
// the double one in "//server//home/u", while "C:/x" has none and gives "//h/C:/x".
TEST(CommonRoots, Texts) {
  EXPECT_EQ(root2hostname(local("/a")), "local");
  EXPECT_EQ(root2hostname(remote("server", "/a")), "server");
  EXPECT_EQ(root2string(local("/home/u")), "/home/u");
  EXPECT_EQ(root2string(remote("server", "/home/u")), "//server//home/u");
  EXPECT_EQ(root2string(remote("h", "C:/x")), "//h/C:/x");
}

// A local root sorts before a remote one, even when its path is greater. Bytes compare as
// unsigned: 0xe9 is 233 and follows "z" (122), whereas a signed char would make it negative and
// put it first.
TEST(CommonRoots, CanonicalOrder) {
  struct Case {
    root a, b;
    int expected;
  } cases[] = {
      {local("/z"), remote("a", "/a"), -1},
      {remote("a", "/a"), local("/z"), 1},
      {remote("B", "/x"), remote("a", "/x"), -1},   // byte order, no case folding
      {remote("h", "/a/b"), remote("h", "/a"), 1},  // a proper prefix first
      {remote("h", "/a"), remote("h", "/a"), 0},
      {local("/a"), local("/b"), -1},
      {local("/\xe9"), local("/z"), 1},  // unsigned bytes
      {remote("\xe9", "/a"), remote("z", "/a"), 1},
  };
  for (const auto& c : cases) {
    // The comparison is with exactly -1, 0 or 1, so a result that merely has the right sign is not
    // enough.
    EXPECT_EQ(compareRoots(c.a, c.b), c.expected) << root2string(c.a) << " vs " << root2string(c.b);
  }
}

updateItem updatedFile(Twutil::Filesize::t length, const std::string& digest, prevState prev) {
  return Updates{File{withLength(length),
                      ContentsUpdated{{digest, ""}, Fileinfo::InodeStamp{1}, Osx::ressDummy}},
                 std::move(prev)};
}
// The length 7 matches no expected value in the diff test, so it would show up if the current
// properties were returned instead of the previous ones.
updateItem sameFile(prevState prev) {
  return Updates{File{withLength(7), ContentsSame{}}, std::move(prev)};
}
// The digest is stored even when type is a directory, so a test can check that the type, not a
// missing digest, rules out a diff.
prevState previous(Fileinfo::fileType type, Twutil::Filesize::t length, const std::string& digest) {
  return Previous{type, withLength(length), {digest, ""}, Osx::ressDummy};
}

// Absent entries, symlinks, errors and unchanged items count as 0. A directory counts the length
// held in its own properties: the row has no children and still gives 1000.
TEST(CommonUpdates, UiLength) {
  struct Case {
    updateItem ui;
    Twutil::Filesize::t expected;
  } cases[] = {
      {NoUpdates{}, 0},
      {Error{"e"}, 0},
      {Updates{Absent{}, New{}}, 0},
      {Updates{Symlink{"t"}, New{}}, 0},
      {updatedFile(42, "d", New{}), 42},
      {Updates{Dir{withLength(1000), {}, permChange::PropsSame, false}, New{}}, 1000},
  };
  for (const auto& c : cases) EXPECT_EQ(uiLength(c.ui), c.expected) << c.ui.index();
}

// The default length 10 is the value the action test expects from propagationLength.
replicaContent content(status s, Twutil::Filesize::t length = 10,
                       Fileinfo::fileType type = Fileinfo::fileType::FILE) {
  return replicaContent{type, s, withLength(length), NoUpdates{}};
}

// SetProps is expected only where neither side's contents changed, as with PropsChanged against
// Unchanged in both orders. PropsChanged against Modified must copy, since the target's contents
// differ too.
TEST(CommonPropagation, Action) {
  using S = status;
  using K = propagationKind;
  struct Case {
    S source, target;
    K expected;
  } cases[] = {
      {S::Deleted, S::Modified, K::Delete},         {S::Deleted, S::Unchanged, K::Delete},
      {S::PropsChanged, S::Modified, K::Copy},      {S::Unchanged, S::PropsChanged, K::SetProps},
      {S::PropsChanged, S::Unchanged, K::SetProps}, {S::Unchanged, S::Deleted, K::Copy},
      {S::Created, S::Unchanged, K::Copy},          {S::Modified, S::PropsChanged, K::Copy},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(action(content(c.source), content(c.target)), c.expected)
        << static_cast<int>(c.source) << "," << static_cast<int>(c.target);
    // Setting properties moves no contents and so counts 0. Deletion is not special: content gives
    // a Deleted source length 10 as well, and 10 is what comes back.
    EXPECT_EQ(propagationLength(content(c.source), content(c.target)),
              c.expected == K::SetProps ? 0 : 10);
  }
  // A deleted side carries the dummy properties: its length is the dummy size.
  replicaContent deleted{Fileinfo::fileType::ABSENT, S::Deleted, Props::dummy, NoUpdates{}};
  EXPECT_EQ(propagationLength(deleted, content(S::Unchanged)), Twutil::Filesize::dummy);
}

TEST(CommonPropagation, ItemLengthFollowsTheDirectionInPlace) {
  // The two lengths differ, 100 and 200, so each result tells which replica was taken as the
  // source.
  reconItem ri{Path::fromString("a"),
               Different{content(status::Modified, 100), content(status::Modified, 200),
                         direction::Conflict, direction::Conflict}};
  EXPECT_EQ(riLength(ri), 0);
  EXPECT_TRUE(problematic(ri));
  // The reference matters: assigning through d changes ri itself, and riLength and problematic
  // must see the new direction at once. A copy would leave ri in conflict.
  auto& d = std::get<Different>(ri.replicas);
  d.direction = direction::Replica1ToReplica2;
  EXPECT_EQ(riLength(ri), 100);
  EXPECT_FALSE(problematic(ri));
  d.direction = direction::Replica2ToReplica1;
  EXPECT_EQ(riLength(ri), 200);
  d.direction = direction::Merge;
  EXPECT_EQ(riLength(ri), 0);
  EXPECT_FALSE(problematic(ri));
  // Changing the direction must leave the default alone, so that the original recommendation can
  // still be read.
  EXPECT_EQ(d.defaultDirection, direction::Conflict);

  // Here replicas holds a Problem and no Different, so these functions have to look at the
  // alternative before they ask for a direction.
  reconItem problem{Path::fromString("b"), Problem{"cannot"}};
  EXPECT_EQ(riLength(problem), 0);
  EXPECT_TRUE(problematic(problem));
  EXPECT_FALSE(isDeletion(problem));
}

// An item is a deletion when the absent side is the source. With replica 1 absent,
// Replica1ToReplica2 carries the absence over, while the opposite direction recreates the file;
// merge and conflict do not count.
TEST(CommonPropagation, IsDeletion) {
  const replicaContent absent{Fileinfo::fileType::ABSENT, status::Deleted, Props::dummy,
                              NoUpdates{}};
  const replicaContent present = content(status::Unchanged);
  struct Case {
    replicaContent r1, r2;
    direction dir;
    bool expected;
  } cases[] = {
      {absent, present, direction::Replica1ToReplica2, true},
      {absent, present, direction::Replica2ToReplica1, false},
      {present, absent, direction::Replica2ToReplica1, true},
      {present, absent, direction::Replica1ToReplica2, false},
      {absent, present, direction::Merge, false},
      {absent, present, direction::Conflict, false},
  };
  for (const auto& c : cases) {
    reconItem ri{Path::fromString("p"), Different{c.r1, c.r2, c.dir, c.dir}};
    EXPECT_EQ(isDeletion(ri), c.expected) << static_cast<int>(c.dir);
  }
}

// In the returned tuple, elements 0 and 1 are the properties and digest for replica 1, and 3 and 4
// those for replica 2. When one side has no new contents, its values are taken from the previous
// state recorded in the other side's update.
TEST(CommonDiff, FileInfos) {
  const updateItem fromFile = updatedFile(5, "new2", previous(Fileinfo::fileType::FILE, 3, "old2"));
  const updateItem fromDir =
      updatedFile(5, "new2", previous(Fileinfo::fileType::DIRECTORY, 3, "old2"));

  // Replica 1 still holds the version replica 2 had before.
  for (const updateItem& alone : {updateItem(NoUpdates{}), sameFile(New{})}) {
    auto r = fileInfos(alone, fromFile);
    EXPECT_EQ(std::get<1>(r).first, "old2");
    EXPECT_EQ(std::get<0>(r).length, 3);
    EXPECT_EQ(std::get<4>(r).first, "new2");
    EXPECT_EQ(std::get<3>(r).length, 5);
  }
  // And the other way round.
  const updateItem u1 = updatedFile(9, "new1", previous(Fileinfo::fileType::FILE, 8, "old1"));
  auto r = fileInfos(u1, NoUpdates{});
  EXPECT_EQ(std::get<1>(r).first, "new1");
  EXPECT_EQ(std::get<4>(r).first, "old1");
  // Both sides changed: both new versions.
  r = fileInfos(u1, fromDir);
  // fromDir is accepted here because both sides have new contents and the previous state is not
  // needed. Paired with NoUpdates, the same item is refused below.
  EXPECT_EQ(std::get<1>(r).first, "new1");
  EXPECT_EQ(std::get<4>(r).first, "new2");
  r = fileInfos(updatedFile(1, "n", New{}), fromFile);
  EXPECT_EQ(std::get<1>(r).first, "n");
  EXPECT_EQ(std::get<4>(r).first, "new2");

  const updateItem cannot[][2] = {
      {NoUpdates{}, NoUpdates{}},
      {NoUpdates{}, fromDir},                     // the earlier version was no file
      {updatedFile(1, "n", New{}), NoUpdates{}},  // nothing to compare with
      {Error{"e"}, fromFile},
      {fromFile, Error{"e"}},
      {Updates{Absent{}, New{}}, fromFile},
      {Updates{Symlink{"x"}, New{}}, fromFile},
      {Updates{Dir{}, New{}}, fromFile},
  };
  for (const auto& c : cannot) {
    try {
      // The result is dropped because only the exception counts; the next line is reached only
      // when nothing was thrown.
      fileInfos(c[0], c[1]);
      ADD_FAILURE() << c[0].index() << "," << c[1].index();
    } catch (const Util::Transient& e) {
      EXPECT_STREQ(e.what(), "Can't diff");
    }
  }
}

// Brings together unchanged, updated and failed items, the four kinds of updated content, both
// previous states, and a directory inside a directory, so one round trip covers them. The two
// directories also differ in permChange and in their final flag.
updateItem sampleTree() {
  Dir sub{withLength(3),
          {{Name::fromString("f"), updatedFile(3, "d", New{})}},
          permChange::PropsUpdated,
          true};
  Dir top{
      withLength(3),
      {{Name::fromString("sub"), Updates{sub, New{}}},
       {Name::fromString("gone"), Updates{Absent{}, previous(Fileinfo::fileType::FILE, 1, "x")}},
       {Name::fromString("l"), Updates{Symlink{"target"}, New{}}},
       {Name::fromString("err"), Error{"failed"}},
       {Name::fromString("same"), NoUpdates{}}},
      permChange::PropsSame,
      false};
  return Updates{top, previous(Fileinfo::fileType::DIRECTORY, 0, "")};
}

TEST(CommonSerialisation, RoundTrip) {
  const updateItem ui = sampleTree();
  EXPECT_EQ(Marshal::decode<updateItem>(Marshal::encode(ui)), ui);
  // The current and default directions differ, so a mix-up of the two fields would break the
  // equality.
  const reconItem ri{Path::fromString("a/b"),
                     Different{content(status::Created), replicaContent{}, direction::Merge,
                               direction::Replica2ToReplica1}};
  EXPECT_EQ(Marshal::decode<reconItem>(Marshal::encode(ri)), ri);
  const root r = remote("h", "/x");
  EXPECT_EQ(Marshal::decode<root>(Marshal::encode(r)), r);
}

// The declaration order is the wire order.
TEST(CommonSerialisation, OrderOfAlternativesAndConstants) {
  // The explicit length is needed because a string built from the literal alone would stop at the
  // zero byte and be empty.
  EXPECT_EQ(Marshal::encode(updateItem(NoUpdates{})), std::string("\x00", 1));
  EXPECT_EQ(Marshal::encode(updateItem(Error{"x"})), std::string("\x02\x01x", 3));
  // Byte by byte: tag 1 for Updates, tag 3 for Symlink, length 1, the letter t, and tag 1 for New.
  EXPECT_EQ(Marshal::encode(updateItem(Updates{Symlink{"t"}, New{}})),
            std::string("\x01\x03\x01t\x01", 5));
  EXPECT_EQ(Marshal::encode(host(Remote{"h"})), std::string("\x01\x01h", 3));
  EXPECT_EQ(Marshal::encode(direction::Replica2ToReplica1), std::string("\x06", 1));  // zigzag 3
  // Constants use the signed encoding, which doubles non-negative values: 4 becomes 0x08, and
  // PropsUpdated, which is 1, becomes 0x02. Tags of alternatives are not doubled, as the 0x01 of
  // Remote shows.
  EXPECT_EQ(Marshal::encode(status::Unchanged), std::string("\x08", 1));
  EXPECT_EQ(Marshal::encode(permChange::PropsUpdated), std::string("\x02", 1));
  EXPECT_EQ(Marshal::encode(contentsChange(ContentsSame{})), std::string("\x00", 1));
  EXPECT_EQ(Marshal::encode(replicas(Problem{"p"})), std::string("\x00\x01p", 3));
}

TEST(CommonSerialisation, MalformedInputIsFatal) {
  const std::string good = Marshal::encode(updateItem(Updates{
      Dir{Props::dummy, {{Name::fromString("ab"), NoUpdates{}}}, permChange::PropsSame, false},
      New{}}));
  // A child named ".." would reach outside the directory.
  std::string dotdot = good;
  size_t at = dotdot.find("ab");
  // Without this check a failed search would make replace throw std::out_of_range instead of
  // giving a clear failure.
  ASSERT_NE(at, std::string::npos);
  // Both replacements are two bytes long, like "ab", so the stored length stays right and only the
  // name itself can cause the refusal. The copy in slash has the same layout, so the offset holds
  // there too.
  dotdot.replace(at, 2, "..");
  EXPECT_THROW(Marshal::decode<updateItem>(dotdot), Util::Fatal);
  std::string slash = good;
  slash.replace(at, 2, "a/");
  EXPECT_THROW(Marshal::decode<updateItem>(slash), Util::Fatal);

  // Tries each proper prefix, from the empty string to one byte short; the full length is left out
  // because it decodes.
  for (size_t n = 0; n < good.size(); ++n)
    EXPECT_THROW(Marshal::decode<updateItem>(good.substr(0, n)), Util::Fatal) << n;
  EXPECT_THROW(Marshal::decode<updateItem>(std::string("\x03", 1)), Util::Fatal);  // no such tag
  // 0x08 decodes to 4, which is Unchanged as a status, but the last direction is 3.
  EXPECT_THROW(Marshal::decode<direction>(std::string("\x08", 1)), Util::Fatal);   // out of range
  // One byte left over after a complete value is an error, so decode must use up its whole input.
  EXPECT_THROW(Marshal::decode<updateItem>(good + "x"), Util::Fatal);
}

// Each pass wraps the tree so far in one more directory, which gives 200 levels. Encoding,
// decoding and comparing must all cope with that depth, so a nesting limit below it would fail
// here.
TEST(CommonSerialisation, DeepTreesRoundTrip) {
  updateItem ui = NoUpdates{};
  for (int i = 0; i < 200; ++i) {
    ui = Updates{Dir{Props::dummy, {{Name::fromString("d"), ui}}, permChange::PropsSame, false},
                 New{}};
  }
  EXPECT_EQ(Marshal::decode<updateItem>(Marshal::encode(ui)), ui);
}

}  // namespace
