/*
 * Keeps the pairing list in memory in step with the last accepted text of its file. The polled
 * check and the requested reload both read and parse first, then go through adopt, which replaces
 * the list and tells the writer which text it came from. The next check compares the file with
 * that text, so list and text must change together. The check logs a failure and keeps the list,
 * while the reload returns it; only the reload takes a missing or empty file as an empty list.
 */
#include "watcher.h"

#include "log.h"
#include "os/files.h"
#include "profile/data_dir.h"
#include "runtime/time.h"
#include "text/utf8.h"

namespace vyr_server {
namespace {

namespace asio = boost::asio;
using vyr_core::Pairing;

spdlog::logger& daemon_log() { return vyr_core::log::logger(kDaemonLogTarget); }

// Swaps the list in and remembers its text; under the registry's write lock, so that no
// session save can slip between the two.
asio::awaitable<void> adopt(std::shared_ptr<PairingRegistry> registry,
                            std::shared_ptr<vyr_core::PairingFileWriter> writer,
                            std::vector<Pairing> list, std::string text) {
  // Counted before the move below gives the list away.
  const std::size_t count = list.size();
  // The guard lives until the coroutine ends, so it also covers the call to adopted().
  auto guard = co_await registry->write();
  *guard = std::move(list);
  writer->adopted(std::move(text), count);
}

}  // namespace

void log_pairing_registry_reloaded(std::size_t count) {
  daemon_log().info("pairing registry reloaded ({} pairing(s))", count);
}

std::shared_ptr<vyr_core::PairingFileWriter> new_daemon_pairing_writer(
    std::filesystem::path path, std::optional<std::string> accepted) {
  return std::make_shared<vyr_core::PairingFileWriter>(std::move(path), std::move(accepted),
                                                       log_pairing_registry_reloaded);
}

asio::awaitable<void> check_pairing_file(std::filesystem::path path,
                                         std::shared_ptr<PairingRegistry> registry,
                                         std::shared_ptr<vyr_core::PairingFileWriter> writer) {
  auto text = vyr_core::read_data_file(path);
  if (!text) {
    daemon_log().warn("could not check pairing updates: {}", text.error().render());
    co_return;
  }
  // Two layers: the Result tells whether the read failed, the optional whether there was a file.
  if (!*text) co_return;  // deleted: keep serving the last list
  if (**text == writer->accepted_text()) co_return;
  auto list = vyr_core::pairing_file_from_json_str(**text);
  if (!list) {
    daemon_log().warn("ignored invalid pairing file update: {}", list.error().render());
    co_return;
  }
  // Parsing is done by now, so the write lock is held only for the swap and the report.
  co_await adopt(registry, writer, std::move(*list), std::move(**text));
}

asio::awaitable<void> run_pairing_file_watcher(std::filesystem::path path,
                                               std::shared_ptr<PairingRegistry> registry,
                                               std::shared_ptr<vyr_core::PairingFileWriter> writer,
                                               std::chrono::milliseconds period) {
  vyr_core::runtime::Interval ticks(co_await asio::this_coro::executor, period);
  for (;;) {
    co_await ticks.tick();
    // Awaited before the next tick, so two looks of this loop never overlap.
    co_await check_pairing_file(path, registry, writer);
  }
}

asio::awaitable<Result<>> reload_pairing_registry(
    std::filesystem::path path, std::shared_ptr<PairingRegistry> registry,
    std::shared_ptr<vyr_core::PairingFileWriter> writer) {
  auto text = vyr_core::read_data_file(path);
  if (!text) co_return std::unexpected(std::move(text.error()));
  // A missing file and an empty one both become "", which skips the parser; the writer then
  // remembers the empty text.
  std::string bytes = text->value_or("");
  std::vector<Pairing> list;
  if (!bytes.empty()) {
    auto parsed = vyr_core::pairing_file_from_json_str(bytes);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    list = std::move(*parsed);
  }
  co_await adopt(registry, writer, std::move(list), std::move(bytes));
  co_return Result<>();
}

}  // namespace vyr_server
