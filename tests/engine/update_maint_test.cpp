// Archive maintenance after propagation: the walks that find and replace entries, the entries
// that update items describe, the pending actions of the commands, and the last check before a
// replica is overwritten.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "engine/update.h"
#include "update_fixture.h"

namespace UpdateTest {
namespace {

using Update::archive;
using Update::ArchiveDir;
using Update::ArchiveFile;
using Update::ArchiveSymlink;
using Update::NameMap;
using Update::NoArchive;

// Starts from Props::dummy but sets permissions and length, so the result differs from the dummy
// value that marks a made-up directory. The second number of perm is the mask of bits that count;
// -1 sets them all.
Props::t realProps(long perm = 0755) {
  Props::t p = Props::dummy;
  p.perm = {perm, -1};
  p.length = 0;
  return p;
}

// An entry with an invented digest, stamp 5 and length 1, which matches no file on disk. Tests
// look for these values afterwards to see which fields an operation kept from the old entry.
archive fileEntry(const std::string& digest = "0123456789abcdef") {
  Props::t p = realProps(0644);
  p.length = 1;
  return ArchiveFile{p, {digest, ""}, Fileinfo::InodeStamp{5}, Osx::NoRess{}};
}

// NameMap::add returns the extended map, so each step assigns it back to m. The default properties
// are real ones, so a directory built here stays even when it is empty.
archive dirEntry(std::vector<std::pair<std::string, archive>> kids, Props::t props = realProps()) {
  Update::children m;
  for (auto& [n, e] : kids) m = NameMap::add(N(n), e, m);
  return ArchiveDir{props, m};
}

// Adds to the shared environment two empty archives in memory and a record of the stash calls, so
// a test can tell both what a commit changed and which paths it stashed.
class UpdateMaint : public Env {
 protected:
  // The base set-up must run first: it creates the roots from which name1() and name2() are
  // derived.
  void SetUp() override {
    Env::SetUp();
    // Replaces stashing with a record of the path alone. The root is dropped, so an action on both
    // replicas shows up as the same path twice.
    Update::stashCurrentVersionHook = [this](const Fspath::t&, const Update::localPath& p) {
      stashed_.push_back(Path::toString(p));
    };
    // With no archive for either root, whatever detection finds on disk counts as new.
    Update::setArchiveInMemory(name1(), NoArchive{});
    Update::setArchiveInMemory(name2(), NoArchive{});
  }
  const archive& archive1() const { return Update::archiveInMemory(name1()); }
  // The lookup returns the path as the archive spells it and the entry there; only the entry is
  // kept.
  archive at1(const std::string& p) const {
    return Update::getPathInArchive(archive1(), Path::empty, P(p)).second;
  }
  // The update item that detection gives for the path of replica 1 from an empty archive.
  Common::updateItem detectNew(const std::string& p) {
    // Emptied on each call, so an entry left by an earlier step cannot turn the result into "no
    // updates". A test that needs its own archive for replica 1 must set it after this call.
    Update::setArchiveInMemory(name1(), NoArchive{});
    return detect1(p);
  }
  // Paths in the order the hook was called.
  std::vector<std::string> stashed_;
};

// Sets one entry whatever was there before: the callback ignores its arguments and returns the
// given entry. The result is a new archive and the one passed in stays as it was, so a test can
// start from it again.
archive put(const archive& a, const std::string& path, const archive& entry) {
  return Update::updatePathInArchive(
      a, Fspath::localString2fspath("/"), Path::empty, P(path),
      [&](const archive&, const Fspath::t&, const Update::localPath&) { return entry; });
}

TEST_F(UpdateMaint, PathsAreSpelledAsTheArchiveSpellsThem) {
  // Names must ignore case before the archive is built and searched, or "dir/SUB" would not find
  // "Dir/Sub".
  Case::init(true);
  Update::setArchiveInMemory(name1(), dirEntry({{"Dir", dirEntry({{"Sub", fileEntry()}})}}));
  EXPECT_EQ(Update::translatePathLocal(fs1(), P("dir/SUB")), P("Dir/Sub"));
  // Translation goes as far as the archive knows the names: "dir/sub" becomes "Dir/Sub", while
  // "New/x" has no entry and keeps the caller's spelling.
  EXPECT_EQ(Update::translatePathLocal(fs1(), P("dir/sub/New/x")), P("Dir/Sub/New/x"));
  EXPECT_EQ(Fibrel_unix::run(Update::translatePath(root1_, P("DIR"))), P("Dir"));
  auto [local, entry] = Update::getPathInArchive(archive1(), Path::empty, P("DIR/sub"));
  EXPECT_EQ(local, P("Dir/Sub"));
  EXPECT_EQ(entry, fileEntry());
}

TEST_F(UpdateMaint, MadeUpParentsComeAndGoButRealDirectoriesStay) {
  // Storing "a/b" in an empty archive needs two parents, the top and "a". Both get dummy
  // properties, the sign that no real directory was recorded.
  archive a = put(NoArchive{}, "a/b", fileEntry());
  const auto& top = std::get<ArchiveDir>(a.base());
  EXPECT_EQ(top.props, Props::dummy);
  EXPECT_EQ(std::get<ArchiveDir>(NameMap::find(N("a"), top.children).base()).props, Props::dummy);
  // Removing "b" leaves "a" empty with dummy properties, so it goes too, and then the top for the
  // same reason, back to no archive at all.
  EXPECT_EQ(put(a, "a/b", NoArchive{}), archive(NoArchive{}));

  archive real = dirEntry({{"a", dirEntry({{"b", fileEntry()}})}});
  // Here "a" has real properties, so it stays as an empty directory once "b" is removed.
  EXPECT_EQ(put(real, "a/b", NoArchive{}), dirEntry({{"a", dirEntry({})}}));
  EXPECT_EQ(put(real, "a/c", ArchiveSymlink{"t"}),
            dirEntry({{"a", dirEntry({{"b", fileEntry()}, {"c", ArchiveSymlink{"t"}}})}}));
}

TEST_F(UpdateMaint, EntriesThatUpdateItemsDescribe) {
  Common::updateItem newFile = Common::Updates{
      Common::File{realProps(0600),
                   Common::ContentsUpdated{
                       {"ffffffffffffffff", ""}, Fileinfo::InodeStamp{9}, Osx::NoRess{}}},
      Common::New{}};
  // ContentsSame carries no fingerprint or stamp, so both have to come from the old archive entry.
  Common::updateItem propsOnly =
      Common::Updates{Common::File{realProps(0600), Common::ContentsSame{}}, Common::New{}};
  // Lists only the children that changed: "gone" is deleted and "NEW" is added. "kept" is not
  // mentioned and must survive from the old entry.
  Common::updateItem dir = Common::Updates{
      Common::Dir{
          realProps(0700),
          {{N("gone"), Common::Updates{Common::Absent{}, Common::New{}}}, {N("NEW"), newFile}},
          Common::permChange::PropsUpdated,
          false},
      Common::New{}};
  archive oldDir = dirEntry({{"gone", fileEntry()}, {"kept", fileEntry()}});
  // Each row applies an item to the entry before and gives the entry expected after; the text
  // names the row when it fails.
  struct Case {
    const char* what;
    Common::updateItem ui;
    archive before, after;
  } cases[] = {
      {"no updates", Common::NoUpdates{}, fileEntry(), fileEntry()},
      {"error", Common::Error{"x"}, fileEntry(), fileEntry()},
      {"deletion", Common::Updates{Common::Absent{}, Common::New{}}, fileEntry(), NoArchive{}},
      {"link", Common::Updates{Common::Symlink{"t"}, Common::New{}}, NoArchive{},
       ArchiveSymlink{"t"}},
      {"new contents", newFile, NoArchive{},
       ArchiveFile{
           realProps(0600), {"ffffffffffffffff", ""}, Fileinfo::InodeStamp{9}, Osx::NoRess{}}},
      {"properties only", propsOnly, fileEntry(),
       ArchiveFile{
           realProps(0600), {"0123456789abcdef", ""}, Fileinfo::InodeStamp{5}, Osx::NoRess{}}},
      {"directory", dir, oldDir,
       dirEntry({{"kept", fileEntry()},
                 {"NEW", ArchiveFile{realProps(0600),
                                     {"ffffffffffffffff", ""},
                                     Fileinfo::InodeStamp{9},
                                     Osx::NoRess{}}}},
                realProps(0700))},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Update::updateArchiveRec(c.ui, c.before), c.after) << c.what;
  // With no old entry there is no fingerprint to carry over, so a change of properties alone is a
  // logic error, not an entry with a blank digest.
  EXPECT_THROW(Update::updateArchiveRec(propsOnly, NoArchive{}), std::logic_error);
}

// Stripping keeps what the archive synchronizes: ignored entries go (at any depth), the
// properties lose what the preferences leave out, and the rest is kept as it was.
TEST_F(UpdateMaint, StrippingDropsIgnoredEntriesAndUnsyncedProperties) {
  setPref("ignore", "Name *.o");
  // The preference is given as decimal text: octal 0755 becomes "493".
  setPref("perms", std::to_string(0755));
  Props::t full = Props::dummy;
  // The mask starts with every permission bit. Stripping narrows it to 0755 but leaves the bits at
  // 04755, as the expected value below shows.
  full.perm = {04755, 07777};
  full.uid = Props::Id::IdNumeric{1000};
  full.gid = Props::Id::IdNamed{Props::SharedText("staff")};
  full.time = Props::Time::Synced{1.0e9};
  full.length = 12;
  // The expected result: owner and group become ignored, while the time keeps its value but is
  // marked as not synchronized. The length does not change.
  Props::t stripped = full;
  stripped.perm = {04755, 0755};
  stripped.uid = Props::Id::IdIgnore{};
  stripped.gid = Props::Id::IdIgnore{};
  stripped.time = Props::Time::NotSynced{1.0e9};
  auto file = [](const Props::t& p) {
    return archive(
        ArchiveFile{p, {"0123456789abcdef", ""}, Fileinfo::InodeStamp{5}, Osx::NoRess{}});
  };
  // "y.o" is a directory, to show that the pattern covers more than files. The link "ln" stays
  // although it points to "x.o", since its own name decides.
  const archive a =
      dirEntry({{"x.o", file(full)},
                {"x.c", file(full)},
                {"ln", ArchiveSymlink{"x.o"}},
                {"sub", dirEntry({{"y.o", dirEntry({})}, {"y.c", file(full)}}, full)}},
               full);
  const archive expected = dirEntry({{"x.c", file(stripped)},
                                     {"ln", ArchiveSymlink{"x.o"}},
                                     {"sub", dirEntry({{"y.c", file(stripped)}}, stripped)}},
                                    stripped);
  EXPECT_EQ(Update::stripArchive(Path::empty, a), expected);
  // The path passed in names the entry itself, so an ignored name removes the whole entry and not
  // just children below it.
  EXPECT_EQ(Update::stripArchive(P("y.o"), fileEntry()), archive(NoArchive{}));
  EXPECT_EQ(Update::stripArchive(P("kept"), NoArchive{}), archive(NoArchive{}));
}

TEST_F(UpdateMaint, CheckNoUpdatesComparesWithWhatDetectionSaw) {
  write("r1/f", "contents");
  Common::updateItem ui = detectNew("f");
  EXPECT_NO_THROW(Update::checkNoUpdatesLocal(fs1(), P("f"), ui));
  // Same contents and properties in a new file: still what detection saw.
  std::filesystem::remove(tmp_ / "r1/f");
  write("r1/f", "contents");
  EXPECT_NO_THROW(Fibrel_unix::run(Update::checkNoUpdates(root1_, P("f"), ui)));
  // Same length as before, eight bytes, so the size cannot give the change away; the contents have
  // to be compared.
  write("r1/f", "CONTENTS");
  try {
    Update::checkNoUpdatesLocal(fs1(), P("f"), ui);
    ADD_FAILURE() << "no failure";
  } catch (const Util::Transient& e) {
    EXPECT_EQ(e.message(), "Destination updated during synchronization");
  }
  std::filesystem::remove(tmp_ / "r1/f");
  // A missing file is refused as well, because the item says that detection saw one.
  EXPECT_THROW(Update::checkNoUpdatesLocal(fs1(), P("f"), ui), Util::Transient);
  // Nothing there, as detection saw.
  EXPECT_NO_THROW(Update::checkNoUpdatesLocal(fs1(), P("f"), Common::NoUpdates{}));
}

// The check through the command reads the file on the worker pool; whatever took the file's
// place is refused with the same message as the check made in place.
TEST_F(UpdateMaint, CheckNoUpdatesOnThePoolRefusesWhatTookTheFilesPlace) {
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  // The actions below capture this path by reference, so it has to outlive the table.
  const std::filesystem::path f = std::filesystem::path(tmp_ / "r1/f");
  const std::vector<Case> cases = {
      {"gone", [&] { std::filesystem::remove(f); }},
      {"a directory", [&] { std::filesystem::create_directory(f); }},
      {"a link", [&] { std::filesystem::create_symlink("elsewhere", f); }},
  };
  for (const auto& c : cases) {
    // The previous turn may have left a directory or a dangling link here; remove_all clears
    // either and accepts a path with nothing there.
    std::filesystem::remove_all(f);
    write("r1/f", "contents");
    // Written a while ago: a digest waits for a file written within the last second to settle.
    std::filesystem::last_write_time(
        f, std::filesystem::last_write_time(f) - std::chrono::seconds(10));
    Common::updateItem ui = detectNew("f");
    // The check must pass before the change, otherwise the refusal below would prove nothing.
    EXPECT_NO_THROW(Fibrel_unix::run(Update::checkNoUpdates(root1_, P("f"), ui))) << c.what;
    // The file goes first so that a directory or link can take its name. In the "gone" case the
    // action then finds nothing to remove, which is not an error.
    std::filesystem::remove(f);
    c.change();
    try {
      Fibrel_unix::run(Update::checkNoUpdates(root1_, P("f"), ui));
      ADD_FAILURE() << c.what << ": no failure";
    } catch (const Util::Transient& e) {
      EXPECT_EQ(e.message(), "Destination updated during synchronization") << c.what;
    }
  }
}

TEST_F(UpdateMaint, CopyRegistersTwoActionsAndOnlyTheLastRuns) {
  write("r1/f", "data");
  Common::updateItem ui = detectNew("f");
  write("r2/.tmpf", "data");
  // Returns the local path and the new entry at once, but the change to the archive is only
  // registered under transaction 7.
  auto [local, entry] = Update::updateArchiveLocal(fs2(), P("f"), ui, 7);
  EXPECT_EQ(local, P("f"));
  ASSERT_TRUE(std::holds_alternative<ArchiveFile>(entry.base()));
  // The checked file still has its temporary name, while the entry is filed under "f".
  Update::location where{fs2(), P(".tmpf")};
  EXPECT_EQ(Update::replaceArchiveLocal(fs2(), P("f"), where, entry, 7, true), P("f"));
  // Nothing reaches the archive until the soft commit of the transaction.
  EXPECT_EQ(Update::archiveInMemory(name2()), archive(NoArchive{}));
  Update::softCommitLocal(name2(), 7);
  archive installed =
      Update::getPathInArchive(Update::archiveInMemory(name2()), Path::empty, P("f")).second;
  const auto& f = std::get<ArchiveFile>(installed.base());
  EXPECT_EQ(f.fingerprint, std::get<ArchiveFile>(entry.base()).fingerprint);
  // The stamp is the one of the file that was checked.
  EXPECT_EQ(f.stamp, Fileinfo::makeStamp(Fileinfo::get(false, fs2(), P(".tmpf"))));
  // A single stash for "f": had both registered actions run, there could be two.
  EXPECT_EQ(stashed_, std::vector<std::string>({"f"}));
}

TEST_F(UpdateMaint, ReplaceArchiveChecksTheTransferredFile) {
  write("r1/f", "data");
  Common::updateItem ui = detectNew("f");
  // Built straight from the item, so no action is pending before the replacement is tried.
  archive entry = Update::updateArchiveRec(ui, NoArchive{});
  // Again the same length, so only the fingerprint can expose the bad transfer.
  write("r2/.tmpf", "DATA");
  try {
    Update::replaceArchiveLocal(fs2(), P("f"), Update::location{fs2(), P(".tmpf")}, entry, 8, true);
    ADD_FAILURE() << "no failure";
  } catch (const Util::Transient& e) {
    EXPECT_EQ(e.message(), "The file .tmpf was incorrectly transferred (fingerprint mismatch)");
  }
  // The failed check registered nothing under 8, so there is no action to commit.
  EXPECT_THROW(Update::softCommitLocal(name2(), 8), Platform::NotFound);
  // Without the check the entry is taken as it is.
  Update::replaceArchiveLocal(fs2(), P("f"), Update::location{fs2(), P(".tmpf")}, entry, 8, false);
  Update::softCommitLocal(name2(), 8);
  // Unchecked, the entry goes in unchanged, with the stamp taken from replica 1 rather than that
  // of ".tmpf".
  EXPECT_EQ(Update::getPathInArchive(Update::archiveInMemory(name2()), Path::empty, P("f")).second,
            entry);
}

TEST_F(UpdateMaint, PropertyChangesKeepTheFingerprint) {
  Update::setArchiveInMemory(name1(), dirEntry({{"f", fileEntry()}}));
  Props::t newProps = realProps(0600);
  newProps.length = 1;
  // NoUpdates says that the contents are as archived, so the existing entry supplies the
  // fingerprint and stamp.
  EXPECT_EQ(Update::updatePropsLocal(fs1(), P("f"), newProps, Common::NoUpdates{}, 3), P("f"));
  Update::softCommitLocal(name1(), 3);
  archive changed = at1("f"), original = fileEntry();
  const auto& f = std::get<ArchiveFile>(changed.base());
  EXPECT_EQ(f.fingerprint, std::get<ArchiveFile>(original.base()).fingerprint);
  EXPECT_EQ(f.stamp, Fileinfo::stamp(Fileinfo::InodeStamp{5}));
  EXPECT_EQ(f.props.perm.bits, 0600);
  // A change of properties leaves the contents alone, so no version is stashed.
  EXPECT_TRUE(stashed_.empty());
  // An item that describes a deletion has no file to give properties to, and is rejected as a
  // logic error.
  EXPECT_THROW(Update::updatePropsInArchive(fileEntry(), newProps,
                                            Common::Updates{Common::Absent{}, Common::New{}}),
               std::logic_error);
}

TEST_F(UpdateMaint, MarkEqualRecordsBothRootsAtOnce) {
  // A tree with no equal paths is accepted and stashes nothing.
  Update::markEqual(Update::equalTree(
      Tree::Node<Name::t, std::pair<Common::updateContent, Common::updateContent>>{}));
  EXPECT_TRUE(stashed_.empty());
  Common::updateContent link = Common::Symlink{"target"};
  auto b = Tree::emptyBuilder<Name::t, std::pair<Common::updateContent, Common::updateContent>>;
  // Each enter goes one name deeper and needs its own leave before finish; two of each place the
  // link at "d/l".
  b = Tree::enter(b, N("d"));
  b = Tree::enter(b, N("l"));
  // The pair holds the content for each of the two roots.
  b = Tree::add(b, std::make_pair(link, link));
  b = Tree::leave(Tree::leave(b));
  Update::markEqual(Tree::finish(b));
  EXPECT_EQ(at1("d/l"), archive(ArchiveSymlink{"target"}));
  EXPECT_EQ(
      Update::getPathInArchive(Update::archiveInMemory(name2()), Path::empty, P("d/l")).second,
      archive(ArchiveSymlink{"target"}));
  // Once for each root, as the recording hook drops the root.
  EXPECT_EQ(stashed_, std::vector<std::string>({"d/l", "d/l"}));
}

TEST_F(UpdateMaint, RefreshFingerprintsEveryFileOfANewTree) {
  mkdir("r1/t/u");
  write("r1/t/a", "1");
  write("r1/t/u/b", "2");
  Common::updateItem ui = detectNew("t");
  archive entry = Update::updateArchiveRec(ui, NoArchive{});
  EXPECT_NO_THROW(Update::refreshArchive(fs1(), P("t"), entry, true));
  // The changed file is one level down and has the same length, so the check has to descend and
  // read it.
  write("r1/t/u/b", "3");
  EXPECT_THROW(Update::refreshArchive(fs1(), P("t"), entry, true), Util::Transient);
  // Without the check the entry comes back as given, although the disk now differs.
  EXPECT_EQ(Update::refreshArchive(fs1(), P("t"), entry, false), entry);
}

// The files' digests are taken ahead of the check: in a directory wider than that look-ahead
// each file is still checked against its own entry, and a mismatch names the file that differs.
TEST_F(UpdateMaint, RefreshOfAWideDirectoryChecksEachFileAgainstItsOwnEntry) {
  mkdir("r1/w");
  // Must stay above the number of files whose digests are taken ahead, or the test no longer
  // covers its case.
  const int n = 150;
  // Adding 1000 gives all names four digits, f1000 to f1149, so that their order by name is also
  // their order by number.
  auto name = [](int i) { return "f" + std::to_string(1000 + i); };
  for (int i = 0; i < n; ++i) write("r1/w/" + name(i), "contents " + std::to_string(i));
  archive entry = Update::updateArchiveRec(detectNew("w"), NoArchive{});
  archive refreshed = Update::refreshArchive(fs1(), P("w"), entry, true);
  const auto& dir = std::get<Update::ArchiveDir>(refreshed.base());
  for (int i = 0; i < n; ++i) {
    const auto& f = std::get<ArchiveFile>(Update::NameMap::find(N(name(i)), dir.children).base());
    EXPECT_EQ(f.fingerprint.data(), Fingerprint::file(fs1(), P("w/" + name(i)))) << name(i);
  }
  // The first file, one in the middle and the last, index 149, so that a digest matched to the
  // wrong neighbour shows at either end.
  for (int bad : {0, 77, n - 1}) {
    write("r1/w/" + name(bad), "other contents");
    try {
      Update::refreshArchive(fs1(), P("w"), entry, true);
      ADD_FAILURE() << "no mismatch found for " << name(bad);
    } catch (const Util::Transient& e) {
      EXPECT_EQ(e.message(),
                "The file w/" + name(bad) + " was incorrectly transferred (fingerprint mismatch)");
    }
    // Restores the file so that the next turn has exactly one mismatch and the message can name
    // only that file.
    write("r1/w/" + name(bad), "contents " + std::to_string(bad));
  }
}

}  // namespace
}  // namespace UpdateTest
