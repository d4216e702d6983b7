#include "storage/stored_hlc.h"

#include "storage/eventlog.h"

namespace vyr_core::storage {

std::optional<sync::HlcTimestamp> highest_stored_hlc(EventLog& log) {
  auto chats = event_log_list_chat_ids(log);
  if (!chats) return std::nullopt;
  std::optional<sync::HlcTimestamp> best;
  for (const std::string& chat : *chats) {
    auto latest = event_log_latest_hlc_of_chat(log, chat);
    if (!latest || !*latest) continue;
    if (!best || sync::hlc_timestamp_compare(**latest, *best) > 0) best = std::move(**latest);
  }
  return best;
}

}  // namespace vyr_core::storage
