/*
 * Turns a chat's events into the view shown to the user. ChatFold::add applies one event at a time
 * to a shared State, and finish() sorts the messages, derives the last-message fields and hands
 * out the result, so events must arrive in clock order and finish() comes last. materialize_chat
 * sorts a whole list when needed, settles the protection beforehand and drives that same fold.
 * fold_message replays only the message steps for a single identifier; it shares message_of_event
 * and inherit_author with the fold so that both show the same message. The preview functions work
 * on finished messages and share one length limit.
 */
#include "storage/materialize.h"

#include <algorithm>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "crypto/aes_gcm.h"
#include "records/hlc.h"
#include "records/message_tombstone.h"
#include "storage/protection.h"
#include "text/utf8.h"

namespace vyr_core::storage {
namespace {

constexpr std::size_t kPreviewChars = 100;

// Lets the sets and maps keyed by std::string be searched with a string_view without building a
// string. The lookup needs both this tag and std::equal_to<>.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// Equal stamps compare false both ways, which is what lets the stable sort keep their input order.
bool hlc_before(const ChatEventWire& a, const ChatEventWire& b) {
  return hlc_timestamp_compare(a.hlc, b.hlc) < 0;
}

// The chat's messages in order of first insertion, found by identifier through an index.
// A removed message leaves a dead slot instead of shifting the later ones: a deleted
// identifier never comes back, so the slot is never reused, and dropping the dead slots
// at the end gives the order that shifting would have given.
class MessageTable {
 public:
  explicit MessageTable(std::size_t expected) {
    slots_.reserve(expected);
    index_.reserve(expected);
  }

  // The pointer goes into slots_, so it holds only until the next upsert, which may move the
  // storage.
  const Message* find(std::string_view id) const {
    auto it = index_.find(id);
    return it == index_.end() ? nullptr : &slots_[it->second];
  }

  // A known identifier is overwritten in its slot and so keeps its place. A removed one is no
  // longer in the index and would get a new slot at the end, so callers must filter deleted
  // identifiers first, as ChatFold::add does.
  void upsert(Message message) {
    auto it = index_.find(message.id);
    if (it != index_.end()) {
      slots_[it->second] = std::move(message);
      return;
    }
    // This comes before the push: slots_.size() is still the new slot's position, and message.id
    // has not been moved away yet.
    index_.emplace(message.id, slots_.size());
    slots_.push_back(std::move(message));
    live_.push_back(true);
  }

  void remove(std::string_view id) {
    auto it = index_.find(id);
    if (it == index_.end()) return;
    live_[it->second] = false;
    index_.erase(it);
  }

  // Closes the gaps by moving live messages down. With A, B, C and B removed, C at i = 2 moves to
  // slot 1 and the tail from slot 2 is erased. The index is stale afterwards, hence the call on an
  // rvalue only.
  std::vector<Message> take() && {
    // The index holds exactly the live slots, so a smaller index means there are dead ones.
    if (index_.size() < slots_.size()) {
      std::size_t kept = 0;
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (!live_[i]) continue;
        if (kept != i) slots_[kept] = std::move(slots_[i]);
        ++kept;
      }
      slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(kept), slots_.end());
    }
    return std::move(slots_);
  }

 private:
  std::vector<Message> slots_;
  std::vector<bool> live_;
  std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> index_;
};

// Takes nothing from the payload but its "messageId". Keeping that identifier lets later versions
// replace the placeholder and a deletion remove it; the fallback is built from the event's
// identifier, so two unnamed events do not overwrite each other.
Message placeholder_message(const ChatEventWire& event) {
  Message m;
  const json::Value* named = event.payload.find("messageId");
  m.id = named && named->is_string() ? named->as_string()
                                     : std::string(kPlaceholderIdPrefix) + event.eventId;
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
  // Tested before the protection, so encrypted content is opened or replaced by a placeholder even
  // in an unprotected chat. Plaintext that decrypts but does not read as a message falls through
  // to the placeholder too.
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
  auto m = json::from_payload<Message>(event.payload);
  if (!m) return std::nullopt;
  return std::move(*m);
}

// The version `message` of an event coming after `earlier` (none: the first): a message
// without authorDeviceId keeps the earlier version's, else takes the event's originDevice.
void inherit_author(Message& message, const Message* earlier, const ChatEventWire& event) {
  if (message.authorDeviceId) return;
  message.authorDeviceId =
      earlier && earlier->authorDeviceId ? *earlier->authorDeviceId : event.originDevice;
}

// The raw "isProtected" of the last metadata event, read also when the payload as a whole
// does not read as metadata.
bool chat_is_protected(const std::vector<ChatEventWire>& sorted) {
  auto last = std::find_if(sorted.rbegin(), sorted.rend(), [](const ChatEventWire& e) {
    return chat_event_kind_of(e.type) == ChatEventKind::ChatMetadataChanged;
  });
  if (last == sorted.rend()) return false;
  return last->payload.member_is_true("isProtected");
}

