#pragma once
// Authoring over the store: reading one message of a chat as it is now, and recording a
// new or changed message as the local device. The shell's authoring commands, the speech
// commands and the daemon's transcription worker all read and record through here, so a
// message is sealed for a protected chat wherever it is written from.
//
// Both block on file I/O and on the chat's lock (see eventlog.h), which each read and the
// append take on their own, never across one another: async callers run them briefly or on
// a blocking pool. Any thread. Reading a message reads only the lines of the chat's log
// that may show it, and recording one only the chat's kept facts (chat_facts.h), so both
// cost the same in a long chat.

#include <optional>
#include <string>
#include <string_view>

#include "errors.h"
#include "records/chat_event.h"
#include "records/message.h"
#include "storage/keystore.h"
#include "storage/recording.h"

namespace vyr_core::storage {

class EventLog;

// The message `message_id` of the chat as folded with `key` (none: locked view, protected
// content as placeholders). Errors: the log's read error, "chat not found" (deleted, or no
// metadata event reads), "message not found" (never there, or deleted). A placeholder's
// name (kPlaceholderIdPrefix and its event's id) is found by folding the whole chat.
Result<Message> load_chat_message(EventLog& log, std::string_view chat_id,
                                  std::string_view message_id,
                                  const std::optional<storage::ChatKey>& key);

// Records a message of a chat as the local device: the authoring path of the commands.
class MessageAuthor {
 public:
  virtual ~MessageAuthor() = default;
  // Errors: "chat not found", "chat is locked — unlock it before sending" (protected chat
  // without its key), or the recording's error text.
  virtual Result<> author_message_event(std::string_view chat_id, ChatEventKind kind,
                                        const Message& message) = 0;
};

// The authoring path over the landed store: the chat's facts tell whether it exists and
// is protected; a protected chat's message is sealed under a copy of its key from the key
// store (a locked chat is refused), any other's is written as its JSON. Then recorded with
// the chat's profile, that of its latest event with one: the clock ticks, the event is
// stored and announced. Errors beyond the interface's: the log's read error, the sealing
// error, and the recording's (a store error unchanged, kSuppressedByTombstone for a deleted
// chat or message). A protection recorded between the look at the facts and the append is
// not seen by this call. All members borrowed; they outlive the author.
class StoreMessageAuthor final : public MessageAuthor {
 public:
  StoreMessageAuthor(const Recorder& recorder, const storage::ProtectionKeystore& keys,
                     std::string device_id)
      : recorder_(recorder), keys_(keys), device_id_(std::move(device_id)) {}
  Result<> author_message_event(std::string_view chat_id, ChatEventKind kind,
                                const Message& message) override;

 private:
  const Recorder& recorder_;
  const storage::ProtectionKeystore& keys_;
  std::string device_id_;
};

}  // namespace vyr_core::storage
