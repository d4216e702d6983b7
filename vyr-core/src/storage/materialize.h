#pragma once
// The fold that rebuilds a chat from its events, and the one-line previews of a message.
//
// A chat exists only as its events; its settings and visible messages are rebuilt by
// folding them in clock order (HLC, stable: equal stamps keep their input order):
//   - ChatMetadataChanged: a payload that reads as ChatMetadata replaces the metadata whole;
//     one that does not is passed over. The last metadata event's raw "isProtected" (when a
//     boolean) decides whether the chat is protected, for every event of the chat.
//   - MessageCreated and MessageEdited alike: the payload's whole message replaces the one
//     with its `id`, keeping its place, or is appended. An encrypted payload shows its
//     message when the key opens it; encrypted content that does not open, plain content of
//     a protected chat and encrypted content without a key show as a placeholder ("Protected
//     message"). Unreadable plain content leaves no trace. A message without authorDeviceId
//     keeps the earlier version's, else takes the event's originDevice.
//   - MessageTombstoned: its "messageId" is deleted for good, also for versions that come
//     later in clock order.
//   - ChatTombstoned: the chat is gone, whatever else the events say.
//   - other kinds: only their profile counts.
// The fold is pure: no file, no lock, no error. It never looks at `v`.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "records/chat_event.h"
#include "records/chat_metadata.h"
#include "records/message.h"
#include "storage/keystore.h"

namespace vyr_core::storage {

// One chat as the interface shows it. Written as JSON text (json::write), its keys come in
// this order, the metadata and messages in their own declaration order, absent values null.
struct ChatView {
  ChatMetadata metadata;
  std::vector<Message> messages;              // ascending createdAt, then first appearance
  std::optional<std::int64_t> lastMessageAt;  // createdAt of the last message
  std::optional<std::string> lastMessagePreview;
  bool isUnlocked = false;  // a key was given to the fold, protected chat or not
  // The profile of the last event, in clock order, with a non-empty profileId.
  std::string profileId;
  std::string profileName;

  friend bool operator==(const ChatView&, const ChatView&) = default;
};

constexpr auto json_record(json::Tag<ChatView>) {
  using V = ChatView;
  return json::record<V>(
      "ChatView", json::required("metadata", &V::metadata),
      json::required("messages", &V::messages), json::optional("lastMessageAt", &V::lastMessageAt),
      json::optional("lastMessagePreview", &V::lastMessagePreview),
      json::required("isUnlocked", &V::isUnlocked), json::required("profileId", &V::profileId),
      json::required("profileName", &V::profileName));
}

// The fold fed one event at a time in clock order, each event dropped after its turn:
// what materialize_chat gives for the same events, without holding them. Whether the chat
// is protected is known only from its last metadata event; until then the fold goes by the
// metadata seen so far, and finish() tells when that guess was wrong for a plain message
// (the caller then folds again with `protection` given).
class ChatFold {
 public:
  // `protection`: the raw "isProtected" of the chat's last metadata event, when known;
  // `expected_messages` sizes the message table.
  explicit ChatFold(std::optional<storage::ChatKey> key, std::optional<bool> protection = {},
                    std::size_t expected_messages = 0);
  ChatFold(ChatFold&&) noexcept;
  ChatFold& operator=(ChatFold&&) noexcept;
  ~ChatFold();

  // Folds the next event. False, with nothing folded, when its stamp is below the last
  // one's: the events are not in clock order and must be sorted (materialize_chat).
  bool add(const ChatEventWire& event);

  struct Outcome {
    std::optional<ChatView> view;  // as materialize_chat; meaningful unless refold_as
    // Set when plain content was folded under the wrong protection: fold again with it.
    std::optional<bool> refold_as;
  };
  Outcome finish() &&;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The message `message_id` as the fold of all of a chat's events shows it, from those of
// them that may show it, in clock order (event_log_message_events): `is_protected` is the
// chat's protection as the fold takes it (the raw "isProtected" of its last metadata event),
// and the caller has found that the chat exists and that no event deletes the message.
// None when no event shows it.
std::optional<Message> fold_message(std::span<const ChatEventWire> events,
                                    std::string_view message_id, bool is_protected,
                                    const std::optional<storage::ChatKey>& key);

// The text of the placeholder that stands for content that cannot or may not be shown.
inline constexpr std::string_view kProtectedMessageText = "Protected message";
// A placeholder without a "messageId" in its payload is named this and its event's id.
inline constexpr std::string_view kPlaceholderIdPrefix = "locked_";

// Folds one chat's events (any order; the list is consumed and reordered) with the chat's
// key when it is unlocked. None when the chat is deleted or no metadata event reads: to
// every caller, no such chat.
std::optional<ChatView> materialize_chat(std::vector<ChatEventWire> events,
                                         const std::optional<storage::ChatKey>& key);
// The same without a key: protected content shows as placeholders.
std::optional<ChatView> materialize_chat_locked(std::vector<ChatEventWire> events);

// The preview of a chat's last message in the chat list, at most 100 characters: the
// transcript of a voice message (else "Voice message"), "Image", "<checked>/<items> <first
// item>" for a checklist, the paperclip and first attachment's name for a file (else
// "File"), and all span texts run together for text.
std::string chat_preview_text(const Message& message);
// The preview that a reply carries, at most 100 characters: as the chat's for a checklist,
// the first attachment's name (else "File") for a file, and otherwise the block texts
// joined by one blank, or the transcript when they are blank.
std::string message_preview_text(const Message& message);

// The new message `reply` answering `replied`: its reply fields set from the replied
// message (identifier, preview, type, creation time), every other field unchanged.
Message attach_reply_preview(Message reply, const Message& replied);

}  // namespace vyr_core::storage
