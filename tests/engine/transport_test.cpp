/*
 * Checks how a reconciled difference becomes a change on disk, from the choice of action and its
 * log texts to the file that is copied, updated or deleted. The fixture tests write files under
 * two roots, run detection, wrap both sides in an item with a chosen direction and run the
 * resulting promise to its end. An item describes the disk at the moment it is built, so the files
 * must be in place before it and any later write is a surprise to the run. The log is shared by
 * all steps of a test, so a mark is set just before the part whose lines are compared.
 */
#include "engine/transport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "files_fixture.h"
#include "replica/abort.h"
#include "replica/globals.h"

namespace {

using Common::direction;
using Common::status;
using Fileinfo::fileType;
using FilesTest::P;

// Properties are the dummy value and the update is NoUpdates, so the table below varies nothing
// but type and status.
Common::replicaContent content(fileType t, status s) {
  return Common::replicaContent{t, s, Props::dummy, Common::NoUpdates{}};
}

TEST(TransportActions, KindsAndTexts) {
  using T = fileType;
  using S = status;
  // The first pair is the source, the second the destination. Modified gives UpdateFile for a file
  // over a file, but Copy for a directory over a file or a symlink over a symlink.
  struct Case {
    T fromType;
    S fromStatus;
    T toType;
    S toStatus;
    Transport::ActionKind kind;
  } cases[] = {
      {T::ABSENT, S::Deleted, T::FILE, S::Unchanged, Transport::ActionKind::Delete},
      {T::ABSENT, S::Deleted, T::FILE, S::PropsChanged, Transport::ActionKind::Delete},
      {T::FILE, S::PropsChanged, T::FILE, S::Unchanged, Transport::ActionKind::SetProps},
      {T::DIRECTORY, S::PropsChanged, T::DIRECTORY, S::PropsChanged,
       Transport::ActionKind::SetProps},
      {T::FILE, S::Modified, T::FILE, S::Unchanged, Transport::ActionKind::UpdateFile},
      {T::FILE, S::Created, T::ABSENT, S::Unchanged, Transport::ActionKind::Copy},
      {T::DIRECTORY, S::Modified, T::FILE, S::Unchanged, Transport::ActionKind::Copy},
      {T::SYMLINK, S::Modified, T::SYMLINK, S::Unchanged, Transport::ActionKind::Copy},
  };
  for (auto c : cases) {
    EXPECT_EQ(
        Transport::actionKind(content(c.fromType, c.fromStatus), content(c.toType, c.toStatus)),
        c.kind)
        << int(c.fromType) << int(c.fromStatus) << int(c.toType) << int(c.toStatus);
  }
  // One local and one remote root show both spellings: the local one prints as its path, the
  // remote one as "//host/" followed by "/two", hence the second double slash.
  const Common::root r1{Common::Local{}, Fspath::localString2fspath("/one")};
  const Common::root r2{Common::Remote{"host"}, Fspath::localString2fspath("/two")};
  using K = Transport::ActionKind;
  using Texts = std::pair<std::string, std::string>;
  // A deletion names the second root alone, where the path disappears, although it introduces it
  // with "from"; the source r2 does not occur in the text.
  EXPECT_EQ(Transport::actionTexts(K::Delete, "a/b", r2, r1),
            Texts("Deleting a/b", "Deleting a/b\n  from /one"));
  EXPECT_EQ(
      Transport::actionTexts(K::SetProps, "p", r1, r2),
      Texts("Copying properties for p", "Copying properties for p\n  from /one\n  to //host//two"));
  EXPECT_EQ(Transport::actionTexts(K::UpdateFile, "p", r1, r2),
            Texts("Updating file p", "Updating file p\n  from /one\n  to //host//two"));
  EXPECT_EQ(Transport::actionTexts(K::Copy, "p", r2, r1),
            Texts("Copying p", "Copying p\n  from //host//two\n  to /one"));
}

class TransportItems : public FilesTest::Env {
 protected:
  // The item that reconciliation would make of the two items, in the given direction.
  Common::reconItem item(const std::string& path, direction d) {
    auto [ui1, ui2] = detect(path);
    // The direction fills both of the last two fields, so the item looks as if nobody had changed
    // the reconciler's choice.
    return Common::reconItem{P(path),
                             Common::Different{side(path, "r1", ui1), side(path, "r2", ui2), d, d}};
  }
  // Type and properties come from a fresh look at the disk, the status from the update item. The
  // file must therefore not change between detection and this call.
  Common::replicaContent side(const std::string& path, const std::string& dir,
                              const Common::updateItem& ui) {
    const Fileinfo::t info = Fileinfo::get(false, Fspath::localString2fspath(tmp_ / dir), P(path));
    // Stays Unchanged for an update item that is not Updates.
    status s = status::Unchanged;
    if (const auto* u = std::get_if<Common::Updates>(&ui)) {
      // The order of the tests matters: absent content is Deleted whatever came before, then a New
      // previous state is Created, and only a known file reaches the comparison of contents.
      if (std::holds_alternative<Common::Absent>(u->content)) {
        s = status::Deleted;
      } else if (std::holds_alternative<Common::New>(u->prev)) {
        s = status::Created;
      } else if (const auto* f = std::get_if<Common::File>(&u->content);
                 f && std::holds_alternative<Common::ContentsSame>(f->contents)) {
        // Reached by files alone; a known directory whose properties changed ends as Modified in
        // the last branch.
        s = status::PropsChanged;
      } else {
        s = status::Modified;
      }
    }
    return Common::replicaContent{info.fileType, s, info.props, ui};
  }
  // Blocks until the propagation ends and lets its exception through, which the failure tests rely
  // on.
  void run(const Common::reconItem& ri) {
    Fibrel_unix::run(Transport::propagateItem(
        ri, 1, [](const std::string&, const std::string&) { return true; }));
  }
  // The log lines after the mark.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::string l = log().substr(mark_);
    size_t i = 0;
    while (i < l.size()) {
      size_t j = l.find('\n', i);
      // A last line without a newline still counts, while a final newline adds no empty entry:
      // "a\n\nb\n" gives "a", "" and "b".
      if (j == std::string::npos) j = l.size();
      out.push_back(l.substr(i, j - i));
      i = j + 1;
    }
    return out;
  }
  void markLog() { mark_ = log().size(); }
  // Length of the log in bytes when it was last marked; zero means that lines() returns the whole
  // log.
  size_t mark_ = 0;
};

