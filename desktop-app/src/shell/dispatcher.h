#pragma once
// The dispatcher of the page's commands and the registry of their bodies.
//
// The dispatcher runs on the main thread: it matches the name exactly against the 72 of the
// table and starts the command as a task on the runtime, never waiting for it. The task
// reads the arguments (a bad one rejects the call before the body runs), then runs the body
// registered for the name and answers through the call's reply. A name without a body in
// the dispatcher's registry is as unknown as one outside the table.
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/command_args.h"
#include "shell/shell.h"

namespace vyr_desktop {

struct AppState;

// What a body receives besides its arguments. `state` is null only for list_lan_ips.
struct CommandContext {
  std::shared_ptr<AppState> state;
  vyr_shell::Shell* app = nullptr;
};

// A body's answer: the JSON text of its result, or the error text the page shows.
using CommandOutcome = std::expected<std::string, std::string>;
using CommandBody =
    std::function<boost::asio::awaitable<CommandOutcome>(CommandContext, CommandArgs)>;

class CommandRegistry {
 public:
  // Registers the body of a command of the table (asserted); a second one replaces the first.
  void add(std::string_view name, CommandBody body);
  const CommandBody* find(std::string_view name) const;

 private:
  std::map<std::string, CommandBody, std::less<>> bodies_;
};

// Arguments larger than this are refused before they are parsed.
inline constexpr std::size_t kMaxArgsBytes = 64u << 20;

class CommandDispatcher {
 public:
  CommandDispatcher(std::shared_ptr<const CommandRegistry> registry,
                    boost::asio::any_io_executor ex, vyr_shell::Shell* app);

  // Set once set-up has built the state; calls before that are refused.
  void set_state(std::shared_ptr<AppState> state);

  // True after starting the named command (the call's reply is moved into its task); false
  // for an unknown name or one without a body, the call untouched.
  bool invoke_command_dispatch(vyr_shell::CommandCall& call);

 private:
  std::shared_ptr<const CommandRegistry> registry_;
  boost::asio::any_io_executor ex_;
  vyr_shell::Shell* app_;
  std::shared_ptr<AppState> state_;
};

}  // namespace vyr_desktop
