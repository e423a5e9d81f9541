// transport.h — propagation of one reconciliation item.
//
// An item's current direction becomes one action on the replica that receives the change: delete,
// copy properties, update a file in place, or copy; a merge goes to the external merge; problems
// and conflicts are only logged as skipped. Every action is logged when it begins ("[BGN] ") and
// when it ends ("[END] ", or "Failed: " with the error), and runs under a limiter whose capacity
// follows `maxthreads`, so at most that many actions are in progress at once. An action that fails
// for lack of space while others run beside it ("Out of space beside other transfers") is tried
// again once every other action has ended, alone, one such action after the other: the space it
// lacked may only have been held by the others. After a copy, the current version is kept as
// backup version 0 on both sides where `backupcurrent` asks for it.
#pragma once
#include <string>

#include "engine/files.h"
#include "fibrel/fibrel.h"
#include "replica/common.h"
#include "replica/twutil.h"
#include "twbase/prefs.h"

namespace Transport {

// Registers "maxthreads", the remote command "stashCurrentVersion" and makes the action limiter
// with the value of maxthreads now. Once per registry.
void init();

extern Prefs::Pref<int> maxthreadsPref;  // "maxthreads"

// What an action does, chosen from the two sides of an item in its current direction.
enum class ActionKind { Delete, SetProps, UpdateFile, Copy };

ActionKind actionKind(const Common::replicaContent& from, const Common::replicaContent& to);

// (short text, long text) of the action on `path`, the roots written with Common::root2string.
std::pair<std::string, std::string> actionTexts(ActionKind kind, const std::string& path,
                                                const Common::root& fromRoot,
                                                const Common::root& toRoot);

// Propagates the item between the two roots. A Problem or a Conflict is only logged and gives a
// resolved promise. A Merge runs Files::merge (outside the limiter) when both sides are files and
// throws Util::Transient "Can only merge two existing files" at once otherwise. Any other direction
// runs its action under the limiter; a Util::Transient or Util::Fatal of the action is logged
// ("Failed: <text>") and fails the promise.
Fibrel::Promise<Fibrel::Unit> dispatchItem(Common::root root1, Common::root root2,
                                           Common::reconItem item, Twutil::File::t id,
                                           Files::ConfirmFunction confirm);

// dispatchItem on an item that the caller keeps alive and unchanged, with the roots and confirm,
// until the promise settles: nothing of the item is copied, however large its subtree.
Fibrel::Promise<Fibrel::Unit> dispatchItemInPlace(const Common::root& root1,
                                                  const Common::root& root2,
                                                  const Common::reconItem& item, Twutil::File::t id,
                                                  const Files::ConfirmFunction& confirm);

// dispatchItem with the two installed roots (Globals::roots).
Fibrel::Promise<Fibrel::Unit> propagateItem(Common::reconItem item, Twutil::File::t id,
                                            Files::ConfirmFunction confirm);

// Resets the abort marks and logs the line that opens a propagation phase.
void logStart();
// Logs the line that closes a propagation phase.
void logFinish();

}  // namespace Transport
