#include "replica/fileinfo.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <thread>

#include "platform/posix.h"
#include "twbase/prefs.h"
#include "twbase/util.h"

namespace Fileinfo {

namespace {

Prefs::Pref<bool> pretendwinPref;

double seconds(const struct timespec& ts) {
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool missing(const Platform::UnixError& e) { return e.code() == ENOENT || e.code() == ENOTDIR; }

t absent(const Fspath::t& root, const Path::t& path) {
  t info;
  info.fileType = fileType::ABSENT;
  info.inode = 0;
  info.ctime = 0.0;
  info.props = Props::dummy;
  info.osxInfo = Osx::getFileInfos(root, path, fileType::ABSENT);
  return info;
}

std::string absText(const Fspath::t& root, const Path::t& path) {
  return Fspath::toString(Fspath::concat(root, path));
}

void debugLine(const Fspath::t& root, const Path::t& path, bool followLinks,
               const struct stat& st) {
  Util::debug("fileinfo+", [&] {
    Util::msg("%s: %b %f %f\n", absText(root, path), followLinks, seconds(st.st_ctim),
              seconds(st.st_mtim));
  });
}

}  // namespace

std::string type2string(fileType type) {
  switch (type) {
    case fileType::FILE:
      return "file";
    case fileType::ABSENT:
      return "nonexistent";
    case fileType::SYMLINK:
      return "symlink";
    case fileType::DIRECTORY:
      return "dir";
  }
  return "";
}

void init() {
  pretendwinPref = Prefs::createBool(
      "pretendwin", false, "Use creation times for detecting updates",
      "When this preference is true, Twyned uses the fast update detection of Windows (creation "
      "times taken as pseudo inode numbers) even on a Unix system. It is less safe than the "
      "standard method, but it can be useful for VFAT file systems mounted on Unix. Set the "
      "{\\tt fastcheck} option to true as well when you use it.");
}

bool pretendwin() { return pretendwinPref.registered() && pretendwinPref.read(); }

namespace {

// The status of root/path, or nothing when it is missing and `absentOk` (a path expected to be
// absent costs no exception then).
std::optional<struct stat> statWith(bool followLinks, const Fspath::t& root, const Path::t& path,
                                    const Lstat* taken, bool absentOk) {
  Fspath::t abs = Fspath::concat(root, path);
  const Lstat fresh = taken ? Lstat{} : lstatAhead(abs.text());
  if (!taken) taken = &fresh;
  if (taken->error != 0) {
    if (absentOk && (taken->error == ENOENT || taken->error == ENOTDIR)) return std::nullopt;
    Posix::fail("lstat", abs.text(), taken->error);
  }
  const struct stat& st = taken->st;
  if (S_ISLNK(st.st_mode) && followLinks && Path::followLink(path)) {
    try {
      return Fspath::stat(abs);
    } catch (const Platform::UnixError& e) {
      if (missing(e))
        throw Util::Transient("Path " + Fspath::toString(abs) +
                              " is marked 'follow' but its target is missing");
      throw;
    }
  }
  return st;
}

t getWith(bool followLinks, const Fspath::t& root, const Path::t& path, const Lstat* taken) {
  return Util::convertUnixErrorsToTransient("querying file information", [&]() -> t {
    std::optional<struct stat> found;
    try {
      found = statWith(followLinks, root, path, taken, true);
    } catch (const Platform::UnixError& e) {
      if (missing(e)) return absent(root, path);
      throw;
    }
    if (!found) return absent(root, path);
    const struct stat& st = *found;
    debugLine(root, path, followLinks, st);
    fileType type;
    if (S_ISREG(st.st_mode))
      type = fileType::FILE;
    else if (S_ISDIR(st.st_mode))
      type = fileType::DIRECTORY;
    else if (S_ISLNK(st.st_mode))
      type = fileType::SYMLINK;
    else
      throw Util::Transient("path " + absText(root, path) + " has unknown file type");
    t info;
    info.fileType = type;
    info.inode = static_cast<long>(st.st_ino & 0x3FFFFFFF);
    info.ctime = seconds(st.st_ctim);
    info.osxInfo = Osx::getFileInfos(root, path, type);
    info.props = Props::get(st, info.osxInfo);
    return info;
  });
}

}  // namespace

struct stat statFn(bool followLinks, const Fspath::t& root, const Path::t& path) {
  return *statWith(followLinks, root, path, nullptr, false);
}

t get(bool followLinks, const Fspath::t& root, const Path::t& path) {
  return getWith(followLinks, root, path, nullptr);
}

Lstat lstatAhead(const std::string& absolutePath) {
  Lstat r;
  if (absolutePath.find('\0') != std::string::npos)
    r.error = EINVAL;
  else if (::lstat(absolutePath.c_str(), &r.st) != 0)
    r.error = errno;
  return r;
}

Lstat lstatAt(int dirfd, const std::string& name) {
  Lstat r;
  if (name.find('\0') != std::string::npos || name.find('/') != std::string::npos)
    r.error = EINVAL;
  else if (::fstatat(dirfd, name.c_str(), &r.st, AT_SYMLINK_NOFOLLOW) != 0)
    r.error = errno;
  return r;
}

DirLstats::DirLstats(Fspath::t dir) : dir_(std::move(dir)) {
  try {
    fd_ = Posix::open(dir_.text(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } catch (const Platform::UnixError&) {
    // Each entry is asked by its path.
  }
}

Lstat DirLstats::of(const Name::t& name) const {
  if (fd_) return lstatAt(fd_.get(), name.text());
  return lstatAhead(Fspath::concat(dir_, Path::child(Path::empty, name)).text());
}

t get(bool followLinks, const Fspath::t& root, const Path::t& path, const Lstat& taken) {
  return getWith(followLinks, root, path, &taken);
}

void set(const Fspath::t& root, const Path::t& path, const setKind& kind,
         const Props::t& newProps) {
  Props::t p;
  Props::SetKind passed = Props::SetKind::Set;
  if (const auto* s = std::get_if<Set>(&kind)) {
    p = Props::override(s->props, newProps);
  } else if (const auto* c = std::get_if<Copy>(&kind)) {
    p = Props::override(get(false, root, c->other).props, newProps);
  } else {
    const auto& u = std::get<Update>(kind);
    p = Props::override(get(false, root, path).props, Props::diff(u.old, newProps));
    passed = Props::SetKind::Update;
  }
  Props::set(root, path, passed, p);
  check(root, path, p);
}

namespace {

struct stat checkWith(const Fspath::t& root, const Path::t& path, const Props::t& props,
                      const Lstat* taken) {
  // A file that vanished or cannot be read is a transient failure of this file, not a raw
  // system error escaping the replica layer.
  struct stat st = Util::convertUnixErrorsToTransient(
      "querying file information", [&] { return *statWith(false, root, path, taken, false); });
  Props::check(root, path, st, props);
  return st;
}

}  // namespace

void check(const Fspath::t& root, const Path::t& path, const Props::t& props) {
  checkWith(root, path, props, nullptr);
}

struct stat check(const Fspath::t& root, const Path::t& path, const Props::t& props,
                  const Lstat& taken) {
  return checkWith(root, path, props, &taken);
}

stamp makeStamp(const t& info) {
  if (pretendwin()) return CtimeStamp{0.0};
  if (Util::osType() == Util::OsType::Win32) return CtimeStamp{0.0};
  return InodeStamp{info.inode};
}

Osx::ressStamp ressStamp(const t& info) { return Osx::stamp(info.osxInfo); }

// How far behind the clock the kernel may stamp a file (a few clock ticks).
constexpr double kStampLag = 0.05;

std::tuple<t, bool, bool> unchanged(const Fspath::t& root, const Path::t& path, const t& old) {
  double t0 = Util::time();
  t now = get(true, root, path);
  double oldMtime = Props::Time::extract(old.props.time);
  double newMtime = Props::Time::extract(now.props.time);
  bool data;
  if (!Props::Time::same(old.props.time, now.props.time)) {
    data = false;
  } else if (makeStamp(old) != makeStamp(now)) {
    data = false;
  } else if (old.props.length != now.props.length || oldMtime != newMtime) {
    // A rewrite during the digest that the tolerant time comparison above lets through.
    data = false;
  } else if (newMtime >= std::floor(t0) - kStampLag && newMtime < t0 + 1.0) {
    // Written during the current second: it may still be being written, and a write later in
    // the same second may carry the same stamp. The kernel stamps files a little behind the
    // clock read here, so a write just after the second began can carry the end of the last
    // one: that counts too. The wait ends with the second, after which a new write gets a new
    // stamp; files written together cost one wait, not a second each.
    double wait = std::min(std::floor(t0) + 1.0 - Util::time(), 1.0);
    if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
    data = false;
  } else {
    data = true;
  }
  bool ress = Osx::ressUnchanged(old.osxInfo.ressInfo, now.osxInfo.ressInfo, t0, data);
  return {now, data, ress};
}

}  // namespace Fileinfo
