#pragma once
// Superseding: a MessageCreated or MessageEdited event of a protected chat that was written
// to replace an earlier event (protecting the chat re-seals its plain messages, changing the
// PIN re-seals them under the new key) names that event's identifier in the "supersedes" of
// its encrypted payload. Once both are in one chat's log the replaced event goes, so that
// neither plaintext nor content under an old key stays behind.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "errors.h"
#include "records/chat_event.h"
#include "storage/eventlog.h"

namespace vyr_core::storage {

// The events that are not superseded, as copies in input order; none when nothing is
// dropped. Superseding counts only from a payload with the key "enc" and a string
// "supersedes", and drops only MessageCreated and MessageEdited events of the superseding
// event's own chat: metadata, deletions and events of other kinds always stay.
std::optional<std::vector<ChatEventWire>> drop_superseded_events(
    std::span<const ChatEventWire> events);

// Applies the rule to the chat's events (event_log_read_chat) and rewrites its log when
// something is dropped, under the chat's lock from the read to the rename, so that an event
// appended meanwhile is not lost. True when the log was rewritten.
Result<bool> event_log_drop_superseded(EventLog& log, std::string_view chat_id);

}  // namespace vyr_core::storage
