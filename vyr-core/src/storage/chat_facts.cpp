#include "storage/chat_facts.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "json/payload.h"
#include "os/file_handle.h"
#include "records/chat_event_line.h"
#include "records/chat_metadata.h"
#include "records/message_tombstone.h"
#include "storage/chat_facts_internal.h"
#include "storage/eventlog_internal.h"
#include "storage/line_reader.h"
#include "storage/protection.h"
#include "storage/tombstones.h"
#include "text/utf8.h"

namespace vyr_core::storage {
namespace {

namespace stdfs = std::filesystem;

// One line of a log: its bytes [start, end), line end included, and its number from 1.
struct LineAt {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::size_t number = 0;
};

// The log's lines by the message they may show, so that one message is read without the rest.
// Only lines that a read takes for events of wire version 1 are indexed.
struct MessageIndex {
  // MessageCreated and MessageEdited lines with a plain payload, by the hash of each string
  // it names as "id" or "messageId" (the placeholder's name in a protected chat).
  std::unordered_multimap<std::size_t, LineAt> named;
  // Those with a sealed payload: which message each shows, only its key tells.
  std::vector<LineAt> sealed;
  // Messages named by a MessageTombstoned event of the log or the graveyard.
  std::unordered_set<std::string> deleted;
  std::size_t lines = 0;  // the log's lines, blank and unreadable ones included
};

// The facts and the files as they were when the facts were last brought up to date.
struct KeptChatFacts {
  ChatFacts facts;
  MessageIndex index;
  std::optional<LogFileState> log_file;        // none: no log
  std::optional<LogFileState> graveyard_file;  // none: no message graveyard
};

Guarded<std::unordered_map<std::string, KeptChatFacts>>& kept_facts() {
  static Guarded<std::unordered_map<std::string, KeptChatFacts>> table;
  return table;
}

std::size_t hash_id(std::string_view id) { return std::hash<std::string_view>{}(id); }

// The payload's string member `key`, read from its kept text when it has one, so that an
// append's events are not built into values for it.
std::optional<std::string> string_member(const json::Payload& payload, std::string_view key) {
  if (const std::string* text = payload.text()) {
    auto member = json::find_member_text(*text, key);
    if (!member) return std::nullopt;
    if (member->front() != '"') return std::nullopt;
    if (member->find('\\') == std::string_view::npos)
      return std::string(member->substr(1, member->size() - 2));
  }
  const json::Value* member = payload.find(key);
  if (!member || !member->is_string()) return std::nullopt;
  return member->as_string();
}

void index_event(MessageIndex& index, const ChatEventWire& event, const LineAt& at) {
  const std::optional<ChatEventKind> kind = chat_event_kind_of(event.type);
  if (kind == ChatEventKind::MessageTombstoned) {
    if (auto id = message_tombstone_message_id(event)) index.deleted.emplace(*id);
    return;
  }
  if (kind != ChatEventKind::MessageCreated && kind != ChatEventKind::MessageEdited) return;
  if (is_encrypted_payload(event.payload)) {
    index.sealed.push_back(at);
    return;
  }
  const std::optional<std::string> id = string_member(event.payload, "id");
  const std::optional<std::string> placeholder = string_member(event.payload, "messageId");
  if (id) index.named.emplace(hash_id(*id), at);
  if (placeholder && placeholder != id) index.named.emplace(hash_id(*placeholder), at);
}

// Indexes every line of the log at `path`; the caller holds the chat's lock. No log, no lines.
Result<> index_log(const stdfs::path& path, MessageIndex& index) {
  if (!detail::metadata_readable(path)) return {};
  auto file = files::FileHandle::open_read(path);
  if (!file)
    return std::unexpected(std::move(file.error()).context(fmt::format("open {}", path.string())));
  LineReader reader(std::move(*file));
  ChatEventWire event;
  for (;;) {
    const std::uint64_t start = reader.offset();
    auto line = reader.next_unchecked();
    if (!line)
      return std::unexpected(
          std::move(line.error()).context(fmt::format("read {}", path.string())));
    if (!*line) break;
    index.lines = reader.line_number();
    if (is_blank(**line) || !utf8_is_valid(**line)) continue;
    if (auto view = chat_event_line_scan(**line)) {
      if (view->v != 1) continue;
      chat_event_wire_assign(*view, event);
    } else if (auto parsed = chat_event_wire_parse_line(**line); parsed && parsed->v == 1) {
      event = std::move(*parsed);
    } else {
      continue;
    }
    index_event(index, event, LineAt{start, reader.offset(), reader.line_number()});
  }
  return {};
}

// Hands `look` the chat's kept facts, brought up to date first: read again when the log or
// the graveyard no longer is what they were learnt from. The caller holds the chat's lock;
// `look` runs under the table's mutex (another store on the same folder may share the entry).
Result<> look_at_facts(EventLog& log, std::string_view chat_id, const stdfs::path& path,
                       const std::function<void(const KeptChatFacts&)>& look) {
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
        kept->second.graveyard_file == graveyard_file) {
      look(kept->second);
      return {};
    }
  }
  auto events = detail::read_chat_events(log, chat_id);
  if (!events) return std::unexpected(std::move(events.error()));
  KeptChatFacts fresh{.log_file = log_file, .graveyard_file = graveyard_file};
  for (const ChatEventWire& event : *events) {
    chat_facts_add(fresh.facts, event);
    if (detail::is_kind(event, ChatEventKind::MessageTombstoned))
      index_event(fresh.index, event, LineAt{});
  }
  if (auto r = index_log(path, fresh.index); !r) return r;
  std::lock_guard guard(kept_facts().mutex);
  auto [kept, added] = kept_facts().value.insert_or_assign(path.native(), std::move(fresh));
  look(kept->second);
  return {};
}

