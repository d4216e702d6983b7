// The user's answer to a device that asked to pair without an invitation: the sync server's
// pairing exchange waits on a one-shot channel kept under the request's session id, and
// these commands take that channel out of the registry and send the decision through it.
// Taking it out is what makes a decision final: a second answer finds nothing.
//
// The registry and the attempt log are held only while an entry is taken out or the
// records copied, never across the file write or the send.
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "commands/device_families.h"
#include "commands/invite_builder.h"
#include "sync/pear_control.h"
#include "sync/session/pair_attempt.h"
#include "text/utf8.h"

namespace vyr_desktop {
namespace {

using DecisionSender = vc::runtime::OneshotSender<vc::sync::PairDecision>;

boost::asio::awaitable<std::optional<DecisionSender>> take_pending(AppState& state,
                                                                   const std::string& session_id) {
  std::optional<DecisionSender> taken;
  auto pending = co_await state.pending_pair_requests->lock();
  auto it = pending->find(session_id);
  if (it != pending->end()) {
    taken.emplace(std::move(it->second));
    pending->erase(it);
  }
  co_return taken;
}

boost::asio::awaitable<CommandOutcome> pair_accept(CommandContext ctx, CommandArgs args) {
  // Before the request is taken: when Pear is not ready the user can still answer it.
  auto key = co_await ensure_pear_public_key(ctx.state);
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto& state = *ctx.state;
  auto waiting = co_await take_pending(state, args.get<std::string>("sessionId"));
  if (!waiting) co_return std::unexpected(std::string("no pending pair request (expired?)"));
  const auto& label = args.get<std::string>("label");
  vc::Pairing slot = vc::new_pairing_slot(vc::trim_white_space(label).empty() ? "Phone" : label);
  {
    auto list = co_await state.pairings->write();
    list->push_back(slot);
    auto saved = vc::save_pairing_file(state.paths.pairings, *list);
    // The taken channel goes with this return: the device is told "cancelled".
    if (!saved) co_return std::unexpected(saved.error().message());
  }
  InviteEndpoint endpoint = co_await read_invite_endpoint(state);
  vc::sync::PairDecision decision =
      vc::sync::PairAcceptDecision{pairing_payload_json(endpoint, slot, *key)};
  if (!waiting->send(std::move(decision))) {
    co_return std::unexpected(std::string("server no longer waiting on this session"));
  }
  co_return CommandOutcome("null");
}

boost::asio::awaitable<CommandOutcome> pair_reject(CommandContext ctx, CommandArgs args) {
  auto waiting = co_await take_pending(*ctx.state, args.get<std::string>("sessionId"));
  if (waiting) {
    vc::sync::PairDecision decision = vc::sync::PairRejectDecision{"rejected"};
    (void)waiting->send(std::move(decision));
  }
  co_return CommandOutcome("null");
}

boost::asio::awaitable<CommandOutcome> list_pair_attempts(CommandContext ctx, CommandArgs) {
  std::vector<vc::PairAttempt> copy;
  {
    auto attempts = co_await ctx.state->sync_shared->pair_attempts.read();
    copy.assign(attempts->begin(), attempts->end());
  }
  co_return vc::pair_attempts_reply(copy);
}

}  // namespace

void register_approval_commands(CommandRegistry& registry) {
  registry.add("pair_accept", pair_accept);
  registry.add("pair_reject", pair_reject);
  registry.add("list_pair_attempts", list_pair_attempts);
}

}  // namespace vyr_desktop
