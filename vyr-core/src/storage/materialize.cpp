#include "storage/materialize.h"

#include <algorithm>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "crypto/aes_gcm.h"
#include "message_tombstone.h"
#include "storage/protection.h"
#include "sync/clock.h"
#include "text.h"

namespace vyr_core::storage {
namespace {

constexpr std::size_t kPreviewChars = 100;

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

bool hlc_before(const ChatEventWire& a, const ChatEventWire& b) {
  return sync::hlc_timestamp_compare(a.hlc, b.hlc) < 0;
}

// The chat's messages in order of first insertion, found by identifier through an index.
// A removed message leaves an empty slot instead of shifting the later ones: a deleted
// identifier never comes back, so the slot is never reused, and dropping the empty slots
// at the end gives the order that shifting would have given.
class MessageTable {
 public:
  const Message* find(std::string_view id) const {
    auto it = index_.find(id);
    return it == index_.end() ? nullptr : &*slots_[it->second];
  }

  void upsert(Message message) {
    auto it = index_.find(message.id);
    if (it != index_.end()) {
      *slots_[it->second] = std::move(message);
      return;
    }
    index_.emplace(message.id, slots_.size());
    slots_.emplace_back(std::move(message));
  }

  void remove(std::string_view id) {
    auto it = index_.find(id);
    if (it == index_.end()) return;
    slots_[it->second].reset();
    index_.erase(it);
  }

  std::vector<Message> take() && {
    std::vector<Message> out;
    out.reserve(index_.size());
    for (auto& slot : slots_) {
      if (slot) out.push_back(std::move(*slot));
    }
    return out;
  }

 private:
  std::vector<std::optional<Message>> slots_;
  std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> index_;
};

Message placeholder_message(const ChatEventWire& event) {
  Message m;
  const json::Value* named = event.payload.find("messageId");
  m.id = named && named->is_string() ? named->as_string() : "locked_" + event.eventId;
  m.chatId = event.chatId;
  m.content.push_back(
      {BlockType::Paragraph, {RichTextSpan{.text = std::string(kProtectedMessageText)}}});
  m.createdAt = event.hlc.physicalMs;
  m.type = MessageType::Text;
  m.authorDeviceId = event.originDevice;
  return m;
}

// The message that one MessageCreated or MessageEdited event shows, or none when it leaves
// no trace. `cipher` is keyed with the chat key when the fold has one.
std::optional<Message> message_of_event(const ChatEventWire& event, bool chat_is_protected,
                                        crypto::Aes256Gcm* cipher) {
  if (is_encrypted_payload(event.payload)) {
    if (cipher) {
      if (auto plaintext = decrypt_protected_payload(event.payload, *cipher)) {
        if (auto m = message_from_json_str(as_chars(*plaintext))) return std::move(*m);
      }
    }
    return placeholder_message(event);
  }
  // Plain content in a protected chat predates the protection or was written by a device
  // that ignored it; it must not show once the chat asks for a PIN.
  if (chat_is_protected) return placeholder_message(event);
  auto m = message_from_json_value(event.payload);
  if (!m) return std::nullopt;
  return std::move(*m);
}

// The raw "isProtected" of the last metadata event, read also when the payload as a whole
// does not read as metadata.
bool chat_is_protected(const std::vector<ChatEventWire>& sorted) {
  auto last = std::find_if(sorted.rbegin(), sorted.rend(), [](const ChatEventWire& e) {
    return chat_event_kind_of(e.type) == ChatEventKind::ChatMetadataChanged;
  });
  if (last == sorted.rend()) return false;
  const json::Value* flag = last->payload.find("isProtected");
  return flag && flag->is_bool() && flag->as_bool();
}

// The first `max` characters (Unicode scalar values) of a UTF-8 text.
std::string first_chars(std::string text, std::size_t max) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars++ == max) {
      text.resize(i);
      break;
    }
  }
  return text;
}

std::string checklist_preview(const Message& m) {
  auto checked = std::count_if(m.checklistItems.begin(), m.checklistItems.end(),
                               [](const ChecklistItem& item) { return item.checked; });
  std::string_view first = m.checklistItems.empty() ? "" : m.checklistItems.front().text;
  return fmt::format("{}/{} {}", checked, m.checklistItems.size(), first);
}

void append_spans(const RichTextBlock& block, std::string& out) {
  for (const RichTextSpan& span : block.spans) out += span.text;
}

}  // namespace

