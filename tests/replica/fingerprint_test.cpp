#include "replica/fingerprint.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "replica/tmpdir_fixture.h"
#include "twbase/util.h"

namespace {

class FingerprintTest : public ::testing::Test {
 protected:
  Fspath::t root() const { return Fspath::localString2fspath(dir.path()); }
  std::string hexOfFile(const std::string& name, const std::string& bytes) {
    dir.write(name, bytes);
    return Fingerprint::toString(Fingerprint::file(root(), Path::fromString(name)));
  }
  TestFs::TmpDir dir;
};

TEST_F(FingerprintTest, WholeFilesGiveTheirMd5) {
  // RFC 1321 test suite, plus a file larger than one read.
  EXPECT_EQ(hexOfFile("empty", ""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(hexOfFile("a", "a"), "0cc175b9c0f1b6a831c399e269772661");
  EXPECT_EQ(hexOfFile("abc", "abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(hexOfFile("digits",
                      "12345678901234567890123456789012345678901234567890123456789012"
                      "345678901234567890"),
            "57edf4a22be3c955ac49da2e2107b67a");
  EXPECT_EQ(hexOfFile("big", std::string(1000000, 'a')), "7707d6ae4e027c70eea2a935c2296f21");
  ::mkdir((dir / "sub").c_str(), 0700);
  EXPECT_EQ(hexOfFile("sub/f", "abc"), "900150983cd24fb0d6963f7d28e17f72");
}

// The length seen before the digest only spares the read that finds the end: whatever it says,
// the whole file is digested.
TEST_F(FingerprintTest, ALengthSeenBeforeNeverCutsTheDigestShort) {
  std::string big;
  for (std::size_t i = 0; i < 100000; ++i) big.push_back(static_cast<char>(i * 7 + i / 251));
  const std::string whole = hexOfFile("big", big);
  const std::string small = hexOfFile("small", "abc");
  struct Case {
    const char* name;
    std::int64_t length;
    const std::string& digest;
  } cases[] = {
      {"big", 100000, whole}, {"big", 99999, whole},  {"big", 65536, whole},  // one read's worth
      {"big", 0, whole},      {"big", 100001, whole}, {"small", 3, small},
      {"small", 1, small},    {"small", 0, small},    {"small", 65536, small},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Fingerprint::toString(Fingerprint::file(root(), Path::fromString(c.name), c.length)),
              c.digest)
        << c.name << " " << c.length;
  }
}

// Pieces given one after the other digest like the whole; a long stream is digested by a worker
// thread, which must see every piece in order.
TEST_F(FingerprintTest, StreamsDigestLikeTheFile) {
  std::string data;
  for (std::size_t i = 0; i < (std::size_t{3} << 20) + 77; ++i)
    data += static_cast<char>((i * 2654435761u) >> 13);
  for (std::size_t size : {std::size_t{0}, std::size_t{3}, std::size_t{1} << 20, data.size()}) {
    const std::string bytes = data.substr(0, size);
    Fingerprint::Stream s;
    for (std::size_t at = 0; at < bytes.size(); at += 65500)
      s.update(std::string_view(bytes).substr(at, 65500));
    EXPECT_EQ(s.length(), static_cast<std::int64_t>(size));
    dir.write("s", bytes);
    EXPECT_EQ(s.finish(), Fingerprint::file(root(), Path::fromString("s"))) << size;
  }
  Fingerprint::Stream dropped;  // a stream left unfinished stops its worker
  dropped.update(data);
}

// A remembered digest stands for the file once, unless the file changed in any way.
TEST_F(FingerprintTest, RememberedDigestsLastUntilTheFileChanges) {
  const std::string real = hexOfFile("f", "abc");
  const std::string abs = dir / "f";
  const Fingerprint::t told(16, 'x');  // not the digest: taking it shows the file was not read
  const Path::t f = Path::fromString("f");
  Fingerprint::rememberWritten(abs, told, 4);  // not the file's length: not remembered
  EXPECT_EQ(Fingerprint::toString(Fingerprint::file(root(), f)), real);
  struct Change {
    const char* what;
    std::function<void()> change;
  } changes[] = {
      {"rewritten", [&] { dir.write("f", "abcd"); }},
      {"given another time",
       [&] {
         struct timespec times[2] = {{1000, 0}, {1000, 0}};
         ::utimensat(AT_FDCWD, abs.c_str(), times, 0);
       }},
      {"replaced",
       [&] {
         dir.write("g", "abc");
         ::rename((dir / "g").c_str(), abs.c_str());
       }},
  };
  for (const auto& c : changes) {
    dir.write("f", "abc");
    Fingerprint::rememberWritten(abs, told, 3);
    EXPECT_EQ(Fingerprint::file(root(), f), told) << c.what;
    EXPECT_EQ(Fingerprint::toString(Fingerprint::file(root(), f)), real) << c.what;  // once
    Fingerprint::rememberWritten(abs, told, 3);
    c.change();
    EXPECT_NE(Fingerprint::file(root(), f), told) << c.what;
  }
  Fingerprint::rememberWritten(abs, told, 3);
  Fingerprint::forgetWritten();
  EXPECT_EQ(Fingerprint::toString(Fingerprint::file(root(), f)), real);
}

// A caller that has just taken the file's status takes the remembered digest with it, as
// takeRemembered by path does: once, and only for the file as it was remembered.
TEST_F(FingerprintTest, ARememberedDigestIsTakenWithTheStatusAtHand) {
  const std::string abs = dir / "f";
  const Fingerprint::t told(16, 'x');
  dir.write("f", "abc");
  struct stat st {};
  ASSERT_EQ(::lstat(abs.c_str(), &st), 0);
  Fingerprint::rememberWritten(abs, told, 3);
  EXPECT_EQ(Fingerprint::takeRemembered(st), told);
  EXPECT_FALSE(Fingerprint::takeRemembered(st));  // once
  Fingerprint::rememberWritten(abs, told, 3);
  struct stat changed = st;
  changed.st_mtim.tv_sec += 1;
  EXPECT_FALSE(Fingerprint::takeRemembered(changed));
  Fingerprint::rememberWritten(abs, told, 3);
  struct stat directory = st;
  directory.st_mode = S_IFDIR | 0755;
  EXPECT_FALSE(Fingerprint::takeRemembered(directory));
  Fingerprint::forgetWritten();
}

TEST_F(FingerprintTest, DigestTakenAheadIsTheFilesAsItIsWhenAsked) {
  const std::string abs = dir / "f";
  const Path::t f = Path::fromString("f");
  const std::string abc = hexOfFile("r1", "abc"), abcd = hexOfFile("r2", "abcd");
  dir.write("f", "abc");
  Fingerprint::digestAhead(abs);
  EXPECT_EQ(Fingerprint::toString(Fingerprint::file(root(), f)), abc);
  // Changed after (or while) it was read ahead: the change is seen.
  Fingerprint::digestAhead(abs);
  dir.write("f", "abcd");
  EXPECT_EQ(Fingerprint::toString(Fingerprint::file(root(), f)), abcd);
  Fingerprint::forgetWritten();
}

// Detection digests files on worker threads while the propagation remembers what it wrote.
TEST_F(FingerprintTest, RememberedDigestsServeSeveralThreads) {
  constexpr int kFiles = 64;
  for (int i = 0; i < kFiles; ++i) dir.write("f" + std::to_string(i), "abc");
  const std::string real = hexOfFile("f0", "abc");
  const Fingerprint::t told(16, 'x');
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round)
        for (int i = t; i < kFiles; i += 4) {
          const auto d = Fingerprint::file(root(), Path::fromString("f" + std::to_string(i)));
          EXPECT_TRUE(d == told || Fingerprint::toString(d) == real);
        }
    });
  }
  for (int round = 0; round < 50; ++round)
    for (int i = 0; i < kFiles; ++i)
      Fingerprint::rememberWritten(dir / ("f" + std::to_string(i)), told, 3);
  for (auto& r : readers) r.join();
  Fingerprint::forgetWritten();
}

