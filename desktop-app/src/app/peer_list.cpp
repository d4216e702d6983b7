/*
 * Adds a peer to the shared list and saves it, holding the write lock from the duplicate check
 * through the save, so two concurrent adds of one device cannot both pass.
 */
#include "app/peer_list.h"

#include <algorithm>

#include "app/app_state.h"

namespace vyr_desktop {

boost::asio::awaitable<std::expected<void, std::string>> add_checked_peer(AppState& state,
                                                                          vc::OutboundPeer peer) {
  auto list = co_await state.peers->write();
  const bool known = std::ranges::any_of(
      *list, [&](const vc::OutboundPeer& existing) { return existing.id == peer.id; });
  // Only the id counts: a new host does not help.
  if (known) co_return std::unexpected(std::string("already syncing with that device"));
  list->push_back(std::move(peer));
  auto saved = vc::save_peer_file(state.paths.peers, *list);
  if (!saved) co_return std::unexpected(saved.error().message());
  co_return std::expected<void, std::string>{};
}

}  // namespace vyr_desktop