std::optional<ChatView> materialize_chat(std::vector<ChatEventWire> events,
                                         const std::optional<sync::ChatKey>& key) {
  // Logs are read back in clock order already; checking is cheaper than sorting again.
  if (!std::is_sorted(events.begin(), events.end(), hlc_before))
    std::stable_sort(events.begin(), events.end(), hlc_before);
  if (std::any_of(events.begin(), events.end(), [](const ChatEventWire& e) {
        return chat_event_kind_of(e.type) == ChatEventKind::ChatTombstoned;
      }))
    return std::nullopt;

  const bool is_protected = chat_is_protected(events);
  std::optional<crypto::Aes256Gcm> cipher;
  if (key) {
    if (auto c = crypto::Aes256Gcm::create(key->bytes())) cipher.emplace(std::move(*c));
  }

  std::optional<ChatMetadata> metadata;
  MessageTable table;
  TextSet deleted;
  const ChatEventWire* profile = nullptr;
  for (const ChatEventWire& event : events) {
    if (!event.profileId.empty()) profile = &event;
    auto kind = chat_event_kind_of(event.type);
    if (!kind) continue;
    switch (*kind) {
      case ChatEventKind::MessageCreated:
      case ChatEventKind::MessageEdited: {
        auto message = message_of_event(event, is_protected, cipher ? &*cipher : nullptr);
        if (!message || deleted.contains(message->id)) break;
        if (!message->authorDeviceId) {
          const Message* earlier = table.find(message->id);
          message->authorDeviceId =
              earlier && earlier->authorDeviceId ? *earlier->authorDeviceId : event.originDevice;
        }
        table.upsert(std::move(*message));
        break;
      }
      case ChatEventKind::MessageTombstoned:
        if (auto id = message_tombstone_message_id(event)) {
          table.remove(*id);
          deleted.emplace(*id);
        }
        break;
      case ChatEventKind::ChatMetadataChanged:
        if (auto m = chat_metadata_from_json_value(event.payload)) metadata = std::move(*m);
        break;
      case ChatEventKind::ChatTombstoned:  // ruled out above
        break;
    }
  }
  if (!metadata) return std::nullopt;

  ChatView view;
  view.metadata = std::move(*metadata);
  view.messages = std::move(table).take();
  std::stable_sort(view.messages.begin(), view.messages.end(),
                   [](const Message& a, const Message& b) { return a.createdAt < b.createdAt; });
  if (!view.messages.empty()) {
    view.lastMessageAt = view.messages.back().createdAt;
    view.lastMessagePreview = chat_preview_text(view.messages.back());
  }
  view.isUnlocked = key.has_value();
  if (profile) {
    view.profileId = profile->profileId;
    view.profileName = profile->profileName;
  }
  return view;
}

std::optional<ChatView> materialize_chat_locked(std::vector<ChatEventWire> events) {
  return materialize_chat(std::move(events), std::nullopt);
}

std::string chat_preview_text(const Message& m) {
  std::string text;
  switch (m.type) {
    case MessageType::Voice:
      text = m.transcript && !is_blank(*m.transcript) ? *m.transcript : "Voice message";
      break;
    case MessageType::Image:
      text = "Image";
      break;
    case MessageType::Checklist:
      text = checklist_preview(m);
      break;
    case MessageType::File:
      text = m.fileAttachments.empty() ? "File" : "\U0001F4CE " + m.fileAttachments.front().name;
      break;
    case MessageType::Text:
      for (const RichTextBlock& block : m.content) append_spans(block, text);
      break;
  }
  return first_chars(std::move(text), kPreviewChars);
}

std::string message_preview_text(const Message& m) {
  std::string text;
  switch (m.type) {
    case MessageType::Checklist:
      text = checklist_preview(m);
      break;
    case MessageType::File:
      text = m.fileAttachments.empty() ? "File" : m.fileAttachments.front().name;
      break;
    case MessageType::Text:
    case MessageType::Voice:
    case MessageType::Image:
      for (std::size_t i = 0; i < m.content.size(); ++i) {
        if (i > 0) text += ' ';
        append_spans(m.content[i], text);
      }
      if (is_blank(text)) text = m.transcript.value_or("");
      break;
  }
  return first_chars(std::move(text), kPreviewChars);
}

Message attach_reply_preview(Message reply, const Message& replied) {
  reply.replyToId = replied.id;
  reply.replyToPreview = message_preview_text(replied);
  reply.replyToType = replied.type;
  reply.replyToCreatedAt = replied.createdAt;
  return reply;
}

}  // namespace vyr_core::storage
