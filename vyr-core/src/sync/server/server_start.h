#pragma once
// The one start-up of a data folder's sync peer, shared by the desktop, the command line's
// client and the server daemon: it clears the stale temporary files, loads the identity
// (made when missing), the pairings and the outbound peers (empty when unreadable), opens
// the event store (compacted when asked) and the swept blob folder, and builds the server
// context over them, with its channels, its status and a clock seeded with the greatest
// stored stamp. It starts no task and writes only what those loaders write.
//
// The context it returns has no pairing writer and no reload of a changed pairing file:
// its saves are plain until the caller, the only holder so far, sets them.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "errors.h"
#include "profile/data_dir.h"
#include "profile/identity.h"
#include "profile/peers.h"
#include "sync/server/server_context.h"

namespace vyr_core::sync {

struct ServerStartInputs {
  std::filesystem::path root;  // the data folder; exists already
  std::string device_name;     // names a new identity, and this device to its peers
  // Compaction runs after the store opens and before the clock is seeded.
  bool compact_logs = false;
  std::uint64_t file_download_limit_bytes = 0;
  bool discoverable = false;
  std::string initial_status;  // the status query's first answer ("starting", "stopped")
};

struct ServerStart {
  DataDirPaths paths;
  DesktopIdentity identity;
  std::vector<OutboundPeer> peers;  // for the client context beside the server's
  std::shared_ptr<SyncServerContext> context;
};

// Errors: the identity's, the event store's and the blob folder's, as they are.
Result<ServerStart> open_server_start(ServerStartInputs inputs);

}  // namespace vyr_core::sync