// The first `max` characters (Unicode scalar values) of a UTF-8 text.
std::string first_chars(std::string text, std::size_t max) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars++ == max) {
      text.resize(i);
      break;
    }
  }
  return text;
}

// Three items with one checked and "Milk" first give "1/3 Milk", whether or not "Milk" is the
// checked one. An empty list gives "0/0 " with the blank kept.
std::string checklist_preview(const Message& m) {
  auto checked = std::count_if(m.checklistItems.begin(), m.checklistItems.end(),
                               [](const ChecklistItem& item) { return item.checked; });
  std::string_view first;
  if (!m.checklistItems.empty()) first = m.checklistItems.front().text;
  return fmt::format("{}/{} {}", checked, m.checklistItems.size(), first);
}

void append_spans(const RichTextBlock& block, std::string& out) {
  for (const RichTextSpan& span : block.spans) out += span.text;
}

}  // namespace

struct ChatFold::State {
  State(std::optional<storage::ChatKey> key, std::optional<bool> protection, std::size_t expected)
      : fixed_protection(protection), table(expected) {
    if (key) {
      // Set for any key given, even if no cipher can be made from it; encrypted content then shows
      // as placeholders.
      unlocked = true;
      if (auto c = crypto::Aes256Gcm::create(key->bytes())) cipher.emplace(std::move(*c));
    }
  }

  bool is_protected() const { return fixed_protection.value_or(raw_protection); }

  std::optional<bool> fixed_protection;
  bool raw_protection = false;  // of the last metadata event so far
  // Indexed by the protection assumed at the time: whether plain content was folded as unprotected
  // [0] or as protected [1]. finish() uses it to detect a wrong guess.
  bool plain_folded_as[2] = {false, false};
  bool unlocked = false;
  bool gone = false;
  std::optional<crypto::Aes256Gcm> cipher;
  std::optional<HlcTimestamp> last;
  std::optional<ChatMetadata> metadata;
  MessageTable table;
  // Kept apart from the table because a deletion may come before any version of its message.
  TextSet deleted;
  std::string profileId;
  std::string profileName;
};

ChatFold::ChatFold(std::optional<storage::ChatKey> key, std::optional<bool> protection,
                   std::size_t expected_messages)
    : state_(std::make_unique<State>(std::move(key), protection, expected_messages)) {}
// The moves and the destructor are defined here because unique_ptr needs State complete to destroy
// it. A moved-from fold has no state, and add() or finish() on it would dereference null.
ChatFold::ChatFold(ChatFold&&) noexcept = default;
ChatFold& ChatFold::operator=(ChatFold&&) noexcept = default;
ChatFold::~ChatFold() = default;

bool ChatFold::add(const ChatEventWire& event) {
  State& s = *state_;
  // Equal stamps pass and are folded in arrival order. The check precedes the one for a deleted
  // chat, so disorder is still reported after a ChatTombstoned.
  if (s.last && hlc_timestamp_compare(event.hlc, *s.last) < 0) return false;
  if (s.last) {
    s.last->physicalMs = event.hlc.physicalMs;
    s.last->logical = event.hlc.logical;
    s.last->nodeId.assign(event.hlc.nodeId);  // keeps its buffer
  } else {
    s.last = event.hlc;
  }
  if (s.gone) return true;
  // Done before the kind is looked at, so events of an unknown kind count. The name is replaced
  // along with the identifier, even by an empty one.
  if (!event.profileId.empty()) {
    s.profileId.assign(event.profileId);
    s.profileName.assign(event.profileName);
  }
  auto kind = chat_event_kind_of(event.type);
  if (!kind) return true;
  switch (*kind) {
    case ChatEventKind::MessageCreated:
    case ChatEventKind::MessageEdited: {
      const bool is_protected = s.is_protected();
      // Noted before the content is read, since unreadable plain content depends on the guess as
      // well: it leaves nothing in an unprotected chat but a placeholder in a protected one.
      if (!is_encrypted_payload(event.payload)) s.plain_folded_as[is_protected] = true;
      auto message = message_of_event(event, is_protected, s.cipher ? &*s.cipher : nullptr);
      // The identifier is known only once the content has been read, so deleted messages are
      // filtered here and not earlier.
      if (!message || s.deleted.contains(message->id)) break;
      inherit_author(*message, s.table.find(message->id), event);
      s.table.upsert(std::move(*message));
      break;
    }
    case ChatEventKind::MessageTombstoned:
      if (auto id = message_tombstone_message_id(event)) {
        s.table.remove(*id);
        s.deleted.emplace(*id);
      }
      break;
    case ChatEventKind::ChatMetadataChanged: {
      // Updated even when the payload does not read as metadata; the metadata then stays that of
      // an earlier event.
      s.raw_protection = event.payload.member_is_true("isProtected");
      if (auto m = json::from_payload<ChatMetadata>(event.payload)) s.metadata = std::move(*m);
      break;
    }
    case ChatEventKind::ChatTombstoned:
      // The chat is gone whatever else comes: nothing more needs folding.
      s.gone = true;
      s.table = MessageTable(0);
      s.deleted.clear();
      break;
  }
  return true;
}

