#include "storage/compaction.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "log.h"
#include "records/chat_metadata.h"
#include "records/message.h"
#include "storage/chat_log_internal.h"
#include "storage/eventlog.h"
#include "storage/eventlog_internal.h"
#include "storage/tombstones.h"
#include "storage/tombstones_internal.h"

namespace vyr_core::storage {
namespace {

constexpr std::string_view kCompactionTarget = "vyr_core::storage::compaction";

using detail::is_kind;

// The identifier under which the fold shows a MessageCreated or MessageEdited event, when
// it can be known without a key; none when the event must be kept on its own. Encrypted
// payloads carry their identifier inside the ciphertext. In a protected chat a plain
// payload shows as a placeholder named by its "messageId" (else by its own event). In any
// other chat the payload is the message, and one the fold cannot read leaves no trace.
std::optional<std::string> fold_message_key(const ChatEventWire& e, bool chat_is_protected) {
  if (e.payload.has_member("enc")) return std::nullopt;
  if (chat_is_protected) {
    const json::Value* id = e.payload.find("messageId");
    if (id != nullptr && id->is_string()) return id->as_string();
    return std::nullopt;
  }
  auto message = json::from_payload<Message>(e.payload);
  if (!message) return std::nullopt;
  return std::move(message->id);
}

bool names_author(const ChatEventWire& e) {
  const json::Value* author = e.payload.find("authorDeviceId");
  return author != nullptr && author->is_string() && !author->as_string().empty();
}

struct MessageVersions {
  const ChatEventWire* first_creation = nullptr;
  const ChatEventWire* latest = nullptr;
};

// The ChatTombstoned to archive: the greatest stamp, the later one in the list on a tie.
const ChatEventWire* latest_chat_tombstone(const std::vector<ChatEventWire>& events) {
  const ChatEventWire* found = nullptr;
  for (const ChatEventWire& e : events) {
    if (is_kind(e, ChatEventKind::ChatTombstoned) &&
        (found == nullptr || hlc_timestamp_compare(e.hlc, found->hlc) >= 0))
      found = &e;
  }
  return found;
}

// Message graveyard records per chat, read once for the whole pass and again only after a
// chat's compaction may have changed the graveyard.
class GraveyardCounts {
 public:
  explicit GraveyardCounts(const EventLog& log) : log_(log) {}
  // None when the graveyard cannot be read.
  std::optional<std::size_t> of(const std::string& chat) {
    if (!counts_) counts_ = detail::message_graveyard_counts(log_);
    if (!*counts_) return std::nullopt;
    auto it = (*counts_)->find(chat);
    return it == (*counts_)->end() ? 0 : it->second;
  }
  void forget() { counts_.reset(); }

