/*
 * Ends each outbound session with an error as soon as the caller awaits it.
 */
#include "sync/client_session.h"

namespace vyr_core::sync {

boost::asio::awaitable<Result<>> run_sync_client_session(std::shared_ptr<SyncClientContext>,
                                                         OutboundPeer) {
  co_return fail("client sessions are not built");
}

}  // namespace vyr_core::sync
