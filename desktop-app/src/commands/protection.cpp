// Protecting a chat with a PIN, unlocking and locking it, and changing its PIN.
#include "storage/protection.h"
#include "commands/command_support.h"
#include "json/write.h"
#include "storage/eventlog.h"
#include "storage/supersede.h"

namespace vyr_desktop {

namespace {

namespace st = vc::storage;

bool is_message_event(const vc::ChatEventWire& e) {
  return e.type == "MessageCreated" || e.type == "MessageEdited";
}

// The first message event with sealed content, in log order.
const vc::ChatEventWire* protect_events_filter(const std::vector<vc::ChatEventWire>& events) {
  for (const auto& e : events)
    if (is_message_event(e) && st::is_encrypted_payload(e.payload)) return &e;
  return nullptr;
}

struct ResealRecord {
  std::string event_id;
  vc::ChatEventKind kind;
  vc::Bytes plaintext;
};

// Seals every message event of the chat under `key`, each replacement naming the event it
// replaces, then drops the replaced events. Content already sealed is opened with
// `old_key`; without one it refuses. The drop re-reads and rewrites the log under the
// chat's lock, so an event appended meanwhile stays.
vc::Result<std::size_t> encrypt_chat_events_for_protection(
    const AppState& state, std::string_view chat_id, const vc::storage::ChatKey& key,
    const std::optional<vc::storage::ChatKey>& old_key) {
  auto events = st::event_log_read_chat(*state.event_log, chat_id);
  if (!events) return std::unexpected(std::move(events.error()));
  std::vector<ResealRecord> records;
  for (const auto& e : *events) {
    if (!is_message_event(e)) continue;
    ResealRecord r{e.eventId, *vc::chat_event_kind_of(e.type), {}};
    if (st::is_encrypted_payload(e.payload)) {
      if (!old_key) return vc::fail("chat already has encrypted content");
      auto opened = st::decrypt_protected_payload(e.payload, *old_key);
      if (!opened) return vc::fail("wrong current PIN");
      r.plaintext = std::move(*opened);
    } else {
      std::string text;
      vc::json::write(e.payload, text);
      r.plaintext.assign(text.begin(), text.end());
    }
    records.push_back(std::move(r));
  }
  StateRecorder recorder(state);
  for (const auto& r : records) {
    auto sealed = st::encrypt_protected_content(key, r.plaintext);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    auto recorded = st::record_local_event_in_chat(recorder.get(), state.device_id, chat_id, r.kind,
                                                   st::protected_payload(*sealed, r.event_id));
    if (!recorded) return std::unexpected(std::move(recorded.error()));
  }
  if (!records.empty()) {
    if (auto dropped = st::event_log_drop_superseded(*state.event_log, chat_id); !dropped)
      return std::unexpected(std::move(dropped.error()));
  }
  return records.size();
}

CommandOutcome protect_chat(const std::shared_ptr<AppState>& state, const CommandArgs& args,
                            const boost::asio::any_io_executor&) {
  const auto& chat_id = args.get<std::string>("chatId");
  const auto& pin = args.get<std::string>("pin");
  if (pin.empty()) return outcome_error("PIN cannot be empty");
  auto metadata = load_chat_metadata(*state->event_log, chat_id);
  if (!metadata) return outcome_error(metadata.error());
  if (metadata->isProtected) return outcome_error("chat is already protected");
  auto salt = st::random_base64_16();
  auto key = st::derive_chat_key_pbkdf2(pin, salt);
  if (!key) return outcome_error(key.error());
  metadata->isProtected = true;
  metadata->protectionSalt = salt;
  StateRecorder recorder(*state);
  auto recorded = st::record_local_event_in_chat(recorder.get(), state->device_id, chat_id,
                                                 vc::ChatEventKind::ChatMetadataChanged,
                                                 vc::chat_metadata_to_json_value(*metadata));
  if (!recorded) return outcome_error(recorded.error());
  vc::storage::protection_keystore_insert(*state->keystore, chat_id, *key);
  auto sealed = encrypt_chat_events_for_protection(*state, chat_id, *key, std::nullopt);
  if (!sealed) return outcome_error(sealed.error());
  return outcome_null();
}

CommandOutcome unlock_chat(const std::shared_ptr<AppState>& state, const CommandArgs& args,
                           const boost::asio::any_io_executor&) {
  const auto& chat_id = args.get<std::string>("chatId");
  auto events = st::event_log_read_chat(*state->event_log, chat_id);
  if (!events) return outcome_error(events.error());
  const vc::ChatEventWire* latest = nullptr;
  for (const auto& e : *events) {
    if (e.type != "ChatMetadataChanged") continue;
    if (!latest || vc::hlc_timestamp_compare(e.hlc, latest->hlc) >= 0) latest = &e;
  }
  const vc::json::Value* salt = latest ? latest->payload.find("protectionSalt") : nullptr;
  if (!latest || !latest->payload.is_object() || !salt || !salt->is_string())
    return outcome_error("chat has no protection salt");
  auto unlocked = st::unlock_protected_chat(*state->keystore, chat_id, args.get<std::string>("pin"),
                                            salt->as_string(), *events);
  if (!unlocked) return outcome_error(unlocked.error());
  return std::string(*unlocked ? "true" : "false");
}

CommandOutcome lock_chat(const std::shared_ptr<AppState>& state, const CommandArgs& args,
                         const boost::asio::any_io_executor&) {
  vc::storage::protection_keystore_remove(*state->keystore, args.get<std::string>("chatId"));
  return outcome_null();
}

CommandOutcome change_chat_pin(const std::shared_ptr<AppState>& state, const CommandArgs& args,
                               const boost::asio::any_io_executor&) {
  const auto& chat_id = args.get<std::string>("chatId");
  const auto& new_pin = args.get<std::string>("newPin");
  if (new_pin.empty()) return outcome_error("new PIN cannot be empty");
  auto metadata = load_chat_metadata(*state->event_log, chat_id);
  if (!metadata) return outcome_error(metadata.error());
  if (!metadata->isProtected) return outcome_error("chat is not protected");
  if (!metadata->protectionSalt) return outcome_error("chat has no protection salt");
  auto old_key =
      st::derive_chat_key_pbkdf2(args.get<std::string>("oldPin"), *metadata->protectionSalt);
  if (!old_key) return outcome_error(old_key.error());
  auto events = st::event_log_read_chat(*state->event_log, chat_id);
  if (!events) return outcome_error(events.error());
  if (const auto* first = protect_events_filter(*events);
      first && !st::decrypt_protected_payload(first->payload, *old_key))
    return outcome_error("wrong current PIN");
  auto new_key = st::derive_chat_key_pbkdf2(new_pin, *metadata->protectionSalt);
  if (!new_key) return outcome_error(new_key.error());
  auto sealed = encrypt_chat_events_for_protection(*state, chat_id, *new_key, *old_key);
  if (!sealed) return outcome_error(sealed.error());
  vc::storage::protection_keystore_insert(*state->keystore, chat_id, *new_key);
  return outcome_null();
}

}  // namespace

void register_protection_commands(CommandRegistry& registry) {
  registry.add("protect_chat", run_inline_command<protect_chat>);
  registry.add("unlock_chat", run_inline_command<unlock_chat>);
  registry.add("lock_chat", run_inline_command<lock_chat>);
  registry.add("change_chat_pin", run_inline_command<change_chat_pin>);
}

}  // namespace vyr_desktop
