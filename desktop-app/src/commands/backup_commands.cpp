// Backups: writing one where the user chose, merging one back in, and the dated automatic
// backups with their pruning.
#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "app/app_state.h"
#include "backup/backup_export.h"
#include "backup/backup_restore.h"
#include "commands/device_families.h"
#include "json/write.h"
#include "storage/sync_events.h"
#include "sync/sync_stack.h"
#include "text/utf8.h"
#include "wall_clock.h"

namespace vyr_desktop {
namespace {

namespace stdfs = std::filesystem;

std::expected<void, std::string> write_backup(const AppState& state, const stdfs::path& dest) {
  vc::backup::BackupSources sources{
      .events_dir = state.paths.events, .blob_dir = state.blob_store, .log = state.event_log.get()};
  auto written = vc::backup::write_backup_zip(dest, sources, vc::now_unix_ms());
  if (!written) return std::unexpected(written.error().render());
  return {};
}

boost::asio::awaitable<CommandOutcome> export_backup(CommandContext ctx, CommandArgs args) {
  auto written = write_backup(*ctx.state, args.get<std::string>("destPath"));
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return CommandOutcome("null");
}

boost::asio::awaitable<CommandOutcome> import_backup(CommandContext ctx, CommandArgs args) {
  auto state = ctx.state;
  const stdfs::path src = args.get<std::string>("srcPath");
  // Everything is checked before anything changes.
  auto checked = vc::backup::backup_check(src, vc::now_unix_ms());
  if (!checked) co_return std::unexpected(checked.error().render());

  const bool was_running = sync_stack_running(*state);
  if (was_running) co_await restart_sync_stack(state, false);
  CommandOutcome answer;
  SyncProgressCleared progress = co_await clear_sync_progress(*state);
  if (progress.failure) {
    answer = std::unexpected(std::move(*progress.failure));
  } else {
    vc::backup::RestoreTargets targets{
        .log = state->event_log.get(), .clock = state->clock.get(), .blob_dir = state->blob_store};
    auto merge = vc::backup::backup_merge(src, targets);
    if (merge.error) {
      // Stopped part-way: what was merged stays, but the chats are announced only after a
      // complete merge, once their superseded events have been dropped.
      answer = std::unexpected(merge.error->render());
    } else {
      for (const auto& chat : merge.touched_chats) {
        state->sync_events.send(vc::storage::sync_event_event_received(chat, ""));
      }
      answer = vc::backup::backup_import_summary_to_json(merge.summary);
    }
  }
  if (was_running) co_await restart_sync_stack(state, true);
  co_return answer;
}

constexpr std::string_view kAutoPrefix = "vyr-auto-backup-";

bool is_auto_backup_name(const stdfs::path& p) {
  auto name = p.filename().string();
  return vc::utf8_is_valid(name) && name.starts_with(kAutoPrefix) && name.ends_with(".zip");
}

// "vyr-auto-backup-<local %Y-%m-%d_%H-%M-%S>.zip", local time as TZ says.
std::string auto_backup_name(std::int64_t now_ms) {
  std::time_t secs = static_cast<std::time_t>(now_ms / 1000);
  std::tm local{};
  ::tzset();
  ::localtime_r(&secs, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local);
  return std::string(kAutoPrefix) + stamp + ".zip";
}

// Deletes the oldest automatic backups beside `written` until `keep` remain, the one just
// written always among them: a clock set back must not make the new backup the oldest.
std::expected<void, std::string> prune_auto_backups(const stdfs::path& folder,
                                                    const stdfs::path& written, std::size_t keep) {
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(vc::error_from(ec).message());
  std::vector<stdfs::path> others;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& p = it->path();
    if (is_auto_backup_name(p) && p.filename() != written.filename()) others.push_back(p);
  }
  std::ranges::sort(others, {}, [](const stdfs::path& p) { return p.filename().string(); });
  const std::size_t keep_others = keep - 1;
  if (others.size() <= keep_others) return {};
  for (std::size_t i = 0; i < others.size() - keep_others; ++i) {
    // A file's removal only: an item of that name that is a folder is an error.
    if (::unlink(others[i].c_str()) != 0) {
      return std::unexpected(
          vc::error_from(std::error_code(errno, std::system_category())).message());
    }
  }
  return {};
}

boost::asio::awaitable<CommandOutcome> run_automatic_backup(CommandContext ctx, CommandArgs) {
  auto& state = *ctx.state;
  // One run at a time: runs within one second would share a file name.
  auto serial = co_await state.auto_backup_lock->lock();
  std::optional<std::string> folder_text;
  std::optional<std::uint32_t> retention;
  {
    std::shared_lock lock(state.prefs->mutex);
    folder_text = state.prefs->value.autoBackupFolder;
    retention = state.prefs->value.autoBackupRetention;
  }
  if (!folder_text) co_return std::unexpected(std::string("Choose an automatic backup folder"));
  const stdfs::path folder = *folder_text;
  std::error_code ec;
  stdfs::create_directories(folder, ec);
  if (ec) co_return std::unexpected("create backup folder: " + vc::error_from(ec).message());
  const std::string dest =
      vc::utf8_replace_invalid((folder / auto_backup_name(vc::now_unix_ms())).string());
  auto written = write_backup(state, dest);
  if (!written) co_return std::unexpected(std::move(written.error()));
  if (retention) {
    auto pruned = prune_auto_backups(folder, dest, std::max<std::size_t>(*retention, 1));
    if (!pruned) co_return std::unexpected(std::move(pruned.error()));
  }
  std::string out;
  vc::json::write_json_string(dest, out);
  co_return out;
}

}  // namespace

void register_backup_commands(CommandRegistry& registry) {
  registry.add("export_backup", export_backup);
  registry.add("import_backup", import_backup);
  registry.add("run_automatic_backup", run_automatic_backup);
}

}  // namespace vyr_desktop
