/*
 * Loads one message by folding only the events that may show it, and records one after the chat's
 * facts have told whether it must be sealed. The load uses the message index, except for a
 * placeholder's name, which takes a fold of the whole chat. The write checks that the chat exists,
 * then its key, then seals, so each of these refusals comes before anything is recorded.
 */
#include "storage/authoring.h"

#include "storage/chat_facts.h"
#include "storage/eventlog.h"
#include "storage/materialize.h"
#include "storage/protection.h"

namespace vyr_core::storage {

Result<Message> load_chat_message(EventLog& log, std::string_view chat_id,
                                  std::string_view message_id,
                                  const std::optional<storage::ChatKey>& key) {
  // A placeholder is named after its event, which the index of messages does not know.
  if (!message_id.starts_with(kPlaceholderIdPrefix)) {
    auto found = event_log_message_events(log, chat_id, message_id);
    if (!found) return std::unexpected(std::move(found.error()));
    // Asked before the message's own deletion, so a deleted chat gives this error whichever
    // message is named.
    if (!found->facts.exists()) return fail("chat not found");
    if (found->deleted) return fail("message not found");
    // The events can be there and still show no such message: every sealed line of the chat is
    // among them, because only the key tells which message each holds.
    auto message = fold_message(found->events, message_id, found->facts.protection, key);
    if (!message) return fail("message not found");
    return std::move(*message);
  }
  auto events = event_log_read_chat(log, chat_id);
  if (!events) return std::unexpected(std::move(events.error()));
  auto chat = materialize_chat(std::move(*events), key);
  if (!chat) return fail("chat not found");
  for (auto& m : chat->messages)
    if (m.id == message_id) return std::move(m);
  return fail("message not found");
}

Result<> StoreMessageAuthor::author_message_event(std::string_view chat_id, ChatEventKind kind,
                                                  const Message& message) {
  auto chat = event_log_chat_facts(recorder_.log, chat_id);
  if (!chat) return std::unexpected(std::move(chat.error()));
  if (!chat->exists()) return fail("chat not found");
  json::Value payload;
  if (chat->isProtected) {
    auto key = storage::protection_keystore_get(keys_, chat_id);
    if (!key) return fail("chat is locked \u2014 unlock it before sending");
    auto sealed = seal_protected_message(*key, message);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    payload = std::move(*sealed);
  } else {
    payload = message_to_json_value(message);
  }
  auto recorded = record_local_event(recorder_, device_id_, chat_id, kind, std::move(payload),
                                     chat->profileId, chat->profileName);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  return {};
}

}  // namespace vyr_core::storage
