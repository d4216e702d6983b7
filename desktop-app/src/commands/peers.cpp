// The outbound peers: adding one from another desktop's pairing record, listing them
// without their secrets, removing and pausing them. Every change wakes the peer supervisor,
// which brings its sync loops in line with the list.
#include <algorithm>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/peer_list.h"
#include "commands/device_families.h"
#include "json/codec.h"
#include "json/record.h"
#include "profile/peer_checks.h"
#include "text/utf8.h"
#include "wall_clock.h"

namespace vyr_desktop {
namespace {

// What the page sees of a peer: never its secret, availability text or watermarks.
struct PeerView {
  std::string id;
  std::string label;
  std::optional<std::string> authenticatedName;
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> pearPublicKey;
  bool foregroundOnly = false;
  bool enabled = true;
  std::int64_t createdAt = 0;
  std::optional<std::int64_t> lastSeenAt;
  std::optional<std::int64_t> lastDiscoveredAt;
  std::optional<std::int64_t> lastAuthenticatedAt;
  std::optional<std::string> lastAuthenticatedHost;
  std::optional<std::uint16_t> lastAuthenticatedPort;
  std::optional<std::string> lastError;
  std::optional<std::int64_t> nextRetryAt;
};

constexpr auto json_record(vc::json::Tag<PeerView>) {
  using V = PeerView;
  namespace j = vc::json;
  return j::record<V>("PeerView", j::required("id", &V::id), j::required("label", &V::label),
                      j::optional("authenticatedName", &V::authenticatedName, std::nullopt),
                      j::required("host", &V::host), j::required("port", &V::port),
                      j::optional("pearPublicKey", &V::pearPublicKey, std::nullopt),
                      j::required("foregroundOnly", &V::foregroundOnly),
                      j::required("enabled", &V::enabled), j::required("createdAt", &V::createdAt),
                      j::optional("lastSeenAt", &V::lastSeenAt, std::nullopt),
                      j::optional("lastDiscoveredAt", &V::lastDiscoveredAt, std::nullopt),
                      j::optional("lastAuthenticatedAt", &V::lastAuthenticatedAt, std::nullopt),
                      j::optional("lastAuthenticatedHost", &V::lastAuthenticatedHost, std::nullopt),
                      j::optional("lastAuthenticatedPort", &V::lastAuthenticatedPort, std::nullopt),
                      j::optional("lastError", &V::lastError, std::nullopt),
                      j::optional("nextRetryAt", &V::nextRetryAt, std::nullopt));
}

PeerView peer_view(const vc::OutboundPeer& p) {
  return PeerView{.id = p.id,
                  .label = p.label,
                  .authenticatedName = p.authenticatedName,
                  .host = p.host,
                  .port = p.port,
                  .pearPublicKey = p.pearPublicKey,
                  .foregroundOnly = p.availability == std::optional<std::string>("foreground"),
                  .enabled = !p.disabled,
                  .createdAt = p.createdAt,
                  .lastSeenAt = p.lastSeenAt,
                  .lastDiscoveredAt = p.lastDiscoveredAt,
                  .lastAuthenticatedAt = p.lastAuthenticatedAt,
                  .lastAuthenticatedHost = p.lastAuthenticatedHost,
                  .lastAuthenticatedPort = p.lastAuthenticatedPort,
                  .lastError = p.lastError,
                  .nextRetryAt = p.nextRetryAt};
}

constexpr std::string_view kOwnPairing =
    "that's this device's own pairing \xE2\x80\x94 paste another desktop's";

boost::asio::awaitable<CommandOutcome> add_peer(CommandContext ctx, CommandArgs args) {
  auto& state = *ctx.state;
  auto text = vc::trim_white_space(args.get<std::string>("payloadJson"));
  auto pairing = vc::incoming_pairing_from_json_str(text, /*host_required=*/true);
  if (!pairing) {
    co_return std::unexpected("not a valid pairing JSON: " + pairing.error().message());
  }
  auto checked = vc::check_incoming_pairing(*pairing, state.device_id, kOwnPairing);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  auto peer = vc::outbound_peer_from_pairing(*pairing, vc::now_unix_ms());
  auto added = co_await add_checked_peer(state, std::move(peer));
  if (!added) co_return std::unexpected(std::move(added.error()));
  state.peers_changed->notify_one();
  co_return CommandOutcome("null");
}

boost::asio::awaitable<CommandOutcome> list_peers(CommandContext ctx, CommandArgs) {
  std::vector<PeerView> views;
  {
    auto list = co_await ctx.state->peers->read();
    views.reserve(list->size());
    for (const auto& p : *list) views.push_back(peer_view(p));
  }
  std::string out;
  vc::json::write(views, out);
  co_return out;
}

boost::asio::awaitable<CommandOutcome> delete_peer(CommandContext ctx, CommandArgs args) {
  auto& state = *ctx.state;
  const auto& id = args.get<std::string>("id");
  {
    auto list = co_await state.peers->write();
    auto removed = std::erase_if(*list, [&](const vc::OutboundPeer& p) { return p.id == id; });
    if (removed > 0) {
      auto saved = vc::save_peer_file(state.paths.peers, *list);
      if (!saved) co_return std::unexpected(saved.error().message());
    }
  }
  state.peers_changed->notify_one();
  co_return CommandOutcome("null");
}

boost::asio::awaitable<CommandOutcome> set_peer_enabled(CommandContext ctx, CommandArgs args) {
  auto& state = *ctx.state;
  const auto& id = args.get<std::string>("id");
  const bool enabled = args.get<bool>("enabled");
  {
    auto list = co_await state.peers->write();
    auto it = std::ranges::find(*list, id, &vc::OutboundPeer::id);
    if (it == list->end()) co_return std::unexpected(std::string("peer not found"));
    it->disabled = !enabled;
    auto saved = vc::save_peer_file(state.paths.peers, *list);
    if (!saved) co_return std::unexpected(saved.error().message());
  }
  state.peers_changed->notify_one();
  co_return CommandOutcome("null");
}

}  // namespace

void register_peer_commands(CommandRegistry& registry) {
  registry.add("add_peer", add_peer);
  registry.add("list_peers", list_peers);
  registry.add("delete_peer", delete_peer);
  registry.add("set_peer_enabled", set_peer_enabled);
}

}  // namespace vyr_desktop
