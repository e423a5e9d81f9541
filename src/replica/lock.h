// lock.h — lock files that several processes on one host agree on.
//
// A lock file has no contents; its existence is the lock. On Unix it is taken by creating a unique
// file next to it and hard-linking that file to the lock's name: the link count of the unique file
// then says whether this process made the link, which stays right on file systems where the link
// call may report a failure that in fact succeeded, or where exclusive creation is unreliable.
// Files are created exclusively and never through a symbolic link, with mode 0600.
//
// Locks are never broken automatically: a lock left by a run that crashed stays until it is
// released or deleted by the user. An acquisition that fails after it took the lock's name
// removes that name again before it reports the failure, so no stale lock is left behind it.
// None of the operations yields; the lock is between processes, not cooperative threads.
#pragma once
#include <sys/types.h>

#include <functional>
#include <string>

namespace Lock {

// Creates the file write-only, exclusively and without following a symbolic link, with the given
// permissions, and closes it at once. True when it was created, false when something is already
// at that name; every other system error is raised (Platform::UnixError).
bool createExclusive(const std::string& file, mode_t perms);

// Takes the lock at the full path `name`. True when this process now holds it, false when it is
// held already (also by this process). Util::Transient ("Error in Lock.acquire: ...") on an
// unexpected system error.
bool acquire(const std::string& name);

// Deletes the lock file; every system error, a missing file included, is ignored.
void release(const std::string& name);

// Whether the lock file exists. Util::Transient ("Error in Lock.test: ...").
bool test(const std::string& name);

// --- For tests ---

// Called on Unix between the steps of acquire with the step that just ended ("link", "stat")
// and the unique file's name, so that tests can make a later step fail. Returns the previous one.
using StepHook = std::function<void(const std::string& step, const std::string& uniqueFile)>;
StepHook setStepHookForTesting(StepHook hook);

}  // namespace Lock
