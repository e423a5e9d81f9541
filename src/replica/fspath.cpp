/*
 * Turns local texts into normalised absolute-path values and takes them apart again.
 * localString2fspath leaves a final "/" only on root directories, and concat and child rely on
 * that when they decide whether to add a separator. canonize and findWorkingDir work on raw
 * strings with dirname and basename and make a path value of the directory at the end. canonize
 * moves the current directory of the whole process for a moment, so nothing that resolves relative
 * paths may run meanwhile.
 */
#include "replica/fspath.h"

#include <fcntl.h>

#include <cstring>

#include "platform/failure.h"
#include "platform/marshal.h"
#include "platform/posix.h"
#include "replica/fileutil.h"
#include "twbase/util.h"

namespace Fspath {

namespace {

bool win32() { return Util::osType() == Util::OsType::Win32; }

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "//[^/]+/[^/]+" followed by `tail` ("" or "/") as a whole.
bool isShare(std::string_view s, std::string_view tail) {
  // Server and share must both be non-empty: "//srv/share" passes with an empty tail and
  // "//srv/share/" with "/", while "//srv", "///x" and "//srv//" fail.
  if (s.size() < 2 || s[0] != '/' || s[1] != '/') return false;
  size_t a = s.find('/', 2);
  if (a == std::string_view::npos || a == 2 || a + 1 == s.size()) return false;
  size_t b = s.find('/', a + 1);
  if (b == a + 1) return false;
  if (tail.empty()) return b == std::string_view::npos;
  return b != std::string_view::npos && b + 1 == s.size();
}

const char* separators() { return win32() ? "/\\:" : "/"; }

// A link target that replaces the path instead of being read from the link's directory.
bool isAbsoluteTarget(std::string_view s) {
  if (!s.empty() && s[0] == '/') return true;
  if (!win32()) return false;
  // The drive prefix alone is enough, so "C:dir" replaces the path just as "C:/dir" does.
  return (!s.empty() && s[0] == '\\') || (s.size() >= 2 && isLetter(s[0]) && s[1] == ':');
}

void debugLine(const std::string& text) {
  Util::debug("fspath", [&] { Util::msg("%s", text); });
}

// Back to the directory the canonization started in, whatever happens in between.
class CwdKeeper {
 public:
  // O_PATH needs no read permission on the directory, so one that may only be entered will do.
  CwdKeeper() : fd_(Posix::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
  ~CwdKeeper() {
    if (!restored_ && ::fchdir(fd_.get()) != 0) {
      // Best effort on the failure path: the failure being raised says more.
    }
  }
  CwdKeeper(const CwdKeeper&) = delete;
  CwdKeeper& operator=(const CwdKeeper&) = delete;
  void restore() {
    // Set before the call, so that a failing fchdir is raised once and the destructor does not try
    // again.
    restored_ = true;
    Posix::fchdir(fd_.get());
  }

 private:
  Posix::Fd fd_;
  bool restored_ = false;
};

std::string errorText(const Platform::UnixError& e) { return std::strerror(e.code()); }

}  // namespace

void init() {}

bool isRootDir(std::string_view s) {
  if (s == "/") return true;
  if (!win32()) return false;
  if (s.size() == 3 && isLetter(s[0]) && s[1] == ':' && s[2] == '/') return true;
  return isShare(s, "/");
}

t localString2fspath(std::string_view s0) {
  std::string s(s0);
  if (win32()) {
    // Backslashes go first because isShare and isRootDir look for "/" only: "\\srv\share" becomes
    // "//srv/share", then "//srv/share/", which the root test below keeps whole.
    s = Fileutil::backslashes2forwardslashes(s);
    if (isShare(s, "")) s += '/';
  }
  if (isRootDir(s)) return t(std::move(s));
  if (s.empty()) throw Platform::InvalidArgument("Os.localString2fspath");
  std::string r = Fileutil::removeTrailingSlashes(s);
  return t(r.empty() ? std::string("/") : std::move(r));
}

std::string toString(const t& f) { return f.text(); }

void t::marshal(Marshal::Writer& w) const { w.bytes(s_); }

t t::unmarshal(Marshal::Reader& r) {
  std::string s = r.bytes();
  if (s.empty() || s.find('\0') != std::string::npos)
    throw Util::Fatal("Malformed local path in received or stored data");
  return t(std::move(s));
}

t concat(const t& f, const Path::t& p) {
  if (Path::isEmpty(p)) return f;
  // A root text already ends in "/": "/" with "a/b" gives "/a/b", where one more separator would
  // give "//a/b".
  if (isRootDir(f.text())) return t(f.text() + Path::toString(p));
  return t(f.text() + "/" + Path::toString(p));
}

t child(const t& f, const Name::t& n) {
  if (isRootDir(f.text())) return t(f.text() + n.text());
  return t(f.text() + "/" + n.text());
}

std::string dirname(std::string_view s) {
  // Without this case "C:/name" would be cut at its last separator to "C:", which means the
  // drive's current directory and not its root.
  if (win32() && s.size() >= 3 && isLetter(s[0]) && s[1] == ':' && s[2] == '/' &&
      s.find('/', 3) == std::string_view::npos)
    return std::string(s.substr(0, 3));
  size_t k = s.find_last_of(separators());
  if (k == std::string_view::npos) return ".";
  if (k == 0) return win32() ? "\\" : "/";
  return std::string(s.substr(0, k));
}

std::string basename(std::string_view s) {
  size_t k = s.find_last_of(separators());
  std::string_view b = k == std::string_view::npos ? s : s.substr(k + 1);
  return b.empty() ? std::string(".") : std::string(b);
}

t canonize(const std::optional<std::string>& arg) {
  return Util::convertUnixErrorsToFatal("canonizing path", [&]() -> t {
    std::string s = arg && !arg->empty() ? *arg : std::string(".");
    CwdKeeper keeper;
    try {
      // Entering the directory lets the system resolve symbolic links, and getcwd then gives the
      // real path. A plain file cannot be entered, so it takes the handler's way through the
      // parent just like a missing name.
      Posix::chdir(s);
    } catch (const Platform::UnixError& e) {
      // A text holding NUL names no file at all: never retry it through its parent.
      if (s.find('\0') != std::string::npos) throw;
      std::string m = errorText(e);
      std::string tx = win32() ? Fileutil::backslashes2forwardslashes(s) : s;
      if (isRootDir(tx)) {
        keeper.restore();
        throw Util::Fatal("Cannot find canonical name of root directory " + tx + "\n(" + m + ")");
      }
      std::string p = dirname(tx);
      try {
        Posix::chdir(p);
      } catch (const Platform::UnixError& e2) {
        keeper.restore();
        throw Util::Fatal("Cannot find canonical name of " + tx +
                          ": unable to cd either to it\n\n(" + m + ")\nor to its parent " + p +
                          "\n(" + errorText(e2) + ")");
      }
      // Only the parent is resolved; the last component is appended as written. If "link" leads to
      // /data, "link/new" becomes "/data/new".
      std::string d = Posix::getcwd();
      keeper.restore();
      t parent = localString2fspath(d);
      return localString2fspath(child(parent, Name::fromString(basename(tx))).text());
    }
    std::string d = Posix::getcwd();
    keeper.restore();
    return localString2fspath(d);
  });
}

std::pair<t, Path::t> findWorkingDir(const t& f, const Path::t& p) {
  std::string a = concat(f, p).text();
  std::string r = a;
  if (Path::followLink(p)) {
    for (int count = 0;; ++count) {
      // Tested before the read: 99 links in a row are followed, but a hundredth throws even if it
      // is the last.
      if (count == 100) throw Util::Transient("Too many symbolic links from " + a);
      std::string target;
      try {
        target = Posix::readlink(r);
      } catch (const Platform::UnixError&) {
        // readlink fails on whatever is not a link, so this is the normal end of the chain; a
        // missing file ends it too.
        break;
      }
      if (isAbsoluteTarget(target)) {
        r = target;
      } else {
        std::string dir = dirname(r);
        // The directory part may already end in a separator, as "/" does for "/a". NUL is excluded
        // first because strchr would find the terminator of the separator text.
        bool sep =
            !dir.empty() && dir.back() != '\0' && std::strchr(separators(), dir.back()) != nullptr;
        r = sep ? dir + target : dir + "/" + target;
      }
    }
  }
  // Both forms are needed below: trimming turns "C:/" into "C:", which isRootDir does not accept.
  std::string r2 = Fileutil::removeTrailingSlashes(r);
  // A link to "//" leaves nothing once its slashes are gone: that is a root directory too.
  if (isRootDir(r) || r2.empty()) throw Util::Transient("The path " + a + " is a root directory");
  std::string dir = dirname(r2), name = basename(r2);
  debugLine("Os.findWorkingDir(" + f.text() + "," + Path::toString(p) + ") = (" + dir + "," + name +
            ")\n");
  return {localString2fspath(dir), Path::fromString(name)};
}

std::pair<std::string, std::string> differentSuffix(const t& a, const t& b) {
  const std::string& f1 = a.text();
  const std::string& f2 = b.text();
  if (isRootDir(f1) || isRootDir(f2)) return {f1, f2};
  const long len1 = static_cast<long>(f1.size()), len2 = static_cast<long>(f2.size());
  // n stops at the distance from the end where the texts differ. For "/home/a/x" and "/home/b/x"
  // it is 3, which is index 6; the "/" before it is at 5, so the results are "a/x" and "b/x".
  long n = 1;
  while (len1 - n >= 0 && len2 - n >= 0 && f1[len1 - n] == f2[len2 - n]) ++n;
  auto suffix = [n](const std::string& f, long len) {
    // This text is wholly the tail of the other and comes back unchanged: "/x" against "/a/x"
    // gives "/x" and "a/x". The lengths are signed because the difference reaches -1 here.
    if (len - n < 0) return f;
    size_t k = f.rfind('/', static_cast<size_t>(len - n));
    return k == std::string::npos ? f : f.substr(k + 1);
  };
  return {suffix(f1, len1), suffix(f2, len2)};
}

struct stat stat(const t& f) {
  return Posix::stat(f.text());
}

struct stat lstat(const t& f) {
  return Posix::lstat(f.text());
}

std::vector<std::string> opendir(const t& f) {
  if (win32() && isRootDir(f.text())) {
    try {
      return Posix::listDir(f.text());
    } catch (const Platform::UnixError&) {
      // The second form is tried only for a root that could not be listed; if it fails as well,
      // its error is the one raised.
      return Posix::listDir(f.text() + "*");
    }
  }
  return Posix::listDir(f.text());
}

}  // namespace Fspath
