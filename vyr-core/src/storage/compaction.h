#pragma once
// Compaction, run once per start-up of the desktop application and the server daemon,
// after the store opens and before the clock is seeded and any sync task starts.
//
// It moves deleted chats out of the logs into the chat graveyard, and shrinks each log of
// at least kCompactionThreshold events (graveyard tombstones of the chat counted) to what
// rebuilding the chat still uses, rewriting it only when that is shorter. Logged under
// "vyr_core::storage::compaction".

#include <cstddef>
#include <span>
#include <vector>

#include "records/chat_event.h"
#include "storage/eventlog.h"

namespace vyr_core::storage {

inline constexpr std::size_t kCompactionThreshold = 2000;

// The pass over every log of the store. Never fails: a failed listing or read passes over
// silently; a failed archiving or rewrite is logged as a warning and leaves the log as it
// was. Each chat's lock is held from its read to its rewrite.
void compact_event_logs(EventLog& log);

// One chat's events (any order) reduced to what the fold of the chat still uses, as copies
// sorted by HLC (stably):
// - the latest ChatMetadataChanged (its "isProtected" decides how message events fold) and
//   the latest one that reads as metadata;
// - per message, the latest version the fold applies, preceded by the message's first
//   MessageCreated when that version names no author (the fold takes it from there);
// - per deleted message only its latest MessageTombstoned, no other event of it;
// - every event the fold cannot group by message (encrypted payloads, unreadable ones,
//   unknown kinds), and the latest event carrying a profile.
// A list holding a ChatTombstoned gives that event alone (the earliest in HLC order).
std::vector<ChatEventWire> compact_chat_events(std::span<const ChatEventWire> events);

}  // namespace vyr_core::storage
