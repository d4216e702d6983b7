/*
 * Turns a page call into a task on the runtime. The dispatcher looks the name up in the command
 * table and then in the registry, refuses what it can judge at once, and spawns a coroutine that
 * reads the arguments, awaits the body and replies. State and shell handle are passed on only to
 * commands whose table entry asks for them.
 */
#include "shell/dispatcher.h"

#include <cassert>
#include <utility>

#include <fmt/format.h>

#include "runtime/task.h"

namespace vyr_desktop {
namespace {

// Everything but the table entry is taken by value, so it lives in the coroutine's frame across
// suspensions. The copied body keeps its captures alive while it runs.
boost::asio::awaitable<void> run_command(const CommandDef* def, CommandBody body,
                                         CommandContext ctx, std::string args_json,
                                         bool bytes_payload, vyr_shell::Reply reply) {
  auto args = read_command_args(*def, args_json, bytes_payload);
  if (!args) {
    reply(false, std::move(args.error()));
    co_return;
  }
  CommandOutcome outcome = co_await body(std::move(ctx), std::move(*args));
  if (outcome) {
    reply(true, std::move(*outcome));
  } else {
    reply(false, std::move(outcome.error()));
  }
}

}  // namespace

void CommandRegistry::add(std::string_view name, CommandBody body) {
  // Vanishes under NDEBUG; a name outside the table would then be stored but never reached, as
  // dispatch consults the table first.
  assert(find_command(name) != nullptr);
  bodies_.insert_or_assign(std::string(name), std::move(body));
}

const CommandBody* CommandRegistry::find(std::string_view name) const {
  auto it = bodies_.find(name);
  return it == bodies_.end() ? nullptr : &it->second;
}

CommandDispatcher::CommandDispatcher(std::shared_ptr<const CommandRegistry> registry,
                                     boost::asio::any_io_executor ex, vyr_shell::Shell* app)
    : registry_(std::move(registry)), ex_(std::move(ex)), app_(app) {}

void CommandDispatcher::set_state(std::shared_ptr<AppState> state) { state_ = std::move(state); }

bool CommandDispatcher::invoke_command_dispatch(vyr_shell::CommandCall& call) {
  const CommandDef* def = find_command(call.name);
  if (def == nullptr) return false;
  const CommandBody* found = registry_->find(def->name);
  if (found == nullptr) return false;
  // From here the call has lost its reply, so every path must answer and return true.
  vyr_shell::Reply reply = std::move(call.reply);
  // Exactly 67108864 bytes still pass.
  if (call.args_json.size() > kMaxArgsBytes) {
    reply(false, fmt::format("command {} refused: its arguments exceed {} bytes", def->name,
                             kMaxArgsBytes));
    return true;
  }
  if (def->takes_state && !state_) {
    reply(false, fmt::format("command {} refused: the application is not set up yet", def->name));
    return true;
  }
  // The shared pointer keeps the state alive until the command ends.
  CommandContext ctx{def->takes_state ? state_ : nullptr, def->takes_app ? app_ : nullptr};
  vyr_core::runtime::spawn(ex_, run_command(def, *found, std::move(ctx), std::move(call.args_json),
                                            call.bytes_payload, std::move(reply)));
  return true;
}

}  // namespace vyr_desktop
