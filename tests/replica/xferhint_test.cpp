/*
 * Checks a pair of tables that remember which file has which fingerprint and which file answers
 * for a fingerprint. Tests change them with insertEntry, deleteEntry and renameEntry, then compare
 * the lookup answer and the tables themselves. The two tables are not exact inverses: several
 * files may share a fingerprint while only one answers for it, and an answer can outlive the
 * file's own record. Small cases and scripts pin these rules, and a long random run compares the
 * tables with two plain maps. The rest covers the on/off preference, updates made through Os,
 * debug output and re-initialisation.
 */
#include "replica/xferhint.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "replica/os_fixture.h"

namespace {

class XferhintTest : public OsTest::Env {
 protected:
  void SetUp() override {
    Env::SetUp();
    ::Xferhint::init();
  }
  ::Xferhint::file at(const std::string& p) const { return {root(), path(p)}; }
  // Drops the root from the answer, so tests about different roots call lookup directly. The
  // preference must be on when this is called, because lookup asserts it in debug builds.
  static std::optional<std::string> answer(const Os::fullFingerprint& fp) {
    auto f = ::Xferhint::lookup(fp);
    if (!f) return std::nullopt;
    return Path::toString(f->second);
  }
  const Os::fullFingerprint fp{"data", "ress"};
};

TEST_F(XferhintTest, Preference) {
  const Prefs::Entry* e = Prefs::registry().find("xferbycopying");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->shortDoc, "optimize transfers using local copies, if possible");
  EXPECT_TRUE(::Xferhint::xferbycopying.read());
  EXPECT_NE(e->fullDoc.find("The default value is\texttt{true}.  "), std::string::npos);
}

TEST_F(XferhintTest, NothingIsRecordedWhileOff) {
  ::Xferhint::xferbycopying.set(false);
  ::Xferhint::insertEntry(at("a"), fp);
  ::Xferhint::xferbycopying.set(true);
  // The preference is switched back on before asking, since lookup may not be called while it is
  // off. The insert made in between has left no trace in either table.
  EXPECT_EQ(answer(fp), std::nullopt);
  EXPECT_TRUE(::Xferhint::pathToFingerprint().empty());

  ::Xferhint::insertEntry(at("a"), fp);
  ::Xferhint::xferbycopying.set(false);
  ::Xferhint::deleteEntry(root(), path("a"));
  ::Xferhint::renameEntry(at("a"), at("b"));
  ::Xferhint::xferbycopying.set(true);
  // The delete and the rename were ignored as well, so a is still recorded and still the answer.
  EXPECT_EQ(answer(fp), "a");
}

TEST_F(XferhintTest, TwoFilesWithOneFingerprint) {
  ::Xferhint::insertEntry(at("A"), fp);
  ::Xferhint::insertEntry(at("B"), fp);
  EXPECT_EQ(answer(fp), "B");
  ::Xferhint::deleteEntry(root(), path("B"));
  // There is no fallback to the other file: A still has this fingerprint in the path table, yet
  // the fingerprint has no answer once B is gone.
  EXPECT_EQ(answer(fp), std::nullopt);
  EXPECT_EQ(::Xferhint::pathToFingerprint().count(at("A")), 1u);

  ::Xferhint::insertEntry(at("B"), fp);
  ::Xferhint::deleteEntry(root(), path("A"));  // points elsewhere: the answer stays
  EXPECT_EQ(answer(fp), "B");
}

TEST_F(XferhintTest, KeysDistinguishRootAndPath) {
  const Fspath::t other = Fspath::localString2fspath(dir / "other");
  ::Xferhint::insertEntry(at("a"), fp);
  ::Xferhint::deleteEntry(other, path("a"));
  // The delete named the same path under another root, which is a different key.
  EXPECT_EQ(answer(fp), "a");
  // Shares its first part with fp and differs only in the second, which is enough to make it a
  // separate key.
  const Os::fullFingerprint otherFp{"data", "other ress"};
  ::Xferhint::insertEntry({other, path("a")}, otherFp);
  EXPECT_EQ(::Xferhint::lookup(otherFp)->first, other);
  EXPECT_EQ(::Xferhint::pathToFingerprint().size(), 2u);
}