ChatFold::Outcome ChatFold::finish() && {
  State& s = *state_;
  Outcome out;
  if (s.gone) return out;
  // Suppose a plain message comes first and the metadata then turns protection on: the message set
  // entry [0], raw_protection is now true, so entry [0] is checked and refold_as becomes true. A
  // fold with `protection` given never asks again, so a second pass settles it.
  if (!s.fixed_protection && s.plain_folded_as[!s.raw_protection]) {
    out.refold_as = s.raw_protection;
    return out;
  }
  if (!s.metadata) return out;

  ChatView view;
  view.metadata = std::move(*s.metadata);
  view.messages = std::move(s.table).take();
  auto created_before = [](const Message& a, const Message& b) {
    return a.createdAt < b.createdAt;
  };
  // A stable sort keeps messages with equal createdAt in order of first insertion. The
  // last-message fields below rely on this order, so they follow createdAt, not the latest event.
  if (!std::is_sorted(view.messages.begin(), view.messages.end(), created_before))
    std::stable_sort(view.messages.begin(), view.messages.end(), created_before);
  if (!view.messages.empty()) {
    view.lastMessageAt = view.messages.back().createdAt;
    view.lastMessagePreview = chat_preview_text(view.messages.back());
  }
  view.isUnlocked = s.unlocked;
  view.profileId = std::move(s.profileId);
  view.profileName = std::move(s.profileName);
  out.view = std::move(view);
  return out;
}

std::optional<ChatView> materialize_chat(std::vector<ChatEventWire> events,
                                         const std::optional<storage::ChatKey>& key) {
  // Logs are read back in clock order already; checking is cheaper than sorting again.
  if (!std::is_sorted(events.begin(), events.end(), hlc_before))
    std::stable_sort(events.begin(), events.end(), hlc_before);
  if (std::any_of(events.begin(), events.end(), [](const ChatEventWire& e) {
        return chat_event_kind_of(e.type) == ChatEventKind::ChatTombstoned;
      }))
    return std::nullopt;

  // With the protection fixed from the start, finish() cannot ask for a refold, so taking only its
  // view is enough.
  ChatFold fold(key, chat_is_protected(events),
                static_cast<std::size_t>(
                    std::count_if(events.begin(), events.end(), [](const ChatEventWire& e) {
                      // Only a size hint: edits of messages without a creation event can add more,
                      // and the table grows.
                      return chat_event_kind_of(e.type) == ChatEventKind::MessageCreated;
                    })));
  // The result can be ignored: the events were just put in the order that add() checks.
  for (const ChatEventWire& event : events) fold.add(event);
  return std::move(fold).finish().view;
}

std::optional<Message> fold_message(std::span<const ChatEventWire> events,
                                    std::string_view message_id, bool is_protected,
                                    const std::optional<storage::ChatKey>& key) {
  std::optional<crypto::Aes256Gcm> cipher;
  if (key) {
    if (auto c = crypto::Aes256Gcm::create(key->bytes())) cipher.emplace(std::move(*c));
  }
  std::optional<Message> shown;
  for (const ChatEventWire& event : events) {
    auto kind = chat_event_kind_of(event.type);
    // An unknown kind is an empty optional, unequal to both values, so it is skipped as well.
    if (kind != ChatEventKind::MessageCreated && kind != ChatEventKind::MessageEdited) continue;
    auto message = message_of_event(event, is_protected, cipher ? &*cipher : nullptr);
    if (!message || message->id != message_id) continue;
    // `shown` plays the part of the table's slot: the version before this one, from which a
    // missing author is taken.
    inherit_author(*message, shown ? &*shown : nullptr, event);
    shown = std::move(*message);
  }
  return shown;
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
      // The paperclip and the blank count towards the limit, leaving 98 characters for the name.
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
      // Blocks "a" and "b" give "a b". Empty blocks leave only the joining blanks, which is why
      // the test below is for a blank text and not an empty one.
      for (std::size_t i = 0; i < m.content.size(); ++i) {
        if (i > 0) text += ' ';
        append_spans(m.content[i], text);
      }
      if (is_blank(text)) text = m.transcript.value_or("");
      break;
  }
  return first_chars(std::move(text), kPreviewChars);
}

// The preview is text copied at this moment, so it does not follow later edits of the replied
// message.
Message attach_reply_preview(Message reply, const Message& replied) {
  reply.replyToId = replied.id;
  reply.replyToPreview = message_preview_text(replied);
  reply.replyToType = replied.type;
  reply.replyToCreatedAt = replied.createdAt;
  return reply;
}

}  // namespace vyr_core::storage
