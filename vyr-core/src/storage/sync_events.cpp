/*
 * Builds the JSON objects that tell of sync activity and reads their kind back. Each builder names
 * its kind and hands its own fields to one helper, which adds the "kind" member behind them. A
 * receiver looks at the kind first and knows from it which other members to expect.
 */
#include "storage/sync_events.h"

#include <utility>

namespace vyr_core::storage {

namespace {

SyncEvent make(std::string_view kind, json::Value::Object fields = {}) {
  // Added without a look at what is there, so callers must not pass a "kind" field of their own.
  fields.emplace_back("kind", json::Value(kind));
  return json::Value::object(std::move(fields));
}

// An absent text becomes JSON null, so the member stays in the object; an empty text is kept as an
// empty string and is not the same as absent.
json::Value optional_text(std::optional<std::string_view> text) {
  if (!text) return json::Value(nullptr);
  return json::Value(*text);
}

}  // namespace

SyncEvent sync_event_peer_connected(std::string_view peer,
                                    std::optional<std::string_view> pairing_id,
                                    std::optional<std::string_view> phone_id) {
  return make("peer-connected", {{"peer", peer},
                                 {"pairingId", optional_text(pairing_id)},
                                 {"phoneId", optional_text(phone_id)}});
}

SyncEvent sync_event_peer_auth_failed(std::string_view peer) {
  return make("peer-auth-failed", {{"peer", peer}});
}

SyncEvent sync_event_event_received(std::string_view chat_id, std::string_view event_id) {
  return make("event-received", {{"chatId", chat_id}, {"eventId", event_id}});
}

SyncEvent sync_event_event_authored(std::string_view chat_id, std::string_view event_id) {
  return make("event-authored", {{"chatId", chat_id}, {"eventId", event_id}});
}

SyncEvent sync_event_blob_arrived(std::string_view hash) {
  return make("blob-arrived", {{"hash", hash}});
}

// Both counts are passed on as they come, with no share worked out, so whoever shows progress has
// to deal with a total of zero.
SyncEvent sync_event_blob_progress(std::string_view hash, std::uint64_t received,
                                   std::uint64_t total) {
  return make("blob-progress", {{"hash", hash}, {"received", received}, {"total", total}});
}

SyncEvent sync_event_blob_failed(std::string_view hash, std::string_view reason) {
  return make("blob-failed", {{"hash", hash}, {"reason", reason}});
}

SyncEvent sync_event_peer_disconnected(std::string_view peer) {
  return make("peer-disconnected", {{"peer", peer}});
}

SyncEvent sync_event_peer_error(std::string_view peer, std::string_view message) {
  return make("peer-error", {{"peer", peer}, {"message", message}});
}

SyncEvent sync_event_server_started(std::string_view addr) {
  return make("server-started", {{"addr", addr}});
}

SyncEvent sync_event_server_stopped() { return make("server-stopped"); }

SyncEvent sync_event_server_error(std::string_view message) {
  return make("server-error", {{"message", message}});
}

SyncEvent sync_event_pair_requested(std::string_view session_id, std::string_view peer,
                                    std::string_view phone_id, std::string_view phone_name,
                                    std::string_view safety_code) {
  return make("pair-requested", {{"sessionId", session_id},
                                 {"peer", peer},
                                 {"phoneId", phone_id},
                                 {"phoneName", phone_name},
                                 {"safetyCode", safety_code}});
}

// The result points into the event's text, so the event must outlive it.
std::string_view sync_event_kind(const SyncEvent& event) {
  // Looks for the member only in an object. A value that is no object, a missing kind and a kind
  // that is not a string all give an empty view.
  const json::Value* kind = event.is_object() ? event.find("kind") : nullptr;
  if (!kind || !kind->is_string()) return {};
  return kind->as_string();
}

}  // namespace vyr_core::storage