TEST_F(XferhintTest, Renames) {
  ::Xferhint::renameEntry(at("never"), at("x"));
  // Renaming a file that was never recorded creates no entry under the new name.
  EXPECT_TRUE(::Xferhint::pathToFingerprint().empty());
  EXPECT_TRUE(::Xferhint::fingerprintToPath().empty());

  ::Xferhint::insertEntry(at("A"), fp);
  ::Xferhint::insertEntry(at("B"), fp);
  ::Xferhint::renameEntry(at("A"), at("C"));  // the renamed file becomes the answer
  EXPECT_EQ(answer(fp), "C");
  EXPECT_EQ(::Xferhint::pathToFingerprint().count(at("A")), 0u);
  EXPECT_EQ(::Xferhint::pathToFingerprint().at(at("C")), fp);

  ::Xferhint::deleteEntry(root(), path("never"));
  // B and C remain, so deleting an unknown path changed nothing.
  EXPECT_EQ(::Xferhint::pathToFingerprint().size(), 2u);
}

// Short scripts of updates, then what each table answers. "+a1" records a with fingerprint 1,
// "-a" deletes a, "a>b" renames a to b; "1=a" says fingerprint 1 answers a ("1=" none), "a:1"
// that a has fingerprint 1 ("a:" none).
TEST_F(XferhintTest, Scripts) {
  // Two cases show how an old answer survives. With "+a1", "+a2", "-a", the delete looks at a's
  // current fingerprint 2 and clears only that answer, so 1 still answers a although a has no
  // record. With "+a1", "+b2", "a>b", b takes over fingerprint 1 and answers for it, while 2 keeps
  // its earlier answer b.
  struct Case {
    const char* name;
    std::vector<std::string> updates, answers;
  } cases[] = {
      {"a shared fingerprint answers the file recorded last",
       {"+a1", "+b1", "+c1", "-c"},
       {"1=", "a:1", "b:1", "c:"}},
      {"re-recording the answer keeps it", {"+a1", "+b1", "+a1", "-b"}, {"1=a", "a:1", "b:"}},
      {"a file recorded with another fingerprint stays the old one's answer",
       {"+a1", "+a2", "-a"},
       {"1=a", "2=", "a:"}},
      {"a rename onto a recorded name replaces its fingerprint",
       {"+a1", "+b2", "a>b"},
       {"1=b", "2=b", "a:", "b:1"}},
      {"renamed away and back", {"+a1", "a>b", "b>a", "-a"}, {"1=", "a:", "b:"}},
      {"a rename onto itself", {"+a1", "+b1", "a>a"}, {"1=a", "a:1", "b:1"}},
      {"recorded again after a delete",
       {"+a1", "-a", "+a1", "+b2", "-b", "+b1"},
       {"1=b", "2=", "a:1", "b:1"}},
  };
  auto fpOf = [](char c) { return Os::fullFingerprint{std::string(16, c), ""}; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own registry and a new init, so no entries carry over from the case
    // before.
    Prefs::ScopedRegistry fresh;
    ::Xferhint::init();
    for (const std::string& u : c.updates) {
      // The first character selects the update; a rename starts with a file name and so falls to
      // the last branch. In "+a1" the file is at index 1 and the fingerprint at index 2, in "a>b"
      // the names are at 0 and 2.
      if (u[0] == '+')
        ::Xferhint::insertEntry(at(u.substr(1, 1)), fpOf(u[2]));
      else if (u[0] == '-')
        ::Xferhint::deleteEntry(root(), path(u.substr(1)));
      else
        ::Xferhint::renameEntry(at(u.substr(0, 1)), at(u.substr(2, 1)));
    }
    for (const std::string& a : c.answers) {
      SCOPED_TRACE(a);
      // For an answer such as "1=" the string has length 2, so substr(2) is valid and gives an
      // empty string, which stands for no answer or no record.
      const std::string want = a.substr(2);
      if (a[1] == '=') {
        EXPECT_EQ(answer(fpOf(a[0])).value_or(""), want);
      } else if (want.empty()) {
        EXPECT_EQ(::Xferhint::pathToFingerprint().count(at(a.substr(0, 1))), 0u);
      } else {
        EXPECT_EQ(::Xferhint::pathToFingerprint().at(at(a.substr(0, 1))), fpOf(want[0]));
      }
    }
  }
}

