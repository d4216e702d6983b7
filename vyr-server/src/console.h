#pragma once
// The running daemon's console on standard input: one command a line (pair, pairings,
// peers, replace, revoke, download, help, stop). Results and errors are printed as the
// one-shot commands print them; an error never ends the console.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config.h"
#include "profile/pairing_file_writer.h"
#include "runtime/broadcast.h"
#include "sync/blobs/blob_download_request.h"
#include "watcher.h"

namespace vyr_server {

struct ConsoleContext {
  Config config;
  std::filesystem::path pairings_path;
  std::shared_ptr<PairingRegistry> registry;
  std::shared_ptr<vyr_core::PairingFileWriter> writer;
  vyr_core::runtime::BroadcastSender<vyr_core::sync::BlobDownloadRequest> blob_requests;
};

// Returns on "stop", "quit" or "exit". At the end of input or after a read failure (a
// warning) it stays idle until cancelled. Cancel-safe between lines and while waiting.
boost::asio::awaitable<void> run_server_console(std::shared_ptr<ConsoleContext> ctx);

// Runs one line; true when it asks the daemon to stop.
boost::asio::awaitable<bool> handle_console_line(std::shared_ptr<ConsoleContext> ctx,
                                                 std::string line);

void print_console_help();

// Asks every live session for the file blob; "no connected device can provide the file"
// when none is live.
Result<> request_deferred_file_download(
    std::string_view hash,
    vyr_core::runtime::BroadcastSender<vyr_core::sync::BlobDownloadRequest>& requests);

}  // namespace vyr_server
