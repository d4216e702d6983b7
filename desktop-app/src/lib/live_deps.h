#pragma once
// The real collaborators of the sync stack and the Pear transport: the mDNS peer
// supervisor, the mDNS announcement, the first LAN address and the worker process. Tests
// of the stack pass their own; the command line takes these.
#include "app_state.h"

namespace vyr_desktop {

SyncStackDeps live_sync_stack_deps();
PearDeps live_pear_deps();

}  // namespace vyr_desktop