// Thousands of random updates over two roots and many files and fingerprints (shared ones,
// renames onto recorded names, deletes and re-inserts, both tables growing with deletes between),
// checked against two plain maps that follow the documented rules.
TEST_F(XferhintTest, AgreesWithTwoMaps) {
  const Fspath::t roots[] = {root(), Fspath::localString2fspath(dir / "other")};
  std::vector<Os::fullFingerprint> fps{{"", ""}, {"d", "r"}, {"d", ""}};
  // The three entries above count towards the 400, so i runs from 0 to 396. It is spread over two
  // bytes of the digest, 300 giving 44 and 1, which keeps the digests distinct while most of their
  // bytes are equal.
  for (int i = 0; fps.size() < 400; ++i) {
    std::string digest(16, 'x');
    digest[3] = static_cast<char>(i);
    digest[11] = static_cast<char>(i >> 8);
    fps.push_back({digest, ""});
  }
  std::vector<::Xferhint::file> files;
  // Both roots get the same 700 paths, so entries that confuse the roots would collide. The number
  // after f makes a path unique; i % 7 only spreads the files over directories.
  for (const Fspath::t& r : roots)
    for (int i = 0; i < 700; ++i)
      files.push_back({r, path("d" + std::to_string(i % 7) + "/f" + std::to_string(i))});
  // The model. byPath holds a file's current fingerprint, byFp the file that answers for a
  // fingerprint, and as in the real tables neither can be derived from the other.
  std::map<::Xferhint::file, Os::fullFingerprint> byPath;
  std::map<Os::fullFingerprint, ::Xferhint::file> byFp;

  auto checkFile = [&](const ::Xferhint::file& f) {
    auto it = byPath.find(f);
    ASSERT_EQ(::Xferhint::pathToFingerprint().count(f), it == byPath.end() ? 0u : 1u);
    if (it != byPath.end()) {
      ASSERT_EQ(::Xferhint::pathToFingerprint().at(f), it->second);
    }
  };
  auto checkFp = [&](const Os::fullFingerprint& fp) {
    auto it = byFp.find(fp);
    auto got = ::Xferhint::lookup(fp);
    ASSERT_EQ(got.has_value(), it != byFp.end());
    if (got) {
      ASSERT_EQ(*got, it->second);
    }
  };
  // An unrecorded file has no fingerprint to check, so the first one in the list fills the gap;
  // checking it is valid at any time.
  auto fpOf = [&](const ::Xferhint::file& f) {
    auto it = byPath.find(f);
    return it == byPath.end() ? fps[0] : it->second;
  };
  // The fixed seed and plain remainders, instead of library distributions, give the same sequence
  // of updates on each run and platform.
  std::mt19937 rng(13);
  std::vector<::Xferhint::file> touchedFiles;
  std::vector<Os::fullFingerprint> touchedFps;
  for (int step = 0; step < 8000; ++step) {
    SCOPED_TRACE(step);
    // Inserts outweigh the rest, then deletes do: the tables grow, shrink and grow again.
    const unsigned insertPct = step % 4000 < 3000 ? 60 : 10;
    const ::Xferhint::file& f = files[rng() % files.size()];
    const ::Xferhint::file& to = files[rng() % files.size()];
    const Os::fullFingerprint& fp = fps[rng() % fps.size()];
    touchedFiles.insert(touchedFiles.end(), {f, to});
    // Collected before the update, so that the fingerprints f and to are about to lose are checked
    // along with the new one.
    touchedFps.insert(touchedFps.end(), {fp, fpOf(f), fpOf(to)});
    // The share left over by inserts is halved between deletes and renames: with 60 the limits are
    // 60 and 80, with 10 they are 10 and 55.
    const unsigned pick = rng() % 100;
    if (pick < insertPct) {
      ::Xferhint::insertEntry(f, fp);
      byPath.insert_or_assign(f, fp);
      // If f had another fingerprint before, that one's entry in byFp is deliberately left alone,
      // matching the script in which the old answer stays.
      byFp.insert_or_assign(fp, f);
    } else if (pick < (100 + insertPct) / 2) {
      ::Xferhint::deleteEntry(f.first, f.second);
      if (auto it = byPath.find(f); it != byPath.end()) {
        auto back = byFp.find(it->second);
        // The answer goes only if it still names f; when another file was recorded later with this
        // fingerprint, that file stays the answer.
        if (back != byFp.end() && back->second == f) byFp.erase(back);
        byPath.erase(it);
      }
    } else {
      ::Xferhint::renameEntry(f, to);
      if (auto it = byPath.find(f); it != byPath.end()) {
        // Copied first, because erasing the entry destroys the original. Erasing f before
        // assigning to also makes a rename onto itself work, as the entry is simply put back.
        Os::fullFingerprint moved = it->second;
        byPath.erase(it);
        byPath.insert_or_assign(to, moved);
        byFp.insert_or_assign(moved, to);
      }
    }
    // Checked now and then, so that runs of updates meet no question in between.
    if (rng() % 4 != 0) continue;
    // The sizes reveal stray entries for keys that the checks of touched files and fingerprints
    // would not ask about.
    ASSERT_EQ(::Xferhint::pathToFingerprint().size(), byPath.size());
    ASSERT_EQ(::Xferhint::fingerprintToPath().size(), byFp.size());
    for (const ::Xferhint::file& t : touchedFiles) checkFile(t);
    for (const Os::fullFingerprint& t : touchedFps) checkFp(t);
    touchedFiles.clear();
    touchedFps.clear();
    if (step % 1000 == 999) {
      // A sweep over all keys also catches damage to entries that no recent update named.
      for (const ::Xferhint::file& g : files) checkFile(g);
      for (const Os::fullFingerprint& g : fps) checkFp(g);
    }
  }
}

