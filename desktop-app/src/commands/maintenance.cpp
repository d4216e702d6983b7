// Maintenance of the logs: the content of deleted messages scrubbed away, expired messages
// deleted by retention, and the deletion records themselves forgotten on request.
#include "commands/maintenance.h"

#include <memory>
#include <string>

#include "commands/command_support.h"
#include "commands/device_families.h"
#include "log.h"
#include "runtime/runtime.h"
#include "storage/eventlog.h"
#include "storage/keystore.h"
#include "storage/materialize.h"
#include "storage/recording.h"
#include "storage/tombstones.h"
#include "wall_clock.h"

namespace vyr_desktop {
namespace {

// The tests filter the log records by this same text, so both have to change together.
constexpr std::string_view kMaintenanceTarget = "vyr_desktop_lib::commands";

// Owns a share of the log, so the log outlives the job on the blocking pool whatever happens to
// the command that started it.
struct ScrubJob {
  std::shared_ptr<vc::storage::EventLog> log;
  vc::Result<std::size_t> operator()() const {
    return vc::storage::event_log_scrub_deleted_messages(*log);
  }
};

boost::asio::awaitable<CommandOutcome> scrub_deleted_message_content(CommandContext ctx,
                                                                     CommandArgs) {
  ScrubJob job{ctx.state->event_log};
  auto done = co_await vc::runtime::run_blocking(std::move(job));
  // Two results are nested here: the outer one fails when the blocking call itself gives no
  // result, the inner one when the scrub fails. Both must be checked before the double dereference
  // below.
  if (!done) co_return outcome_error(done.error());
  if (!*done) co_return outcome_error(done->error());
  const std::size_t removed = **done;
  if (removed > 0) {
    vc::log::logger(kMaintenanceTarget)
        .info("scrubbed {} event(s) belonging to deleted messages", removed);
  }
  co_return std::to_string(removed);
}

boost::asio::awaitable<CommandOutcome> apply_chat_retention(CommandContext ctx, CommandArgs) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto deleted = sweep_chat_retention(*ctx.state, vc::now_unix_ms());
  if (!deleted) co_return outcome_error(deleted.error());
  // Deleted messages may have been the last to use their blobs, so a collection follows; a sweep
  // that deleted nothing neither logs nor schedules one.
  if (*deleted > 0) {
    vc::log::logger(kMaintenanceTarget).info("retention: deleted {} expired message(s)", *deleted);
    schedule_blob_gc(ctx.state, ex);
  }
  co_return std::to_string(*deleted);
}

boost::asio::awaitable<CommandOutcome> purge_chat_tombstones(CommandContext ctx, CommandArgs) {
  auto forgotten = vc::storage::purge_tombstone_graveyards(*ctx.state->event_log);
  if (!forgotten) co_return outcome_error(forgotten.error());
  co_return std::to_string(*forgotten);
}

}  // namespace

vc::Result<std::size_t> sweep_chat_retention(const AppState& state, std::int64_t now) {
  auto& log = *state.event_log;
  auto chats = vc::storage::event_log_list_chat_ids(log);
  if (!chats) return std::unexpected(std::move(chats.error()));
  // One recorder serves the whole sweep; get() returns a reference into it, so it has to outlive
  // the loop.
  StateRecorder recorder(state);
  std::size_t deleted = 0;
  for (const std::string& chat_id : *chats) {
    auto metadata = load_chat_metadata(log, chat_id);
    // Decided from the metadata alone, before the full log is read. A missing retention and a
    // retention of 0 both keep messages forever.
    if (!metadata || !metadata->retentionDays || *metadata->retentionDays == 0) continue;
    auto events = vc::storage::event_log_read_chat(log, chat_id);
    if (!events) continue;
    auto key = vc::storage::protection_keystore_get(*state.keystore, chat_id);
    // Expiry is judged on the folded messages, not on raw events, so earlier edits and deletions
    // already count.
    auto view = vc::storage::materialize_chat(std::move(*events), key);
    if (!view) continue;
    // Without its key a protected chat is left alone; a sweep after unlocking catches up.
    if (metadata->isProtected && !view->isUnlocked) continue;
    for (const std::string& id :
         vc::storage::retention_expired_message_ids(*metadata, view->messages, now)) {
      auto payload = vc::json::Value::object();
      payload.put("messageId", id);
      auto recorded = vc::storage::record_local_event_in_chat(
          recorder.get(), state.device_id, chat_id, vc::ChatEventKind::MessageTombstoned,
          std::move(payload));
      // A refused deletion is not counted and does not stop the sweep; the message remains for a
      // later one.
      if (recorded) ++deleted;
    }
  }
  return deleted;
}

void register_maintenance_commands(CommandRegistry& registry) {
  registry.add("scrub_deleted_message_content", scrub_deleted_message_content);
  registry.add("apply_chat_retention", apply_chat_retention);
  registry.add("purge_chat_tombstones", purge_chat_tombstones);
}

}  // namespace vyr_desktop
