#include "engine/transport.h"

#include <cassert>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <variant>

#include "engine/copy.h"
#include "engine/stasher.h"
#include "engine/update.h"
#include "fibrel/fibrel_unix.h"
#include "fibrel/fibrel_util.h"
#include "replica/abort.h"
#include "replica/globals.h"
#include "replica/remote.h"
#include "twbase/trace.h"
#include "twbase/util.h"

namespace Transport {

Prefs::Pref<int> maxthreadsPref;

namespace {

using Fibrel::Promise;
using Fibrel::Unit;

std::optional<Fibrel_util::Limiter> actionLimiter;
Remote::RootCmd<Path::t, Unit> stashCurrentVersionCmd;

bool quiet(const Common::status s) {
  return s == Common::status::PropsChanged || s == Common::status::Unchanged;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// "%02d:%02d:%02d on %02d %s %04d" of the local time now.
std::string timeText() {
  Util::Tm tm = Util::localtime(Util::time());
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d on %02d %s %04d", tm.hour, tm.min, tm.sec, tm.mday,
                Util::monthName(tm.mon).c_str(), tm.year + 1900);
  return buf;
}

}  // namespace

ActionKind actionKind(const Common::replicaContent& from, const Common::replicaContent& to) {
  using FT = Fileinfo::fileType;
  if (from.fileType == FT::ABSENT) return ActionKind::Delete;
  if (quiet(from.status) && quiet(to.status)) return ActionKind::SetProps;
  if (from.fileType == FT::FILE && to.fileType == FT::FILE) return ActionKind::UpdateFile;
  return ActionKind::Copy;
}

std::pair<std::string, std::string> actionTexts(ActionKind kind, const std::string& path,
                                                const Common::root& fromRoot,
                                                const Common::root& toRoot) {
  const std::string from = Common::root2string(fromRoot);
  const std::string to = Common::root2string(toRoot);
  switch (kind) {
    case ActionKind::Delete:
      return {"Deleting " + path, "Deleting " + path + "\n  from " + to};
    case ActionKind::SetProps:
      return {"Copying properties for " + path,
              "Copying properties for " + path + "\n  from " + from + "\n  to " + to};
    case ActionKind::UpdateFile:
      return {"Updating file " + path,
              "Updating file " + path + "\n  from " + from + "\n  to " + to};
    case ActionKind::Copy:
      break;
  }
  return {"Copying " + path, "Copying " + path + "\n  from " + from + "\n  to " + to};
}

namespace {

// The lengths of the file that the target holds now, for the delta transfer.
Copy::updateKind oldLengths(const Common::replicaContent& from, const Common::replicaContent& to) {
  if (const auto* u = std::get_if<Common::Updates>(&to.updateItem)) {
    const auto* f = std::get_if<Common::File>(&u->content);
    assert(f);
    if (const auto* c = std::get_if<Common::ContentsUpdated>(&f->contents)) {
      return Copy::Update{Props::length(f->props), Copy::ressLength(c->ressStamp)};
    }
  } else {
    assert(std::holds_alternative<Common::NoUpdates>(to.updateItem));
  }
  const auto* su = std::get_if<Common::Updates>(&from.updateItem);
  assert(su);
  const auto* prev = std::get_if<Common::Previous>(&su->prev);
  assert(prev && prev->fileType == Fileinfo::fileType::FILE);
  return Copy::Update{Props::length(prev->props), Copy::ressLength(prev->ressStamp)};
}

// Without backupcurrent the hosts would stash nothing: a round trip per item saved.
Promise<Unit> stashBoth(Common::root fromRoot, Common::root toRoot, Path::t path) {
  if (!Stasher::mayBackupCurrent()) co_return Unit{};
  co_await stashCurrentVersionCmd(fromRoot, path);
  co_await stashCurrentVersionCmd(toRoot, path);
  co_return Unit{};
}

// The references name parts of an item that the caller keeps alive until the promise settles:
// nothing of the item's subtree is copied while it propagates.
Promise<Unit> perform(const Common::root& fromRoot, const Common::root& toRoot, const Path::t& path,
                      const Common::replicaContent& from, const Common::replicaContent& to,
                      Twutil::File::t id) {
  const ActionKind kind = actionKind(from, to);
  // The log shows a name with control characters escaped: it cannot forge lines of its own.
  const auto [shortText, longText] =
      actionTexts(kind, Trace::nameForLog(Path::toString(path)), fromRoot, toRoot);
  Trace::log("[BGN] " + Util::replaceSubstring(longText, "\n ", "") + "\n");
  switch (kind) {
    case ActionKind::Delete:
      co_await Files::delete_(fromRoot, path, toRoot, path, to.updateItem);
      break;
    case ActionKind::SetProps:
      co_await Files::setProp(fromRoot, path, toRoot, path, from.props, to.props, from.updateItem,
                              to.updateItem);
      break;
    case ActionKind::UpdateFile:
    case ActionKind::Copy: {
      const Copy::updateKind uk =
          kind == ActionKind::UpdateFile ? oldLengths(from, to) : Copy::updateKind(Copy::Copy{});
      co_await Files::copy(uk, fromRoot, path, from.updateItem, toRoot, path, to.updateItem, id);
      co_await stashBoth(fromRoot, toRoot, path);
      break;
    }
  }
  Trace::log("[END] " + shortText + "\n");
  co_return Unit{};
}

// The actions in progress and how many have begun: an action that runs out of space while others
// run beside it may only have lost the space to them. Such an action is tried again once every
// other action has ended and given its space back, alone, one after the other.
int actionsRunning = 0;
unsigned long actionsBegun = 0;
struct WaitingAlone {
  Promise<Unit> turn;
  unsigned long generation;  // of the scheduler: a waiter of an earlier run is dropped
};
std::deque<WaitingAlone> waitingAlone;
// The scheduler's generation while an action runs alone.
std::optional<unsigned long> aloneRunning;

bool outOfSpace(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const Util::Transient& t) {
    // The system's words: a replica on another host reports the failure as a text.
    for (int code : {ENOSPC, EDQUOT})
      if (t.message().find(std::strerror(code)) != std::string::npos) return true;
  } catch (...) {
  }
  return false;
}

// Lets the first waiting action run once no other action runs or waits for its turn.
void startAloneWhenIdle() {
  if (aloneRunning != Fibrel_unix::generation()) aloneRunning.reset();
  while (!aloneRunning && !waitingAlone.empty() && actionLimiter->inUse() == 0 &&
         actionLimiter->queued() == 0) {
    WaitingAlone next = waitingAlone.front();
    waitingAlone.pop_front();
    if (next.generation != Fibrel_unix::generation()) continue;
    aloneRunning = next.generation;
    Fibrel::wakeup(next.turn, Unit{});
  }
}

// One try of the action, logged like every action. A try that runs out of space beside other
// actions gives true instead of failing when `mayWait`. The pointers outlive the promise.
Promise<bool> attempt(const Common::root* fromRoot, const Common::root* toRoot, const Path::t* path,
                      const Common::replicaContent* from, const Common::replicaContent* to,
                      Twutil::File::t id, bool mayWait) {
  if (!Trace::sendLogMsgsToStderr) Trace::statusDetail(Path::toString(*path));
  const unsigned long begun = actionsBegun++;
  const bool othersRunning = actionsRunning++ > 0;
  bool waits = false;
  std::exception_ptr failure;
  try {
    co_await Remote::Thread::unwindProtect(
        [&] { return perform(*fromRoot, *toRoot, *path, *from, *to, id); },
        [&](const std::exception_ptr& e) {
          waits = mayWait && (othersRunning || actionsBegun != begun + 1) && outOfSpace(e);
          if (waits) {
            Trace::log("Out of space beside other transfers: " + Util::printException(e) +
                       "\n  tried again alone once they have ended\n");
          } else {
            Trace::log("Failed: " + Util::printException(e) + "\n");
          }
          return Fibrel::return_(Unit{});
        });
  } catch (...) {
    failure = std::current_exception();
  }
  --actionsRunning;
  if (failure && !waits) std::rethrow_exception(failure);
  co_return waits;
}

// Every argument outlives the promise (see perform).
Promise<Unit> actInTurn(const Common::root* fromRoot, const Common::root* toRoot,
                        const Path::t* path, const Common::replicaContent* from,
                        const Common::replicaContent* to, Twutil::File::t id) {
  // A changed maxthreads applies from the next action on.
  Fibrel_util::resizeLimiter(*actionLimiter, maxthreadsPref.read());
  bool waits = false;
  try {
    waits = co_await Fibrel_util::runLimited(
        *actionLimiter, 1, [=] { return attempt(fromRoot, toRoot, path, from, to, id, true); });
  } catch (...) {
    startAloneWhenIdle();
    throw;
  }
  startAloneWhenIdle();
  if (!waits) co_return Unit{};
  Promise<Unit> turn = Fibrel::wait<Unit>();
  waitingAlone.push_back({turn, Fibrel_unix::generation()});
  startAloneWhenIdle();
  co_await std::move(turn);
  Abort::forget(id);  // the failed try marked the item
  try {
    // The whole capacity: nothing else starts until this try has ended.
    co_await Fibrel_util::runLimited(*actionLimiter, actionLimiter->capacity(), [=] {
      return attempt(fromRoot, toRoot, path, from, to, id, false);
    });
  } catch (...) {
    aloneRunning.reset();
    startAloneWhenIdle();
    throw;
  }
  aloneRunning.reset();
  startAloneWhenIdle();
  co_return Unit{};
}

Promise<Unit> doAction(const Common::root& fromRoot, const Common::root& toRoot,
                       const Path::t& path, const Common::replicaContent& from,
                       const Common::replicaContent& to, Twutil::File::t id) {
  return actInTurn(&fromRoot, &toRoot, &path, &from, &to, id);
}

// Keeps what the promise refers to until it settles.
Promise<Unit> holding(std::shared_ptr<const void> kept, Promise<Unit> p) {
  co_await std::move(p);
  kept.reset();
  co_return Unit{};
}

// "\n\n" around the phase lines unless terse or batch is set.
std::string spacing() { return Trace::tersePref.read() || Globals::batch.read() ? "" : "\n\n"; }

const char* const maxthreadsDoc =
    "This preference controls how much concurrency is allowed during the transport phase.  "
    "Normally, it should be set reasonably high (default is 200) to maximize performance, but when "
    "Twyned is used over a low-bandwidth link it may be helpful to set it lower (e.g. to 1) so "
    "that Twyned doesn't soak up all the available bandwidth.";

}  // namespace

