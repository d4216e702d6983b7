#include "storage/chat_facts.h"

#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "records/chat_metadata.h"
#include "json/payload.h"
#include "storage/chat_facts_internal.h"
#include "storage/eventlog_internal.h"
#include "storage/tombstones.h"
#include "storage/eventlog.h"
#include "text/utf8.h"

namespace vyr_core::storage {
namespace {

namespace stdfs = std::filesystem;

// The facts and the files as they were when the facts were last brought up to date.
struct KeptChatFacts {
  ChatFacts facts;
  std::optional<LogFileState> log_file;        // none: no log
  std::optional<LogFileState> graveyard_file;  // none: no message graveyard
};

Guarded<std::unordered_map<std::string, KeptChatFacts>>& kept_facts() {
  static Guarded<std::unordered_map<std::string, KeptChatFacts>> table;
  return table;
}

// Whether `stamp` comes at or after `last`: an event stored later sorts after every event
// of its stamp already there.
bool at_or_after(const HlcTimestamp& stamp, const std::optional<HlcTimestamp>& last) {
  return !last || hlc_timestamp_compare(stamp, *last) >= 0;
}

}  // namespace

void chat_facts_add(ChatFacts& facts, const ChatEventWire& event) {
  if (!event.profileId.empty() && at_or_after(event.hlc, facts.profile_at)) {
    facts.profileId = event.profileId;
    facts.profileName = event.profileName;
    facts.profile_at = event.hlc;
  }
  const std::optional<ChatEventKind> kind = chat_event_kind_of(event.type);
  if (kind == ChatEventKind::ChatTombstoned) {
    facts.deleted = true;
  } else if (kind == ChatEventKind::ChatMetadataChanged) {
    // As the fold: a payload that does not read as metadata is passed over.
    auto metadata = json::from_payload<ChatMetadata>(event.payload);
    if (!metadata) return;
    facts.has_metadata = true;
    if (at_or_after(event.hlc, facts.metadata_at)) {
      facts.isProtected = metadata->isProtected;
      facts.metadata_at = event.hlc;
    }
  }
}

Result<ChatFacts> event_log_chat_facts(EventLog& log, std::string_view chat_id) {
  const stdfs::path path = event_log_chat_path(log, chat_id);
  detail::ChatLock lock(log, chat_id);
  // Looked at before the reads: a graveyard rewritten between the look and its read is
  // then seen as changed on the next call, never the other way round. The log cannot
  // change while the lock is held.
  const std::optional<LogFileState> log_file = detail::file_state(path);
  const std::optional<LogFileState> graveyard_file =
      detail::file_state(log.events_dir() / kMessageGraveyardName);
  {
    std::lock_guard guard(kept_facts().mutex);
    auto kept = kept_facts().value.find(path.native());
    if (kept != kept_facts().value.end() && kept->second.log_file == log_file &&
        kept->second.graveyard_file == graveyard_file)
      return kept->second.facts;
  }
  auto events = detail::read_chat_events(log, chat_id);
  if (!events) return std::unexpected(std::move(events.error()));
  ChatFacts facts;
  for (const ChatEventWire& event : *events) chat_facts_add(facts, event);
  std::lock_guard guard(kept_facts().mutex);
  kept_facts().value.insert_or_assign(
      path.native(),
      KeptChatFacts{.facts = facts, .log_file = log_file, .graveyard_file = graveyard_file});
  return facts;
}

namespace detail {

void chat_facts_note_append(const stdfs::path& path, std::span<const ChatEventWire* const> events,
                            std::string_view lines) {
  const std::optional<LogFileState> now = file_state(path);
  std::lock_guard guard(kept_facts().mutex);
  auto kept = kept_facts().value.find(path.native());
  if (kept == kept_facts().value.end()) return;
  const std::optional<LogFileState>& seen = kept->second.log_file;
  // A repaired torn tail, or a change from outside the store, also lies between: then only
  // a read tells what the log holds.
  const bool only_this_line = now && seen && now->device == seen->device &&
                              now->inode == seen->inode && now->size == seen->size + lines.size();
  // An event of another wire version is skipped by a read; a line that is not UTF-8 may
  // fail it, which the next call must then give.
  if (!only_this_line || !utf8_is_valid(lines)) {
    kept_facts().value.erase(kept);
    return;
  }
  for (const ChatEventWire* event : events)
    if (event->v == 1) chat_facts_add(kept->second.facts, *event);
  kept->second.log_file = now;
}

}  // namespace detail
}  // namespace vyr_core::storage