TEST_F(XferhintTest, FollowsDeletesAndRenamesOfOs) {
  mkdir("d");
  dir.write("d/f", "1");
  dir.write("g", "2");
  const Os::fullFingerprint fpF{"f", ""}, fpG{"g", ""};
  ::Xferhint::insertEntry(at("d/f"), fpF);
  ::Xferhint::insertEntry(at("g"), fpG);
  // No hint function is called from here on: the tables have to follow because Os::rename and
  // Os::delete_ update them.
  Os::rename("test", root(), path("g"), root(), path("h"));
  EXPECT_EQ(answer(fpG), "h");
  Os::delete_(root(), path("d"));
  // Only the directory d was named in the delete, yet the entry of the file inside it is gone too.
  EXPECT_EQ(answer(fpF), std::nullopt);
  EXPECT_EQ(::Xferhint::pathToFingerprint().size(), 1u);
}

TEST_F(XferhintTest, DebugLines) {
  std::string out;
  // The sink collects the error stream in out, and the printer below runs only the messages of the
  // xferhint category, so other debug output cannot disturb the exact comparison.
  auto oldSink = Util::err().setSink([&](std::string_view s) { out.append(s); });
  auto oldPrinter =
      Util::setDebugPrinter([](std::string_view category, const std::function<void()>& f) {
        if (category == "xferhint") f();
      });
  const Os::fullFingerprint hex{"\x01", "\x02"};
  ::Xferhint::insertEntry(at("a"), hex);
  ::Xferhint::lookup(hex);
  ::Xferhint::renameEntry(at("a"), at("b"));
  ::Xferhint::deleteEntry(root(), path("b"));
  // Flushed while the sink is still in place, so that buffered text reaches out. Both hooks are
  // then restored before the check, as the sink refers to a local string.
  Util::err().flush();
  Util::setDebugPrinter(oldPrinter);
  Util::err().setSink(oldSink);
  const std::string r = root().text();
  EXPECT_EQ(out, "insertEntry: fspath=" + r + ", path=a, fp=(01,02)\n" + "lookup: fp = (01,02)\n" +
                     "renameEntry: fsOrig=" + r + ", pOrig=a, fsNew=" + r + ", pNew=b\n" +
                     "deleteEntry: fspath=" + r + ", path=b\n");
}

#ifndef NDEBUG
TEST_F(XferhintTest, LookupWhileOffIsAProgrammingError) {
  // In this style the child process runs the test binary again from the start instead of
  // continuing after a fork. The test is compiled only without NDEBUG, since the assertion it
  // expects does not exist otherwise.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::Xferhint::xferbycopying.set(false);
  EXPECT_DEATH(::Xferhint::lookup(fp), "xferbycopying");
}
#endif

TEST_F(XferhintTest, InitStartsAfresh) {
  ::Xferhint::insertEntry(at("a"), fp);
  // The entry was recorded under the previous registry; after a new registry and another init the
  // same fingerprint has no answer.
  Prefs::ScopedRegistry fresh;
  ::Xferhint::init();
  EXPECT_EQ(answer(fp), std::nullopt);
}

}  // namespace
