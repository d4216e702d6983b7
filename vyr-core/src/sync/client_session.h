#pragma once
// One outbound sync session to a paired peer.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "errors.h"
#include "peers.h"
#include "sync/client_context.h"

namespace vyr_core::sync {

boost::asio::awaitable<Result<>> run_sync_client_session(std::shared_ptr<SyncClientContext> ctx,
                                                         OutboundPeer peer);

}  // namespace vyr_core::sync
