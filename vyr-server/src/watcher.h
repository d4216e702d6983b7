#pragma once
// The running daemon's copy of pairings.json, kept in step with the file: the watcher
// polls it for changes made by other processes (the admin commands), the console reloads
// it after its own changes. Also the Pear seed, made once per data directory.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "errors.h"
#include "profile/pairing_file_writer.h"
#include "profile/pairings.h"
#include "runtime/locks.h"
#include "sync/pear/start.h"

namespace vyr_server {

using vyr_core::Result;
using PairingRegistry = vyr_core::runtime::RwLock<std::vector<vyr_core::Pairing>>;

inline constexpr std::string_view kDaemonLogTarget = "vyr_server::daemon";
inline constexpr std::chrono::milliseconds kPairingWatchPeriod{500};

// Logs "pairing registry reloaded (N pairing(s))": the one report of a list taken from
// the file, by the watcher or by a session's save that found it changed.
void log_pairing_registry_reloaded(std::size_t count);

// The daemon's writer of pairings.json, `accepted` its starting text; it reports each
// list it takes from the file with log_pairing_registry_reloaded.
std::shared_ptr<vyr_core::PairingFileWriter> new_daemon_pairing_writer(
    std::filesystem::path path, std::optional<std::string> accepted);

// One look at the file: a missing file changes nothing; any other read failure warns
// "could not check pairing updates: ..."; text equal to the writer's accepted text is
// skipped (a save that took it reported it); text that does not parse warns "ignored
// invalid pairing file update: ..." (again at every look until it changes); a new valid
// list replaces the registry's and is handed to the writer's adopted(), which reports it.
boost::asio::awaitable<void> check_pairing_file(
    std::filesystem::path path, std::shared_ptr<PairingRegistry> registry,
    std::shared_ptr<vyr_core::PairingFileWriter> writer);

// Looks every `period`, the first time at once; runs until the runtime ends it.
boost::asio::awaitable<void> run_pairing_file_watcher(
    std::filesystem::path path, std::shared_ptr<PairingRegistry> registry,
    std::shared_ptr<vyr_core::PairingFileWriter> writer,
    std::chrono::milliseconds period = kPairingWatchPeriod);

// The console's reload after its own change. A missing or empty file gives no slots; a
// read or parse error is the error and the registry keeps its list.
boost::asio::awaitable<Result<>> reload_pairing_registry(
    std::filesystem::path path, std::shared_ptr<PairingRegistry> registry,
    std::shared_ptr<vyr_core::PairingFileWriter> writer);

using vyr_core::sync::pear::load_or_create_pear_seed;

}  // namespace vyr_server