TEST_F(TransportItems, ANewFileIsCopiedBetweenBeginAndEndLines) {
  put("r1/new file", "contents");
  const auto ri = item("new file", direction::Replica1ToReplica2);
  markLog();
  run(ri);
  EXPECT_EQ(tmp_.read("r2/new file"), "contents");
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "[BGN] Copying new file from " + (tmp_ / "r1") + " to " + (tmp_ / "r2"),
                         "[END] Copying new file"}));
}

TEST_F(TransportItems, UpdatesPropertiesAndDeletionsInBothDirections) {
  put("r2/f", "version 1");
  put("r1/gone", "soon gone");
  // These two runs only bring the roots into agreement. Without them the later items would have a
  // New previous state and be copied as Created.
  run(item("f", direction::Replica2ToReplica1));
  run(item("gone", direction::Replica1ToReplica2));
  ASSERT_EQ(tmp_.read("r1/f"), "version 1");
  ASSERT_EQ(tmp_.read("r2/gone"), "soon gone");

  put("r2/f", "version two, longer");
  ::chmod((tmp_ / "r1/gone").c_str(), 0600);
  const auto update = item("f", direction::Replica2ToReplica1);
  const auto props = item("gone", direction::Replica1ToReplica2);
  markLog();
  run(update);
  run(props);
  EXPECT_EQ(tmp_.read("r1/f"), "version two, longer");
  struct stat st;
  ASSERT_EQ(::stat((tmp_ / "r2/gone").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::filesystem::remove(tmp_ / "r2/gone");
  // Built after the removal, so side() sees absent content on r2 and the deletion travels to r1.
  const auto del = item("gone", direction::Replica2ToReplica1);
  run(del);
  EXPECT_FALSE(tmp_.exists("r1/gone"));
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                "[BGN] Updating file f from " + (tmp_ / "r2") + " to " + (tmp_ / "r1"),
                "[END] Updating file f",
                "[BGN] Copying properties for gone from " + (tmp_ / "r1") + " to " + (tmp_ / "r2"),
                "[END] Copying properties for gone", "[BGN] Deleting gone from " + (tmp_ / "r1"),
                "[END] Deleting gone"}));
}