// The lines' events, in file order, as a read of the whole log would take them.
Result<std::vector<ChatEventWire>> read_lines(const stdfs::path& path, std::vector<LineAt> lines) {
  std::vector<ChatEventWire> events;
  if (lines.empty()) return events;
  std::ranges::sort(lines, {}, &LineAt::start);
  auto file = files::FileHandle::open_read(path);
  if (!file)
    return std::unexpected(std::move(file.error()).context(fmt::format("open {}", path.string())));
  std::string text;
  for (const LineAt& at : lines) {
    text.resize(at.end - at.start);
    if (auto r = file->read_exact_at({reinterpret_cast<std::uint8_t*>(text.data()), text.size()},
                                     at.start);
        !r)
      return std::unexpected(std::move(r.error()).context(fmt::format("read {}", path.string())));
    std::string_view line = text;
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto event = detail::parse_log_event(line, path, at.number))
      events.push_back(std::move(*event));
  }
  return events;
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
    if (at_or_after(event.hlc, facts.protection_at)) {
      facts.protection = event.payload.member_is_true("isProtected");
      facts.protection_at = event.hlc;
    }
    // As the fold: a payload that does not read as metadata is passed over.
    auto metadata = json::from_payload<ChatMetadata>(event.payload);
    if (!metadata) return;
    facts.has_metadata = true;
    if (at_or_after(event.hlc, facts.metadata_at)) {
      facts.isProtected = metadata->isProtected;
      facts.metadata = std::move(*metadata);
      facts.metadata_at = event.hlc;
    }
  }
}

Result<ChatFacts> event_log_chat_facts(EventLog& log, std::string_view chat_id) {
  const stdfs::path path = event_log_chat_path(log, chat_id);
  detail::ChatLock lock(log, chat_id);
  ChatFacts facts;
  auto looked =
      look_at_facts(log, chat_id, path, [&](const KeptChatFacts& kept) { facts = kept.facts; });
  if (!looked) return std::unexpected(std::move(looked.error()));
  return facts;
}

Result<MessageEvents> event_log_message_events(EventLog& log, std::string_view chat_id,
                                               std::string_view message_id) {
  const stdfs::path path = event_log_chat_path(log, chat_id);
  detail::ChatLock lock(log, chat_id);
  MessageEvents out;
  std::vector<LineAt> lines;
  auto looked = look_at_facts(log, chat_id, path, [&](const KeptChatFacts& kept) {
    out.facts = kept.facts;
    out.deleted = kept.index.deleted.contains(std::string(message_id));
    if (out.deleted || !out.facts.exists()) return;
    lines = kept.index.sealed;
    auto [from, to] = kept.index.named.equal_range(hash_id(message_id));
    for (auto it = from; it != to; ++it) lines.push_back(it->second);
  });
  if (!looked) return std::unexpected(std::move(looked.error()));
  auto events = read_lines(path, std::move(lines));
  if (!events) return std::unexpected(std::move(events.error()));
  out.events = std::move(*events);
  detail::sort_by_hlc(out.events);
  return out;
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
  std::uint64_t start = seen->size;
  for (const ChatEventWire* event : events) {
    const std::uint64_t end = seen->size + lines.find('\n', start - seen->size) + 1;
    const LineAt at{start, end, ++kept->second.index.lines};
    start = end;
    if (event->v != 1) continue;
    chat_facts_add(kept->second.facts, *event);
    index_event(kept->second.index, *event, at);
  }
  kept->second.log_file = now;
}

}  // namespace detail
}  // namespace vyr_core::storage
