#pragma once
// What recording a message needs to know of a chat, kept beside its log so that no send
// reads and folds the whole chat: whether the chat exists, its metadata and protection, and
// the profile of its latest event; and, so that a change of one message reads only that
// message's lines, an index of the log's lines by the message they name. They are what the fold
// (materialize.h) and the recording (recording.h) would find in the chat's events as
// event_log_read_chat gives them, for the log shared by every identifier with the chat's stem.
//
// Learnt by a read of the log when first asked for, then kept current by every writer:
// an append folds its event in under the chat's lock; any other change of the log or of
// the message graveyard (a rewrite, a deletion, a restore, an edit from outside the store)
// changes the file's identity, size or modification time, and the next call reads again.
// What is kept is derived from the files alone and checked against them before each use,
// so it is kept once for the process, by log path: one store per events folder and process
// (chat_log.h) makes that one table per store. Its mutex is taken last, after a chat's lock
// and never with a table of chat_log.h held.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "records/chat_event.h"
#include "records/chat_metadata.h"
#include "records/hlc.h"

namespace vyr_core::storage {

class EventLog;

struct ChatFacts {
  bool deleted = false;       // some event is ChatTombstoned
  bool has_metadata = false;  // some metadata event's payload reads as ChatMetadata
  // The metadata latest in clock order among those that read, its isProtected and its
  // stamp: the chat view's metadata.
  ChatMetadata metadata;
  bool isProtected = false;
  std::optional<HlcTimestamp> metadata_at;
  // The raw "isProtected" of the metadata event latest in clock order, read or not, and its
  // stamp: whether the fold takes the chat's messages for protected ones.
  bool protection = false;
  std::optional<HlcTimestamp> protection_at;
  // The profile of the event latest in clock order with a non-empty profileId.
  std::string profileId;
  std::string profileName;
  std::optional<HlcTimestamp> profile_at;

  // Whether the fold gives a chat view: not deleted, and some metadata read.
  bool exists() const { return !deleted && has_metadata; }
  friend bool operator==(const ChatFacts&, const ChatFacts&) = default;
};

// Folds one more event into the facts, as if it came last among the events of its stamp:
// the facts of a chat are those of its events added in clock order. Wire versions are not
// looked at; the caller passes only the events a read would give.
void chat_facts_add(ChatFacts& facts, const ChatEventWire& event);

// The events of a chat that may show one message, and the chat's facts, as one look at the
// chat gives them.
struct MessageEvents {
  ChatFacts facts;
  // Some MessageTombstoned event of the chat (in the log or the message graveyard) names the
  // message: the fold shows no version of it, earlier or later.
  bool deleted = false;
  // In clock order (stable, as a read gives them): every MessageCreated and MessageEdited
  // event whose payload names the message ("id" or "messageId"), and every sealed one, whose
  // message only the key tells. Empty when the chat does not exist or the message is deleted.
  std::vector<ChatEventWire> events;
};

// What the fold needs to show the message `message_id`, without reading the whole log: the
// kept facts hold an index of the log's lines by the message they name, kept current as the
// facts are, and only the lines it names are read. Takes the chat's lock. Errors: those of
// event_log_chat_facts, and the read of a line.
Result<MessageEvents> event_log_message_events(EventLog& log, std::string_view chat_id,
                                               std::string_view message_id);

// The chat's facts as they are now. Takes the chat's lock (see chat_log.h); reads the log
// and the message graveyard only when what was kept no longer matches them. Errors: the
// read errors of event_log_read_chat.
Result<ChatFacts> event_log_chat_facts(EventLog& log, std::string_view chat_id);

}  // namespace vyr_core::storage
