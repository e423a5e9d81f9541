#include "replica/xferhint.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "replica/os_fixture.h"

namespace {

class XferhintTest : public OsTest::Env {
 protected:
  void SetUp() override {
    Env::SetUp();
    ::Xferhint::init();
  }
  ::Xferhint::file at(const std::string& p) const { return {root(), path(p)}; }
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
  EXPECT_EQ(answer(fp), std::nullopt);
  EXPECT_TRUE(::Xferhint::pathToFingerprint().empty());

  ::Xferhint::insertEntry(at("a"), fp);
  ::Xferhint::xferbycopying.set(false);
  ::Xferhint::deleteEntry(root(), path("a"));
  ::Xferhint::renameEntry(at("a"), at("b"));
  ::Xferhint::xferbycopying.set(true);
  EXPECT_EQ(answer(fp), "a");
}

TEST_F(XferhintTest, TwoFilesWithOneFingerprint) {
  ::Xferhint::insertEntry(at("A"), fp);
  ::Xferhint::insertEntry(at("B"), fp);
  EXPECT_EQ(answer(fp), "B");
  ::Xferhint::deleteEntry(root(), path("B"));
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
  EXPECT_EQ(answer(fp), "a");
  const Os::fullFingerprint otherFp{"data", "other ress"};
  ::Xferhint::insertEntry({other, path("a")}, otherFp);
  EXPECT_EQ(::Xferhint::lookup(otherFp)->first, other);
  EXPECT_EQ(::Xferhint::pathToFingerprint().size(), 2u);
}

TEST_F(XferhintTest, Renames) {
  ::Xferhint::renameEntry(at("never"), at("x"));
  EXPECT_TRUE(::Xferhint::pathToFingerprint().empty());
  EXPECT_TRUE(::Xferhint::fingerprintToPath().empty());

  ::Xferhint::insertEntry(at("A"), fp);
  ::Xferhint::insertEntry(at("B"), fp);
  ::Xferhint::renameEntry(at("A"), at("C"));  // the renamed file becomes the answer
  EXPECT_EQ(answer(fp), "C");
  EXPECT_EQ(::Xferhint::pathToFingerprint().count(at("A")), 0u);
  EXPECT_EQ(::Xferhint::pathToFingerprint().at(at("C")), fp);

  ::Xferhint::deleteEntry(root(), path("never"));
  EXPECT_EQ(::Xferhint::pathToFingerprint().size(), 2u);
}

TEST_F(XferhintTest, FollowsDeletesAndRenamesOfOs) {
  mkdir("d");
  dir.write("d/f", "1");
  dir.write("g", "2");
  const Os::fullFingerprint fpF{"f", ""}, fpG{"g", ""};
  ::Xferhint::insertEntry(at("d/f"), fpF);
  ::Xferhint::insertEntry(at("g"), fpG);
  Os::rename("test", root(), path("g"), root(), path("h"));
  EXPECT_EQ(answer(fpG), "h");
  Os::delete_(root(), path("d"));
  EXPECT_EQ(answer(fpF), std::nullopt);
  EXPECT_EQ(::Xferhint::pathToFingerprint().size(), 1u);
}

TEST_F(XferhintTest, DebugLines) {
  std::string out;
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
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::Xferhint::xferbycopying.set(false);
  EXPECT_DEATH(::Xferhint::lookup(fp), "xferbycopying");
}
#endif

TEST_F(XferhintTest, InitStartsAfresh) {
  ::Xferhint::insertEntry(at("a"), fp);
  Prefs::ScopedRegistry fresh;
  ::Xferhint::init();
  EXPECT_EQ(answer(fp), std::nullopt);
}

}  // namespace
