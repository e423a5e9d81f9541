// units_fixture.h — the replica units up to the global settings, the client's connection layer
// included, initialised in their order against the current registry.
#pragma once
#include <stdlib.h>

#include <string>

#include "fibrel/fibrel_unix.h"
#include "replica/case.h"
#include "replica/clroot.h"
#include "replica/fileinfo.h"
#include "replica/globals.h"
#include "replica/os.h"
#include "replica/osx.h"
#include "replica/path.h"
#include "replica/props.h"
#include "replica/remote.h"
#include "replica/terminal.h"
#include "replica/twutil.h"

namespace TestFs {

// Util and Trace come first (the caller's); the program directory is `programDir`, set through
// TWYNED, which the caller unsets afterwards.
inline void initUnitsThroughGlobals(const std::string& programDir) {
  Fibrel_unix::init();
  Case::init();
  Twutil::init();
  Path::init();
  Props::init();
  Osx::init();
  Fileinfo::init();
  ::setenv("TWYNED", programDir.c_str(), 1);
  Os::init();
  Clroot::init();
  Terminal::init();
  Remote::init();
  Globals::init();
}

}  // namespace TestFs