TEST_F(TransportItems, SkippedItemsAndFailuresAreLogged) {
  markLog();
  // A problem item needs no file on disk; its reason goes on an indented second line and the run
  // ends without an exception.
  run(Common::reconItem{P("p"), Common::Problem{"two names for one file"}});
  put("r1/c", "1");
  put("r2/c", "2");
  run(item("c", direction::Conflict));
  put("r1/x", "mine");
  // Records r2/x as absent. The file written next contradicts that, so the copy must fail and
  // leave "theirs" alone, with a Failed line in place of the [END] line.
  const auto ri = item("x", direction::Replica1ToReplica2);
  tmp_.write("r2/x", "theirs");  // appears during the run
  EXPECT_THROW(run(ri), Util::Transient);
  EXPECT_EQ(tmp_.read("r2/x"), "theirs");
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "[ERROR] Skipping p", "  two names for one file", "[CONFLICT] Skipping c",
                         "[BGN] Copying x from " + (tmp_ / "r1") + " to " + (tmp_ / "r2"),
                         "Failed: Destination updated during synchronization"}));
  // A name cannot forge log lines.
  markLog();
  // Written raw, this name would split into a second line that looks like a finished copy. The
  // newline and carriage return must appear as the two-character escapes \n and \r.
  const std::string forged = "n\n[END] Copying n\r";
  put("r1/" + forged, "1");
  put("r2/" + forged, "2");
  run(item(forged, direction::Conflict));
  put("r1/" + forged + "2", "new");
  run(item(forged + "2", direction::Replica1ToReplica2));
  EXPECT_EQ(lines(), (std::vector<std::string>{"[CONFLICT] Skipping n\\n[END] Copying n\\r",
                                               "[BGN] Copying n\\n[END] Copying n\\r2 from " +
                                                   (tmp_ / "r1") + " to " + (tmp_ / "r2"),
                                               "[END] Copying n\\n[END] Copying n\\r2"}));
  // A merge needs two files.
  std::filesystem::create_directories(tmp_ / "r1/d");
  put("r2/d", "file");
  // The promise is not run here, so the exception has to come out of the call itself.
  EXPECT_THROW(
      Transport::propagateItem(item("d", direction::Merge), 1,
                               [](const std::string&, const std::string&) { return true; }),
      Util::Transient);
}

// Local actions never wait, so this shows the items started together each run between their own
// lines and the limiter passing the slot on, not the bound itself.
TEST_F(TransportItems, ItemsStartedTogetherRunOneAfterAnotherWithOneThread) {
  std::vector<Common::reconItem> items;
  for (int i = 0; i < 4; i++) {
    put("r1/f" + std::to_string(i), std::string(100 + i, 'x'));
    items.push_back(item("f" + std::to_string(i), direction::Replica1ToReplica2));
  }
  setPref("maxthreads", "1");
  markLog();
  // Collects the started promises so that join can wait for all four together.
  std::vector<Fibrel::Promise<Fibrel::Unit>> running;
  for (const auto& ri : items) {
    running.push_back(Transport::dispatchItem(
        root1_, root2_, ri, 1, [](const std::string&, const std::string&) { return true; }));
  }
  Fibrel_unix::run(Fibrel_util::join(running));
  const auto l = lines();
  ASSERT_EQ(l.size(), 8u);
  // Two overlapping items would put two [BGN] lines in a row and break this pairing of even and
  // odd entries.
  for (size_t i = 0; i < l.size(); i += 2) {
    EXPECT_EQ(l[i].substr(0, 5), "[BGN]");
    EXPECT_EQ(l[i + 1].substr(0, 5), "[END]");
  }
  for (int i = 0; i < 4; i++) EXPECT_EQ(tmp_.read("r2/f" + std::to_string(i)).size(), 100u + i);
}

TEST_F(TransportItems, PhaseLinesAndAbortReset) {
  // Leaves an abort pending, which logStart must clear; otherwise the check for item 1 would
  // throw.
  Abort::all();
  markLog();
  Transport::logStart();
  EXPECT_NO_THROW(Abort::check(1));
  Transport::logFinish();
  setPref("terse", "true");
  Transport::logStart();
  Transport::logFinish();
  const std::string upper = "TWYNED 2.28.17";
  const auto l = lines();
  // Each of the two rounds logs two empty lines, a start line and a finish line, so terse mode
  // takes nothing out of the log.
  ASSERT_EQ(l.size(), 8u) << log();
  EXPECT_EQ(l[0], "");
  EXPECT_EQ(l[1], "");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // ignores the time after it.
  EXPECT_EQ(l[2].rfind(upper + " started propagating changes at ", 0), 0u) << l[2];
  EXPECT_EQ(l[3].rfind(upper + " finished propagating changes at ", 0), 0u) << l[3];
  EXPECT_EQ(l[4], "");
  EXPECT_EQ(l[5], "");
  EXPECT_EQ(l[6].rfind(upper + " started", 0), 0u);
  EXPECT_EQ(l[7].rfind(upper + " finished", 0), 0u);
  // "hh:mm:ss on dd Mon yyyy"
  const std::string when = l[2].substr((upper + " started propagating changes at ").size());
  // The clock value varies, so only its length is compared: 23 characters.
  EXPECT_EQ(when.size(), std::string("12:34:56 on 01 Jan 2026").size()) << when;
}

}  // namespace
