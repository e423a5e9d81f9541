#include "replica/lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "platform/failure.h"
#include "platform/posix.h"
#include "twbase/util.h"

namespace Lock {

namespace {

StepHook& stepHook() {
  static StepHook hook;
  return hook;
}

void step(const char* name, const std::string& uniqueFile) {
  if (stepHook()) stepHook()(name, uniqueFile);
}

// The identity of the created file, or nothing when the name was taken.
std::optional<struct stat> create(const std::string& file, mode_t perms) {
  Posix::Fd fd;
  try {
    fd = Posix::open(file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perms);
  } catch (const Platform::UnixError& e) {
    if (e.code() == EEXIST) return std::nullopt;
    throw;
  }
  struct stat st = Posix::fstat(fd.get());
  fd.close();
  return st;
}

// The first free name among `name` followed by pid, pid + 1, ...; with the created file's identity.
std::pair<std::string, struct stat> uniqueFile(const std::string& name) {
  for (long long i = ::getpid();; ++i) {
    std::string candidate = name + std::to_string(i);
    if (auto st = create(candidate, 0600)) return {candidate, *st};
  }
}

// Removes the lock name when it is the unique file (this process made the link); someone else's
// lock is never touched.
void removeIfOurs(const std::string& name, const struct stat& ours) {
  try {
    auto st = Posix::lstatIfExists(name);
    if (st && st->st_dev == ours.st_dev && st->st_ino == ours.st_ino) Posix::unlink(name);
  } catch (const Platform::UnixError&) {
  }
}

bool acquireUnix(const std::string& name) {
  auto [unique, identity] = uniqueFile(name);
  try {
    Posix::link(unique, name);
  } catch (const Platform::UnixError&) {
    // The link may have been made all the same (NFS): the link count decides.
  }
  step("link", unique);
  bool taken = false;
  try {
    taken = Posix::stat(unique).st_nlink == 2;
  } catch (const Platform::UnixError&) {
  }
  step("stat", unique);
  try {
    Posix::unlink(unique);
  } catch (const Platform::UnixError&) {
    removeIfOurs(name, identity);
    throw;
  }
  if (!taken) removeIfOurs(name, identity);
  return taken;
}

}  // namespace

bool createExclusive(const std::string& file, mode_t perms) {
  return create(file, perms).has_value();
}

bool acquire(const std::string& name) {
  return Util::convertUnixErrorsToTransient("Lock.acquire", [&] {
    if (Util::osType() == Util::OsType::Unix) return acquireUnix(name);
    return createExclusive(name, 0600);
  });
}

void release(const std::string& name) {
  try {
    Posix::unlink(name);
  } catch (const Platform::UnixError&) {
  }
}

bool test(const std::string& name) {
  return Util::convertUnixErrorsToTransient("Lock.test",
                                            [&] { return Posix::lstatIfExists(name).has_value(); });
}

StepHook setStepHookForTesting(StepHook hook) { return std::exchange(stepHook(), std::move(hook)); }

}  // namespace Lock