 private:
  const EventLog& log_;
  std::optional<Result<std::unordered_map<std::string, std::size_t>>> counts_;
};

// Whether the open's summary shows, without reading the log, that the chat is below the
// threshold and not deleted, so that compacting it would leave it as it is.
bool left_as_it_is(EventLog& log, const std::string& chat, GraveyardCounts& graveyard) {
  auto summary = detail::unchanged_log_summary(log, event_log_chat_path(log, chat));
  if (!summary || summary->has_chat_tombstone) return false;
  const std::optional<std::size_t> tombstones = graveyard.of(chat);
  // At most this many events: graveyard records the log holds as events count once.
  return tombstones && summary->events + *tombstones < kCompactionThreshold;
}

void compact_chat(EventLog& log, const std::string& chat, GraveyardCounts& graveyard) {
  std::optional<detail::ChatLock> lock(std::in_place, log, chat);
  if (left_as_it_is(log, chat, graveyard)) return;
  // What follows may change the graveyard.
  graveyard.forget();
  auto events = detail::read_chat_events(log, chat);
  if (!events) return;
  if (const ChatEventWire* deleted = latest_chat_tombstone(*events)) {
    Result<bool> archived = false;
    if (chat_log_file_stem(deleted->chatId) == chat_log_file_stem(chat)) {
      archived = detail::record_chat_tombstone_locked(log, *deleted);
    } else {
      // The event names a chat of another file, whose lock it takes.
      ChatEventWire event = *deleted;
      lock.reset();
      archived = event_log_record_chat_tombstone(log, event);
    }
    if (!archived)
      log::logger(kCompactionTarget)
          .warn("graveyard archive failed for {}: {}", chat, archived.error());
    return;
  }
  if (events->size() < kCompactionThreshold) return;
  std::vector<ChatEventWire> compacted = compact_chat_events(*events);
  if (compacted.size() >= events->size()) return;
  if (auto r = detail::replace_chat_events(log, chat, compacted); !r) {
    log::logger(kCompactionTarget).warn("compaction rewrite failed for {}: {}", chat, r.error());
    return;
  }
  log::logger(kCompactionTarget)
      .info("compacted chat {}: {} → {} events", chat, events->size(), compacted.size());
}

}  // namespace

void compact_event_logs(EventLog& log) {
  auto chats = event_log_list_chat_ids(log);
  if (!chats) return;
  GraveyardCounts graveyard(log);
  for (const std::string& chat : *chats) compact_chat(log, chat, graveyard);
}

std::vector<ChatEventWire> compact_chat_events(std::span<const ChatEventWire> events) {
  std::vector<const ChatEventWire*> order;
  order.reserve(events.size());
  for (const ChatEventWire& e : events) order.push_back(&e);
  detail::sort_by_hlc(order);

  const ChatEventWire* last_metadata = nullptr;
  for (const ChatEventWire* e : order) {
    if (is_kind(*e, ChatEventKind::ChatTombstoned)) return {clone_chat_event_wire(*e)};
    if (is_kind(*e, ChatEventKind::ChatMetadataChanged)) last_metadata = e;
  }
  bool chat_is_protected = false;
  if (last_metadata != nullptr) {
    chat_is_protected = last_metadata->payload.member_is_true("isProtected");
  }

  const ChatEventWire* readable_metadata = nullptr;
  const ChatEventWire* last_profile = nullptr;
  std::map<std::string, MessageVersions, std::less<>> messages;
  std::map<std::string, const ChatEventWire*, std::less<>> tombstones;
  std::vector<const ChatEventWire*> singles;  // kept on their own, in HLC order
  for (const ChatEventWire* e : order) {
    if (!e->profileId.empty()) last_profile = e;
    if (is_kind(*e, ChatEventKind::ChatMetadataChanged)) {
      if (json::from_payload<ChatMetadata>(e->payload)) readable_metadata = e;
    } else if (is_kind(*e, ChatEventKind::MessageTombstoned)) {
      const json::Value* id = e->payload.find("messageId");
      if (id == nullptr || !id->is_string()) continue;
      tombstones[id->as_string()] = e;
      if (auto it = messages.find(id->as_string()); it != messages.end()) messages.erase(it);
    } else if (is_kind(*e, ChatEventKind::MessageCreated) ||
               is_kind(*e, ChatEventKind::MessageEdited)) {
      std::optional<std::string> key = fold_message_key(*e, chat_is_protected);
      if (!key) {
        singles.push_back(e);
        continue;
      }
      if (tombstones.contains(*key)) continue;
      MessageVersions& versions = messages[std::move(*key)];
      if (is_kind(*e, ChatEventKind::MessageCreated) && versions.first_creation == nullptr)
        versions.first_creation = e;
      versions.latest = e;
    } else {
      singles.push_back(e);
    }
  }

  std::vector<const ChatEventWire*> kept;
  std::unordered_set<const ChatEventWire*> seen;
  auto keep = [&](const ChatEventWire* e) {
    if (e != nullptr && seen.insert(e).second) kept.push_back(e);
  };
  keep(last_metadata);
  keep(readable_metadata);
  for (const auto& [key, versions] : messages) {
    if (!names_author(*versions.latest)) keep(versions.first_creation);
    keep(versions.latest);
  }
  for (const ChatEventWire* e : singles) keep(e);
  for (const auto& [id, e] : tombstones) keep(e);
  // The fold takes the chat's profile from its latest event that has one; the content of a
  // deleted message goes all the same.
  if (last_profile != nullptr) {
    auto id = is_kind(*last_profile, ChatEventKind::MessageTombstoned)
                  ? std::nullopt
                  : event_message_id(*last_profile);
    if (!id || !tombstones.contains(*id)) keep(last_profile);
  }
  detail::sort_by_hlc(kept);

  std::vector<ChatEventWire> out;
  out.reserve(kept.size());
  for (const ChatEventWire* e : kept) out.push_back(clone_chat_event_wire(*e));
  return out;
}

}  // namespace vyr_core::storage
