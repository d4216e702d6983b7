#pragma once
// What recording a message needs to know of a chat, kept beside its log so that no send
// reads and folds the whole chat: whether the chat exists, whether it is protected, and
// the profile of its latest event. They are what the fold (materialize.h) and the
// recording (recording.h) would find in the chat's events as event_log_read_chat gives
// them, for the log shared by every identifier with the chat's stem.
//
// Learnt by one read of the log when first asked for, then kept current by every writer:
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

#include "records/chat_event.h"
#include "errors.h"
#include "records/hlc.h"

namespace vyr_core::storage {

class EventLog;

struct ChatFacts {
  bool deleted = false;       // some event is ChatTombstoned
  bool has_metadata = false;  // some metadata event's payload reads as ChatMetadata
  // The isProtected of the metadata latest in clock order among those that read, and its
  // stamp: the chat view's metadata.
  bool isProtected = false;
  std::optional<HlcTimestamp> metadata_at;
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

// The chat's facts as they are now. Takes the chat's lock (see chat_log.h); reads the log
// and the message graveyard only when what was kept no longer matches them. Errors: the
// read errors of event_log_read_chat.
Result<ChatFacts> event_log_chat_facts(EventLog& log, std::string_view chat_id);

}  // namespace vyr_core::storage
