#pragma once
// Sync events: what the sync layer and the local authoring path tell the interface. Each
// is one JSON object, forwarded as it is: "kind" names it, beside the kind's fields, with
// the keys in ascending byte order (the object form keeps them sorted). Texts are copied
// as given; "received" and "total" are JSON integers; an absent optional is null.
//
//   kind                fields
//   "peer-connected"    peer, pairingId (or null), phoneId (or null)
//   "peer-auth-failed"  peer
//   "event-received"    chatId, eventId      (stored from a peer)
//   "event-authored"    chatId, eventId      (stored from this device)
//   "blob-arrived"      hash
//   "blob-progress"     hash, received, total
//   "blob-failed"       hash, reason
//   "peer-disconnected" peer
//   "peer-error"        peer, message
//   "server-started"    addr
//   "server-stopped"    -
//   "server-error"      message
//   "pair-requested"    sessionId, peer, phoneId, phoneName, safetyCode
//
// Depends only on the JSON layer, so the storage layer may build them too. Pure, any thread.

#include <cstdint>
#include <optional>
#include <string_view>

#include "json/value.h"

namespace vyr_core::storage {

using SyncEvent = json::Value;

SyncEvent sync_event_peer_connected(std::string_view peer,
                                    std::optional<std::string_view> pairing_id,
                                    std::optional<std::string_view> phone_id);
SyncEvent sync_event_peer_auth_failed(std::string_view peer);
SyncEvent sync_event_event_received(std::string_view chat_id, std::string_view event_id);
SyncEvent sync_event_event_authored(std::string_view chat_id, std::string_view event_id);
SyncEvent sync_event_blob_arrived(std::string_view hash);
SyncEvent sync_event_blob_progress(std::string_view hash, std::uint64_t received,
                                   std::uint64_t total);
SyncEvent sync_event_blob_failed(std::string_view hash, std::string_view reason);
SyncEvent sync_event_peer_disconnected(std::string_view peer);
SyncEvent sync_event_peer_error(std::string_view peer, std::string_view message);
SyncEvent sync_event_server_started(std::string_view addr);
SyncEvent sync_event_server_stopped();
SyncEvent sync_event_server_error(std::string_view message);
SyncEvent sync_event_pair_requested(std::string_view session_id, std::string_view peer,
                                    std::string_view phone_id, std::string_view phone_name,
                                    std::string_view safety_code);

// The event's "kind" text, or "" for a value that is not a sync event.
std::string_view sync_event_kind(const SyncEvent& event);

}  // namespace vyr_core::storage