void init() {
  // 200 rather than 20: an item costs several round trips one after another, so over a long link
  // the number of items in progress is what sets the pace.
  maxthreadsPref = Prefs::createInt("maxthreads", 200,
                                    "maximum number of simultaneous file transfers", maxthreadsDoc);
  actionLimiter = Fibrel_util::makeLimiter(maxthreadsPref.read());
  stashCurrentVersionCmd = Remote::registerRootCmd<Path::t, Unit>(
      "stashCurrentVersion",
      std::function<Promise<Unit>(Fspath::t, Path::t)>([](Fspath::t root, Path::t path) {
        Stasher::stashCurrentVersion(root, Update::translatePathLocal(root, path), std::nullopt);
        return Fibrel::return_(Unit{});
      }));
}

Promise<Unit> dispatchItemInPlace(const Common::root& root1, const Common::root& root2,
                                  const Common::reconItem& item, Twutil::File::t id,
                                  const Files::ConfirmFunction& confirm) {
  if (const auto* p = std::get_if<Common::Problem>(&item.replicas)) {
    Trace::log("[ERROR] Skipping " + Trace::nameForLog(Path::toString(item.path)) + "\n  " +
               p->message + "\n");
    return Fibrel::return_(Unit{});
  }
  const auto& d = std::get<Common::Different>(item.replicas);
  switch (d.direction) {
    case Common::direction::Conflict:
      Trace::log("[CONFLICT] Skipping " + Trace::nameForLog(Path::toString(item.path)) + "\n");
      return Fibrel::return_(Unit{});
    case Common::direction::Merge:
      if (d.replica1.fileType != Fileinfo::fileType::FILE ||
          d.replica2.fileType != Fileinfo::fileType::FILE) {
        throw Util::Transient("Can only merge two existing files");
      }
      Files::merge(root1, root2, item.path, id, d.replica1.updateItem, d.replica2.updateItem,
                   confirm);
      return Fibrel::return_(Unit{});
    case Common::direction::Replica1ToReplica2:
      return doAction(root1, root2, item.path, d.replica1, d.replica2, id);
    case Common::direction::Replica2ToReplica1:
      break;
  }
  return doAction(root2, root1, item.path, d.replica2, d.replica1, id);
}

Promise<Unit> dispatchItem(Common::root root1, Common::root root2, Common::reconItem item,
                           Twutil::File::t id, Files::ConfirmFunction confirm) {
  struct Kept {
    Common::root root1, root2;
    Common::reconItem item;
  };
  auto kept =
      std::make_shared<const Kept>(Kept{std::move(root1), std::move(root2), std::move(item)});
  Promise<Unit> p = dispatchItemInPlace(kept->root1, kept->root2, kept->item, id, confirm);
  return holding(std::move(kept), std::move(p));
}

Promise<Unit> propagateItem(Common::reconItem item, Twutil::File::t id,
                            Files::ConfirmFunction confirm) {
  auto [root1, root2] = Globals::roots();
  return dispatchItem(root1, root2, std::move(item), id, std::move(confirm));
}

void logStart() {
  Abort::reset();
  Trace::logVerbose(spacing() + upper(Twutil::nameAndVersion()) +
                    " started propagating changes at " + timeText() + "\n");
}

void logFinish() {
  Trace::logVerbose(upper(Twutil::nameAndVersion()) + " finished propagating changes at " +
                    timeText() + "\n" + spacing());
}

}  // namespace Transport
