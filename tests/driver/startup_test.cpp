/*
 * Runs the initialisation of all units against a private preference registry and deduces the order
 * of the units from the order in which their preferences were registered. A second call on the
 * same registry has to fail.
 */
#include "driver/startup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "twbase/prefs.h"
#include "twbase/util.h"

namespace {

std::vector<std::string> registeredNames() {
  std::vector<std::string> names;
  for (auto& [name, value] : Prefs::dump()) names.push_back(name);
  std::reverse(names.begin(), names.end());  // the dump lists the newest first
  return names;
}

TEST(Startup, RegistersEveryUnitOnceInDependencyOrder) {
  Prefs::ScopedRegistry fresh;
  Startup::initUnits();
  auto names = registeredNames();
  // A name that is not found is reported and yields the position past the end, so the comparisons
  // still run.
  auto pos = [&](const std::string& n) {
    auto it = std::find(names.begin(), names.end(), n);
    EXPECT_NE(it, names.end()) << n;
    return it - names.begin();
  };
  // One preference of each layer, in the order the layers initialise.
  EXPECT_LT(pos("addprefsto"), pos("debug"));
  EXPECT_LT(pos("debug"), pos("ignorecase"));
  EXPECT_LT(pos("ignorecase"), pos("follow"));
  EXPECT_LT(pos("follow"), pos("rsrc"));
  EXPECT_LT(pos("rsrc"), pos("perms"));
  EXPECT_LT(pos("perms"), pos("xferbycopying"));
  EXPECT_THROW(Startup::initUnits(), Util::Fatal);
}

}  // namespace
