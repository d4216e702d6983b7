#include "storage/stored_hlc.h"

#include "storage/eventlog.h"
#include "storage/eventlog_internal.h"

namespace vyr_core::storage {
namespace {

// The chat's latest stamp from the open's summary of its log, when that gives the same as
// reading it: the log is unchanged since the open and no graveyard record of the chat adds
// a stamp of its own.
std::optional<std::optional<HlcTimestamp>> summarised_latest_hlc(
    EventLog& log, const std::string& chat,
    const Result<std::unordered_map<std::string, std::size_t>>& graveyard_counts) {
  if (!graveyard_counts || graveyard_counts->contains(chat)) return std::nullopt;
  auto summary = detail::unchanged_log_summary(log, event_log_chat_path(log, chat));
  if (!summary) return std::nullopt;
  return std::move(summary->latest);
}

}  // namespace

std::optional<HlcTimestamp> highest_stored_hlc(EventLog& log) {
  auto chats = event_log_list_chat_ids(log);
  if (!chats) return std::nullopt;
  const auto graveyard_counts = detail::message_graveyard_counts(log);
  std::optional<HlcTimestamp> best;
  for (const std::string& chat : *chats) {
    Result<std::optional<HlcTimestamp>> latest;
    if (auto summarised = summarised_latest_hlc(log, chat, graveyard_counts)) {
      latest = std::move(*summarised);
    } else {
      latest = event_log_latest_hlc_of_chat(log, chat);
    }
    if (!latest || !*latest) continue;
    if (!best || hlc_timestamp_compare(**latest, *best) > 0) best = std::move(**latest);
  }
  return best;
}

}  // namespace vyr_core::storage
