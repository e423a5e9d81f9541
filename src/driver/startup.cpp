/*
 * Calls the init() functions of the units one after another on the calling thread. The calls pass
 * nothing to each other here, so a call's position is the only statement of what it depends on.
 * Nothing is caught: an exception from one unit leaves the ones above it initialised and the ones
 * below it untouched.
 */
#include "driver/startup.h"

#include "driver/main.h"
#include "driver/selftest.h"
#include "driver/uicommon.h"
#include "driver/uitext.h"
#include "engine/copy.h"
#include "engine/files.h"
#include "engine/recon.h"
#include "engine/sortri.h"
#include "engine/stasher.h"
#include "engine/transport.h"
#include "engine/update.h"
#include "fibrel/fibrel_unix.h"
#include "fibrel/pqueue.h"
#include "replica/abort.h"
#include "replica/case.h"
#include "replica/clroot.h"
#include "replica/fileinfo.h"
#include "replica/fingerprint.h"
#include "replica/fspath.h"
#include "replica/globals.h"
#include "replica/os.h"
#include "replica/osx.h"
#include "replica/path.h"
#include "replica/props.h"
#include "replica/remote.h"
#include "replica/terminal.h"
#include "replica/transfer.h"
#include "replica/twutil.h"
#include "replica/xferhint.h"
#include "twbase/prefs.h"
#include "twbase/trace.h"
#include "twbase/util.h"

namespace Startup {

void initUnits() {
  // ProjectInfo, MyMap, Safelist, Twprintf, Rx and Twarg have nothing to initialise; Fibrel and
  // Fibrel_util neither. The rest follow in the order of their dependencies.
  Util::init();
  Prefs::init();
  Trace::init();
  Pqueue::init();
  Fibrel_unix::init();
  Case::init();
  Twutil::init();
  Path::init();
  Fspath::init();
  Fingerprint::init();
  Abort::init();
  Osx::init();
  Props::init();
  Fileinfo::init();
  Os::init();
  Clroot::init();
  Terminal::init();
  Transfer::init();
  Xferhint::init();
  Remote::init();
  Globals::init();
  Update::init();
  Recon::init();
  Sortri::init();
  Stasher::init();
  Copy::init();
  Files::init();
  Transport::init();
  Uicommon::init();
  // Registers root commands, which needs Remote::init() to have run, and hooks runSelfTests into
  // Uicommon, so it belongs below both.
  Selftest::init();
  Uitext::init();
  Main::init();
}

}  // namespace Startup
