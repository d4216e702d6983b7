// The inbound pairing slots: listing them with an invitation for each unused one, opening a
// slot, giving an unused slot a new secret, removing slots, and this device's identity.
//
// The pairing list is the object the running sync server authenticates against, so every
// change here reaches it at once; pairings.json is rewritten under the list's write lock. A
// failed rewrite is answered with its text while the change stays in memory.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "commands/device_families.h"
#include "commands/invite_builder.h"
#include "commands/pairing_invite.h"
#include "profile/pairing_text.h"
#include "sync/pear_control.h"
#include "text/qr.h"

namespace vyr_desktop {

// Gathers what every invitation shares. The settings lock is released before the host lock is
// taken, so this function never holds both. The state is passed by reference and must outlive the
// coroutine.
boost::asio::awaitable<InviteEndpoint> read_invite_endpoint(AppState& state) {
  InviteEndpoint out;
  out.device_id = state.device_id;
  {
    auto settings = co_await state.settings->read();
    out.name = settings->deviceName;
    out.port = settings->port;
  }
  {
    auto host = co_await state.advertised_host->read();
    out.host = *host;
  }
  co_return out;
}

// Puts the slot's secret in plain text into the payload, so the result belongs only in an
// invitation. Without a key, the payload has no pearPublicKey member at all.
std::string pairing_payload_json(const InviteEndpoint& endpoint, const vc::Pairing& slot,
                                 const std::optional<std::string>& pear_public_key) {
  vc::PairingPayload payload;
  payload.deviceId = endpoint.device_id;
  payload.name = endpoint.name;
  payload.host = endpoint.host;
  payload.port = endpoint.port;
  payload.secret = slot.secretB64;
  payload.pearPublicKey = pear_public_key;
  return vc::pairing_payload_to_json(payload);
}

// Does not look at phoneId, so the caller must pass a slot that may still be handed out. The QR
// picture is drawn from the finished payload text, which keeps the two identical in content.
vc::PairingInvite pairing_invite(const InviteEndpoint& endpoint, const vc::Pairing& slot,
                                 const std::optional<std::string>& pear_public_key) {
  vc::PairingInvite invite;
  invite.pairing = vc::pairing_view_from_pairing(slot);
  invite.payloadJson = pairing_payload_json(endpoint, slot, pear_public_key);
  invite.qrSvg = vc::pairing_qr_svg(invite.payloadJson);
  return invite;
}

namespace {

// A slot counts as claimed as soon as phoneId has a value, even an empty one.
bool unused(const vc::Pairing& slot) { return !slot.phoneId.has_value(); }

// Goes over the list twice: first to learn whether any slot needs an invitation, then to build the
// answer in list order. Pear is consulted only in the first case, so a list that is empty or fully
// claimed is answered in every transport mode, key or no key.
boost::asio::awaitable<CommandOutcome> list_pairings(CommandContext ctx, CommandArgs) {
  auto& state = *ctx.state;
  bool any_unused = false;
  {
    auto list = co_await state.pairings->read();
    any_unused = std::ranges::any_of(*list, unused);
  }
  std::optional<std::string> key;
  if (any_unused) {
    vc::SyncTransportMode mode;
    {
      auto settings = co_await state.settings->read();
      mode = settings->syncTransportMode;
    }
    {
      // Read in localOnly mode too: a key that is already held goes into the payload there as
      // well, but its absence is no reason to refuse.
      auto held = co_await state.pear_public_key->read();
      key = *held;
    }
    // Listing never starts the worker: an invitation without the key would not reach a
    // device that can only sync through Pear.
    if (mode != vc::SyncTransportMode::localOnly && !key) {
      co_return std::unexpected(
          std::string("Pear is not ready to display this pairing invitation"));
    }
  }
  std::vector<vc::PairingInvite> invites;
  {
    auto list = co_await state.pairings->read();
    // Runs while the pairings read lock is held and takes the settings and host locks inside it.
    // Code holding either of those for writing must therefore not wait for the pairings lock. One
    // read serves the whole list, so all its invitations show the same name, host and port.
    InviteEndpoint endpoint = co_await read_invite_endpoint(state);
    invites.reserve(list->size());
    for (const auto& slot : *list) {
      if (unused(slot)) {
        invites.push_back(pairing_invite(endpoint, slot, key));
      } else {
        invites.push_back(vc::PairingInvite{vc::pairing_view_from_pairing(slot), "", ""});
      }
    }
  }
  co_return vc::pairing_invites_reply(invites);
}

boost::asio::awaitable<CommandOutcome> create_pairing(CommandContext ctx, CommandArgs args) {
  // Comes before any change, so a failure here adds no slot to the list or the file.
  auto key = co_await ensure_pear_public_key(ctx.state);
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto& state = *ctx.state;
  // A missing label ends the command here, before the list is locked. The label is stored as
  // given, without trimming.
  vc::Pairing slot = vc::new_pairing_slot(args.get<std::string>("label"));
  {
    auto list = co_await state.pairings->write();
    // The list gets a copy; the local slot builds the reply once the lock is gone.
    list->push_back(slot);
    auto saved = vc::save_pairing_file(state.paths.pairings, *list);
    if (!saved) co_return std::unexpected(saved.error().message());
  }
  InviteEndpoint endpoint = co_await read_invite_endpoint(state);
  co_return vc::pairing_invite_reply(pairing_invite(endpoint, slot, *key));
}

// Checks the Pear key first, then the id, then whether the slot is claimed. An unknown id is thus
// answered with the Pear error when the key cannot be had.
boost::asio::awaitable<CommandOutcome> replace_pairing(CommandContext ctx, CommandArgs args) {
  auto key = co_await ensure_pear_public_key(ctx.state);
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto& state = *ctx.state;
  const auto& id = args.get<std::string>("id");
  vc::Pairing slot;
  {
    auto list = co_await state.pairings->write();
    auto it = std::ranges::find(*list, id, &vc::Pairing::id);
    if (it == list->end()) co_return std::unexpected(std::string("pairing not found"));
    // Checked under the same write lock as the change below, so no other holder of that lock can
    // claim the slot in between.
    if (it->phoneId) {
      co_return std::unexpected(std::string(
          "paired devices cannot have their credentials replaced; remove and pair the device "
          "again"));
    }
    // Changes the secret inside the list entry, so the slot keeps its id, label and place.
    // Invitations shown earlier carry the old secret, which the list no longer holds.
    vc::reissue_pairing_secret(*it);
    // Copied because the iterator may not be used after the lock is released.
    slot = *it;
    auto saved = vc::save_pairing_file(state.paths.pairings, *list);
    if (!saved) co_return std::unexpected(saved.error().message());
  }
  InviteEndpoint endpoint = co_await read_invite_endpoint(state);
  co_return vc::pairing_invite_reply(pairing_invite(endpoint, slot, *key));
}

// Saves even when nothing matched, so the file always shows the running list.
boost::asio::awaitable<CommandOutcome> delete_pairing(CommandContext ctx, CommandArgs args) {
  auto& state = *ctx.state;
  const auto& id = args.get<std::string>("id");
  {
    auto list = co_await state.pairings->write();
    // Removes every slot with this id, claimed or not; an unknown id is not an error.
    std::erase_if(*list, [&](const vc::Pairing& p) { return p.id == id; });
    auto saved = vc::save_pairing_file(state.paths.pairings, *list);
    if (!saved) co_return std::unexpected(saved.error().message());
  }
  co_return CommandOutcome("null");
}

boost::asio::awaitable<CommandOutcome> get_device_identity(CommandContext ctx, CommandArgs) {
  vc::DesktopIdentity identity{.deviceId = ctx.state->device_id, .name = {}};
  {
    auto settings = co_await ctx.state->settings->read();
    identity.name = settings->deviceName;
  }
  co_return vc::device_identity_reply(identity);
}

}  // namespace

// The handlers are local to this file and reachable through these names alone. The names are plain
// text to callers, so the compiler will not notice a caller left behind by a renaming.
void register_pairing_commands(CommandRegistry& registry) {
  registry.add("list_pairings", list_pairings);
  registry.add("create_pairing", create_pairing);
  registry.add("replace_pairing", replace_pairing);
  registry.add("delete_pairing", delete_pairing);
  registry.add("get_device_identity", get_device_identity);
}

}  // namespace vyr_desktop
