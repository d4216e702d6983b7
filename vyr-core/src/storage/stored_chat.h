#pragma once
// Rebuilding one stored chat straight from its log: the log's events and the chat's
// message graveyard records are folded as they are read (ChatFold), one at a time, never
// held all at once. The result is exactly materialize_chat of event_log_read_chat's
// events; a log out of stamp order (or a graveyard record the log also holds, placed
// otherwise) is read again whole and sorted, and a chat whose protection turned out other
// than the fold assumed is folded a second time. Blocks on file I/O and the chat's lock,
// which it holds for each pass over the log.

#include <optional>
#include <string_view>

#include "errors.h"
#include "storage/materialize.h"
#include "sync/keystore.h"

namespace vyr_core::storage {

class EventLog;

// The chat as materialize_chat(event_log_read_chat(log, chat_id), key) gives it, with the
// same errors.
Result<std::optional<ChatView>> materialize_stored_chat(EventLog& log, std::string_view chat_id,
                                                        const std::optional<sync::ChatKey>& key);

}  // namespace vyr_core::storage
