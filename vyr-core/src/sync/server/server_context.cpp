#include "sync/server/server_context.h"

namespace vyr_core::sync {

void publish_sync_event(SyncServerContext& ctx, storage::SyncEvent event) {
  (void)ctx.sync_events.send(std::move(event));
}

Result<> save_pairing_change(SyncServerContext& ctx, std::vector<Pairing>& list,
                             const PairingChange& change) {
  if (ctx.pairing_writer) return ctx.pairing_writer->save(list, change);
  change(list);
  return save_pairing_file(ctx.pairings_path, list);
}

ServerStatus new_server_status(std::string initial) {
  return ServerStatus{std::make_shared<runtime::RwLock<std::string>>(std::move(initial)),
                      std::make_shared<runtime::RwLock<std::optional<std::string>>>()};
}

}  // namespace vyr_core::sync
