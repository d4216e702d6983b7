/*
 * Removes the message events that encrypted events name as replaced, from a list or from a chat's
 * log. The list is walked twice, first to gather the named pairs and then to copy what stays. So a
 * replacement may stand before its target, and one that is itself replaced still counts.
 */
#include "storage/supersede.h"

#include <string>
#include <unordered_set>

#include "storage/eventlog_internal.h"

namespace vyr_core::storage {

std::optional<std::vector<ChatEventWire>> drop_superseded_events(
    std::span<const ChatEventWire> events) {
  std::unordered_set<ChatMessagePair, ChatMessagePairHash> superseded;  // (chatId, eventId)
  for (const ChatEventWire& e : events) {
    if (!e.payload.has_member("enc")) continue;
    const json::Value* target = e.payload.find("supersedes");
    if (target != nullptr && target->is_string()) superseded.emplace(e.chatId, target->as_string());
  }
  if (superseded.empty()) return std::nullopt;

  auto is_dropped = [&](const ChatEventWire& e) {
    bool message = e.type == chat_event_kind_name(ChatEventKind::MessageCreated) ||
                   e.type == chat_event_kind_name(ChatEventKind::MessageEdited);
    return message && superseded.contains(ChatMessagePair(e.chatId, e.eventId));
  };
  std::vector<ChatEventWire> kept;
  kept.reserve(events.size());
  for (const ChatEventWire& e : events) {
    if (!is_dropped(e)) kept.push_back(clone_chat_event_wire(e));
  }
  // A named event may be absent or of a kind that stays, so only the count shows whether anything
  // went; if not, the log is left unwritten.
  if (kept.size() == events.size()) return std::nullopt;
  return kept;
}

Result<bool> event_log_drop_superseded(EventLog& log, std::string_view chat_id) {
  detail::ChatLock lock(log, chat_id);
  auto events = detail::read_chat_events(log, chat_id);
  if (!events) return std::unexpected(std::move(events.error()));
  auto kept = drop_superseded_events(*events);
  if (!kept) return false;
  if (auto r = detail::replace_chat_events(log, chat_id, *kept); !r)
    return std::unexpected(std::move(r.error()));
  return true;
}

}  // namespace vyr_core::storage
