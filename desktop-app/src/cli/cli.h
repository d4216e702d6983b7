#pragma once
// The command-line client (`vyr-desktop client <command>`, `vyr-desktop --no-gui`): opens the
// desktop's own profile and runs, syncs, pairs or inspects it from a terminal. Results go
// to standard output; the log goes to standard error.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.h"
#include "errors.h"
#include "profile/data_dir_lock.h"

namespace vyr_desktop {

// The usage text, without a final line feed.
extern const char* const kCliUsage;

// The profile as the desktop would open it ($VYR_DATA_DIR, else the desktop's folder),
// without compacting its logs and without starting anything. Prints and logs nothing.
// With `owner`, first takes the folder's lock into it (data_dir_lock.h): a folder that
// another process holds is refused before anything in it is read.
vc::Result<std::shared_ptr<AppState>> open_cli_context(vc::DataDirLock* owner = nullptr);

// `args`: the process's arguments after the program name, the mode word first.
vc::Result<> run_cli(const std::vector<std::string>& args);

// One command on the caller's runtime: opens the profile first, whatever the word.
boost::asio::awaitable<vc::Result<>> run_cli_command(std::string command,
                                                     std::vector<std::string> args);

// The value after the first "--seconds" (15 without one): decimal digits, an optional "+".
vc::Result<std::uint64_t> parse_seconds_option(const std::vector<std::string>& args);

// Starts the sync stack and prints the running line. A sync server that cannot bind its
// port stops the stack again and fails with the cause and where the port is set.
boost::asio::awaitable<vc::Result<>> start_cli_client(std::shared_ptr<AppState> state);

}  // namespace vyr_desktop
