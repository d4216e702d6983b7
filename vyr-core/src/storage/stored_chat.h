#pragma once
// Rebuilding one stored chat straight from its log: the log's events and the chat's
// message graveyard records are folded as they are read (ChatFold), one at a time, never
// held all at once. The result is exactly materialize_chat of event_log_read_chat's
// events; a log out of stamp order (or a graveyard record the log also holds, placed
// otherwise) is read again whole and sorted, and a chat whose protection turned out other
// than the fold assumed is folded a second time. Blocks on file I/O and the chat's lock,
// which it holds for each pass over the log.

#include <memory>
#include <optional>
#include <string_view>

#include "errors.h"
#include "storage/keystore.h"
#include "storage/materialize.h"

namespace vyr_core::storage {

class EventLog;

// The chat as materialize_chat(event_log_read_chat(log, chat_id), key) gives it, with the
// same errors.
Result<std::optional<ChatView>> materialize_stored_chat(EventLog& log, std::string_view chat_id,
                                                        const std::optional<storage::ChatKey>& key);

// The same view, kept from the last call while the chat's log, the message graveyard and
// the key are what they were then (the same file, size and modification time, the same
// key bytes): the page reads a chat it opens or reloads twice in a row, its newest messages
// and then the whole chat, and a long chat takes a second to fold. One view is kept per
// process, the last one folded; every change of the files (an append, a rewrite, a
// deletion, a graveyard record, an edit from outside) or of the key folds again. Null for
// no such chat. Safe from any thread; the fold runs outside the keeper's lock.
Result<std::shared_ptr<const ChatView>> read_stored_chat_view(
    EventLog& log, std::string_view chat_id, const std::optional<storage::ChatKey>& key);

}  // namespace vyr_core::storage
