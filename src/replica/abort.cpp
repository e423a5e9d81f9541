/*
 * Keeps one shared record of aborted ids, plus a flag that covers them all, and turns either into
 * an exception at the next check. Marking interrupts nothing by itself. The exception is
 * recognised later by its exact message, so check and testException share one constant.
 */
#include "replica/abort.h"

#include <algorithm>
#include <string>
#include <vector>

#include "twbase/util.h"

namespace Abort {

namespace {

struct State {
  std::vector<Twutil::File::t> aborted;
  bool everything = false;
};

State& state() {
  static State s;
  return s;
}

void debugLine(const char* format, Twutil::File::t id) {
  Util::debug("abort", [&] { Util::msg(format, Twutil::File::toString(id)); });
}

const char kAborted[] = "Aborted";

}  // namespace

void init() { state(); }

void reset() {
  state().aborted.clear();
  state().everything = false;
}

void file(Twutil::File::t id) {
  debugLine("Aborting line %s\n", id);
  state().aborted.push_back(id);
}

// Removes every copy of the id, since file appends without looking for duplicates. A mark set by
// all() stays in force.
void forget(Twutil::File::t id) { std::erase(state().aborted, id); }

void all() { state().everything = true; }

void check(Twutil::File::t id) {
  debugLine("Checking line %s\n", id);
  const State& s = state();
  if (s.everything || std::find(s.aborted.begin(), s.aborted.end(), id) != s.aborted.end()) {
    debugLine("Abort failure for line %s\n", id);
    throw Util::Transient(kAborted);
  }
}

bool testException(const std::exception& e) {
  const auto* t = dynamic_cast<const Util::Transient*>(&e);
  return t != nullptr && t->message() == kAborted;
}

bool testException(const std::exception_ptr& e) {
  // Rethrowing a null exception_ptr is undefined behaviour, so it is answered first.
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return testException(x);
  } catch (...) {
    return false;
  }
}

}  // namespace Abort
