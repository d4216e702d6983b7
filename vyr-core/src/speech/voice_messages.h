#pragma once
// What transcribing voice messages needs of the chat and authoring layers, kept narrow:
// reading one message, taking a voice reference apart, recording a changed message, and
// the process's two broadcasts as recording sees them. The shell's authoring commands
// provide the full versions; these serve the speech commands and the daemon until then.

#include <optional>
#include <string>
#include <string_view>

#include "chat_event.h"
#include "errors.h"
#include "message.h"
#include "runtime/broadcast.h"
#include "storage/eventlog.h"
#include "storage/recording.h"
#include "sync/keystore.h"
#include "sync/shared_state.h"

namespace vyr_core::speech {

// The message `message_id` of the chat as folded with `key` (none: locked view). Errors:
// the log's read error, "chat not found", "message not found".
Result<Message> load_chat_message(storage::EventLog& log, std::string_view chat_id,
                                  std::string_view message_id,
                                  const std::optional<sync::ChatKey>& key);

// The 64 hex digits (either case, as written) of exactly "voice/<64 hex>.m4a"; else none.
std::optional<std::string> voice_file_blob_hash(std::string_view reference);

// Records a message of a chat as the local device: the authoring path of the commands.
class MessageAuthor {
 public:
  virtual ~MessageAuthor() = default;
  // Errors: "chat not found", "chat is locked — unlock it before sending" (protected chat
  // without its key), or the recording's error text.
  virtual Result<> author_message_event(std::string_view chat_id, ChatEventKind kind,
                                        const Message& message) = 0;
};

// The authoring path over the landed store: seals for a protected chat with the key from
// the key store, records with the chat's profile. All members borrowed.
class StoreMessageAuthor final : public MessageAuthor {
 public:
  StoreMessageAuthor(const storage::Recorder& recorder, const sync::ProtectionKeystore& keys,
                     std::string device_id)
      : recorder_(recorder), keys_(keys), device_id_(std::move(device_id)) {}
  Result<> author_message_event(std::string_view chat_id, ChatEventKind kind,
                                const Message& message) override;

 private:
  const storage::Recorder& recorder_;
  const sync::ProtectionKeystore& keys_;
  std::string device_id_;
};

}  // namespace vyr_core::speech