TEST_F(FingerprintTest, ToString) {
  EXPECT_EQ(Fingerprint::toString(Fingerprint::dummy), "");
  EXPECT_EQ(Fingerprint::toString(std::string("\x00\x0f\xf0\xff\x5a", 5)), "000ff0ff5a");
}

TEST_F(FingerprintTest, MissingFileIsTransientNamingThePath) {
  try {
    Fingerprint::file(root(), Path::fromString("nope"));
    FAIL();
  } catch (const Util::Transient& e) {
    std::string want = "Error in digesting " + (dir / "nope") + ":\n";
    EXPECT_EQ(std::string(e.what()).rfind(want, 0), 0u) << e.what();
  }
}

TEST_F(FingerprintTest, APipeInPlaceOfTheFileDoesNotHang) {
  ASSERT_EQ(::mkfifo((dir / "p").c_str(), 0600), 0);
  // No writer: the pipe reads as empty instead of blocking the process.
  EXPECT_EQ(Fingerprint::toString(Fingerprint::file(root(), Path::fromString("p"))),
            "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(FingerprintTest, SubfileDigestsExactlyTheRange) {
  dir.write("f", "xxabcyy");
  std::string f = dir / "f";
  EXPECT_EQ(Fingerprint::toString(Fingerprint::subfile(f, 2, 3)),
            "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Fingerprint::toString(Fingerprint::subfile(f, 7, 0)),
            "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Fingerprint::subfile(f, 0, 7), Fingerprint::file(root(), Path::fromString("f")));
}

TEST_F(FingerprintTest, SubfileErrors) {
  dir.write("f", "xxabcyy");
  std::string f = dir / "f";
  struct Case {
    std::string path;
    std::int64_t offset, length;
    std::string want;  // the message, or its prefix when it ends with ":\n"
  } cases[] = {
      // Refused before the file is opened: the path does not even exist.
      {dir / "missing", 0, 1073741824,
       "File '" + (dir / "missing") + "' too big for fingerprinting"},
      {f, 5, 3, "Error in digesting subfile '" + f + "': truncated file"},
      {f, 100, 1, "Error in digesting subfile '" + f + "': truncated file"},
      {dir / "missing", 0, 1, "Error in digesting subfile:\n"},
  };
  for (const auto& c : cases) {
    try {
      Fingerprint::subfile(c.path, c.offset, c.length);
      ADD_FAILURE() << c.want;
    } catch (const Util::Transient& e) {
      if (c.want.ends_with(":\n"))
        EXPECT_EQ(std::string(e.what()).rfind(c.want, 0), 0u) << e.what();
      else
        EXPECT_EQ(e.what(), c.want);
    }
  }
  // The largest length allowed is accepted (and then fails only because the file is short).
  EXPECT_THROW(Fingerprint::subfile(f, 0, 1073741823), Util::Transient);
}

}  // namespace
