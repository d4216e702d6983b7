#pragma once
// Deletion records: the two graveyards in the events folder and their mirrors in the
// EventLog (tombstoned_chats, tombstoned_messages). A deletion outlives every rewrite and
// compaction of the chat logs and keeps refusing the deleted content when old events
// come back from a peer or a backup.
//
// "chat-tombstones.graveyard": one ChatTombstoned event per line, in the chat log's line
// form; at most one line per chat. "message-tombstones.graveyard": one
// MessageTombstoneRecord per line (message_tombstone.h); at most one per (chatId,
// messageId). Both are UTF-8, each line ended by "\n", sorted by HLC stably (a new record
// comes after the old ones it ties with), and rewritten whole through "<name>.tmp"
// ("....graveyard.tmp") and a rename; a failed rename falls back to copying the temporary
// file over the graveyard and deleting it. Nothing is flushed explicitly.
//
// Reading skips, silently, lines that do not parse (blank ones too), chat graveyard lines
// of another kind and records with an empty eventId, originDevice, chatId or messageId. A
// line that cannot be read (I/O, not UTF-8) ends a plain read with the lines before it; an
// operation that rewrites the file fails instead and leaves it as it was. A graveyard is
// read and rewritten under the lock of its set, which is held from the read to the rename.

#include <cstddef>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "records/chat_event.h"
#include "records/message_tombstone.h"
#include "storage/chat_log.h"

namespace vyr_core::storage {

inline constexpr std::string_view kChatGraveyardName = "chat-tombstones.graveyard";
inline constexpr std::string_view kMessageGraveyardName = "message-tombstones.graveyard";

// The graveyards in file order; an absent file reads as empty.
Result<std::vector<ChatEventWire>> chat_graveyard_read(const EventLog& log);
Result<std::vector<MessageTombstoneRecord>> message_graveyard_read(
    const std::filesystem::path& events_dir);
// Rewrites the message graveyard with the records in the given order. Errors unchanged.
Result<> message_graveyard_write(const std::filesystem::path& events_dir,
                                 std::span<const MessageTombstoneRecord> records);

// Steps of the store's open: fill the sets (and known_event_ids) from the graveyards.
Result<> event_log_load_chat_tombstones(EventLog& log);
Result<> event_log_load_message_tombstones(EventLog& log);

// Archives a deleted chat: adds it to tombstoned_chats (which it keeps after a later
// failure, so the chat's events stay refused), writes the event to the chat graveyard,
// deletes the chat's log and drops its message tombstones. False for another kind or a
// chat already deleted, with nothing done.
Result<bool> event_log_record_chat_tombstone(EventLog& log, const ChatEventWire& event);
// Records a MessageTombstoned event in the message graveyard, then in the sets. False for
// another kind, a payload without a string "messageId", or a message already deleted.
// An error leaves the sets unchanged.
Result<bool> event_log_record_message_tombstone(EventLog& log, const ChatEventWire& event);
// Removes the chat's records from the message graveyard and their pairs from the set.
Result<> message_graveyard_drop_chat(EventLog& log, std::string_view chat_id);

// The records as MessageTombstoned events, in the same order.
std::vector<ChatEventWire> graveyard_records_to_events(
    std::vector<MessageTombstoneRecord>&& records);
// The message graveyard as MessageTombstoned events, in file order.
Result<std::vector<ChatEventWire>> message_graveyard_events(const EventLog& log);

using MessageIdSet = std::set<std::string, std::less<>>;

// Rewrites the chat's log without the MessageCreated, MessageEdited and MessageTombstoned
// events naming one of the messages (and without its blank and unparseable lines, a line
// that is not UTF-8 among them, skipped with the readers' warning); a log with nothing to
// remove is not touched. The number of events removed.
Result<std::size_t> event_log_purge_messages(EventLog& log, std::string_view chat_id,
                                             const MessageIdSet& message_ids);
Result<std::size_t> event_log_scrub_message(EventLog& log, std::string_view chat_id,
                                            std::string_view message_id);
// Moves the MessageTombstoned events found in the logs into the message graveyard, then
// purges every deleted message from its chat's log. The total number of events removed.
Result<std::size_t> event_log_scrub_deleted_messages(EventLog& log);

// Forgets every deletion record: deletes both graveyards and the logs that hold a
// ChatTombstoned event, and empties both sets (known_event_ids stays). The number of chats
// and messages forgotten.
Result<std::size_t> purge_tombstone_graveyards(EventLog& log);

}  // namespace vyr_core::storage
