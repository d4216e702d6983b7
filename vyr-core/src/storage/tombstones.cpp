/*
 * Keeps deletions in two graveyard files and mirrors them in sets of the EventLog. Recording a
 * deletion reads the graveyard, adds the record, sorts by clock and replaces the file, all under
 * the mutex of the matching set; a deleted chat then loses its log and its message records too.
 * Purging takes deleted messages out of a chat's log, and scrubbing first moves logged deletions
 * to the graveyard and then purges. Locks nest in one order: chat lock, tombstoned_chats,
 * tombstoned_messages, known_event_ids. Code that takes them in another order can deadlock.
 */
#include "storage/tombstones.h"

#include <algorithm>
#include <map>
#include <ranges>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "os/file_handle.h"
#include "os/files.h"
#include "records/hlc.h"
#include "storage/chat_log_internal.h"
#include "storage/eventlog.h"
#include "storage/line_reader.h"
#include "storage/tombstones_internal.h"
#include "text/utf8.h"

namespace vyr_core::storage {
namespace {

namespace stdfs = std::filesystem;

enum class ReadMode {
  kPlain,       // a line that cannot be read ends the list
  kForRewrite,  // it fails the read: what was not read must not be lost by the rewrite
};

// Reads a graveyard: each line that parses with `parse` and passes `keep` becomes an item.
template <class T, class Parse, class Keep>
Result<std::vector<T>> read_graveyard(const stdfs::path& path, ReadMode mode, Parse parse,
                                      Keep keep) {
  std::vector<T> items;
  // No graveyard yet means no deletions: the first record of a store starts from this empty list,
  // and the write creates the file.
  if (!detail::metadata_readable(path)) return items;
  auto file = files::FileHandle::open_read(path);
  if (!file) return std::unexpected(std::move(file.error()));
  LineReader lines(std::move(*file));
  while (true) {
    auto line = lines.next();
    // A plain read stops here and still succeeds, with the items gathered so far.
    if (!line) {
      if (mode == ReadMode::kPlain) break;
      return std::unexpected(
          std::move(line.error()).context(fmt::format("read {}", path.string())));
    }
    if (!*line) break;
    auto item = parse(**line);
    // Unparseable and unwanted lines are passed over in both modes, so the next rewrite drops them
    // from the file. Only a line that cannot be read stops a rewrite.
    if (item && keep(*item)) items.push_back(std::move(*item));
  }
  return items;
}

bool is_chat_tombstone(const ChatEventWire& e) {
  return e.type == chat_event_kind_name(ChatEventKind::ChatTombstoned);
}

// Loading needs these fields: chatId and messageId form the pair in tombstoned_messages, and
// eventId goes into known_event_ids. An empty one would put a meaningless entry there.
bool is_complete_record(const MessageTombstoneRecord& r) {
  return !r.eventId.empty() && !r.originDevice.empty() && !r.chatId.empty() && !r.messageId.empty();
}

stdfs::path chat_graveyard_path(const EventLog& log) {
  return log.events_dir() / kChatGraveyardName;
}
stdfs::path message_graveyard_path(const stdfs::path& dir) { return dir / kMessageGraveyardName; }

Result<std::vector<ChatEventWire>> read_chat_graveyard(const EventLog& log, ReadMode mode) {
  return read_graveyard<ChatEventWire>(chat_graveyard_path(log), mode, chat_event_wire_parse_line,
                                       is_chat_tombstone);
}

Result<std::vector<MessageTombstoneRecord>> read_message_graveyard(const stdfs::path& dir,
                                                                   ReadMode mode) {
  return read_graveyard<MessageTombstoneRecord>(
      message_graveyard_path(dir), mode, message_tombstone_record_parse_line, is_complete_record);
}

template <class T>
void stable_sort_by_hlc(std::vector<T>& items) {
  // Stability decides ties: callers append the new record last, so it lands after older ones with
  // the same clock. Clocks 20, 10 and a new 20 become 10, 20 (old), 20 (new).
  std::stable_sort(items.begin(), items.end(),
                   [](const T& a, const T& b) { return hlc_timestamp_compare(a.hlc, b.hlc) < 0; });
}

// Rewrites a graveyard whole; `write_line` appends one item's line without its end.
template <class T, class WriteLine>
Result<> write_graveyard(const stdfs::path& path, std::span<const T> items, WriteLine write_line) {
  // The whole text is built before the disk is touched. An empty list gives an empty file, it does
  // not delete the graveyard.
  std::string text;
  for (const T& item : items) {
    write_line(item, text);
    text.push_back('\n');
  }
  // The temporary name is fixed per graveyard, so two rewrites of the same one must not overlap.
  // The recording and dropping functions below ensure it by holding the set's mutex.
  stdfs::path tmp = path;
  tmp += ".tmp";
  // Flushed: a deletion acknowledged to a peer is not sent again.
  return files::write_file_atomic(path, text,
                                  {.temp_path = tmp, .copy_fallback = true, .flush = true});
}

// Deletes a file when it is there; a missing file is no error.
Result<> remove_if_present(const stdfs::path& path) {
  // This overload of remove returns false with a clear error code when the file is missing, so
  // only real failures reach the check.
  std::error_code ec;
  stdfs::remove(path, ec);
  if (ec) return fail(ec);
  return {};
}

}  // namespace

Result<std::vector<ChatEventWire>> chat_graveyard_read(const EventLog& log) {
  return read_chat_graveyard(log, ReadMode::kPlain);
}

Result<std::vector<MessageTombstoneRecord>> message_graveyard_read(const stdfs::path& events_dir) {
  return read_message_graveyard(events_dir, ReadMode::kPlain);
}

Result<> message_graveyard_write(const stdfs::path& events_dir,
                                 std::span<const MessageTombstoneRecord> records) {
  return write_graveyard(message_graveyard_path(events_dir), records,
                         message_tombstone_record_write_json);
}

Result<> event_log_load_chat_tombstones(EventLog& log) {
  auto events = chat_graveyard_read(log);
  if (!events) return std::unexpected(std::move(events.error()));
  std::lock_guard lock(log.tombstoned_chats.mutex);
  // Adds to the set without clearing it; a chat listed on two lines still counts once.
  for (ChatEventWire& e : *events) log.tombstoned_chats.value.insert(std::move(e.chatId));
  return {};
}

Result<> event_log_load_message_tombstones(EventLog& log) {
  auto records = message_graveyard_read(log.events_dir());
  if (!records) return std::unexpected(std::move(records.error()));
  // Same order as in event_log_record_message_tombstone, the set first and the known ids second;
  // reversing one of them could deadlock the two.
  std::lock_guard messages(log.tombstoned_messages.mutex);
  std::lock_guard known(log.known_event_ids.mutex);
  for (MessageTombstoneRecord& r : *records) {
    log.tombstoned_messages.value.emplace(std::move(r.chatId), std::move(r.messageId));
    // The deletion event may no longer stand in a chat log, so its id has to come from here for
    // the store to recognise the event when it arrives again.
    log.known_event_ids.value.insert(std::move(r.eventId));
  }
  return {};
}

Result<bool> event_log_record_chat_tombstone(EventLog& log, const ChatEventWire& event) {
  // Tested before locking, so an event of another kind does not wait for the chat.
  if (!is_chat_tombstone(event)) return false;
  // The log is deleted below: no append or rewrite of it may run meanwhile.
  detail::ChatLock lock(log, event.chatId);
  return detail::record_chat_tombstone_locked(log, event);
}

// The caller must hold the lock of event.chatId, because the chat's log is deleted here. The
// tombstoned_chats mutex stays held to the end, and message_graveyard_drop_chat takes the
// tombstoned_messages mutex inside it.
Result<bool> detail::record_chat_tombstone_locked(EventLog& log, const ChatEventWire& event) {
  if (!is_chat_tombstone(event)) return false;
  std::lock_guard lock(log.tombstoned_chats.mutex);
  // The insertion is also the duplicate test: for a chat already in the set it changes nothing and
  // returns false before the disk is touched.
  if (!log.tombstoned_chats.value.insert(event.chatId).second) return false;

  auto graveyard = read_chat_graveyard(log, ReadMode::kForRewrite);
  if (!graveyard) return std::unexpected(std::move(graveyard.error()));
  graveyard->push_back(event);
  stable_sort_by_hlc(*graveyard);
  // The graveyard is written before the log is deleted. If this write fails, the chat's log is
  // still there; in the other order the content could be gone with no record of why.
  if (auto r = write_graveyard(chat_graveyard_path(log), std::span<const ChatEventWire>(*graveyard),
                               chat_event_wire_write_json);
      !r)
    return std::unexpected(std::move(r.error()));
  detail::forget_log_summary(log, event_log_chat_path(log, event.chatId));
  if (auto r = remove_if_present(event_log_chat_path(log, event.chatId)); !r)
    return std::unexpected(std::move(r.error()));
  if (auto r = message_graveyard_drop_chat(log, event.chatId); !r)
    return std::unexpected(std::move(r.error()));
  return true;
}

Result<bool> event_log_record_message_tombstone(EventLog& log, const ChatEventWire& event) {
  auto message_id = message_tombstone_message_id(event);
  if (!message_id) return false;
  // Duplicates are found by chat and message, not by event id. A second deletion event for the
  // same message returns false, and its id is not added to known_event_ids here.
  ChatMessagePair pair(event.chatId, *message_id);
  std::lock_guard lock(log.tombstoned_messages.mutex);
  if (log.tombstoned_messages.value.contains(pair)) return false;

  auto records = read_message_graveyard(log.events_dir(), ReadMode::kForRewrite);
  if (!records) return std::unexpected(std::move(records.error()));
  records->push_back(message_tombstone_record_from_event(event, *message_id));
  stable_sort_by_hlc(*records);
  if (auto r = message_graveyard_write(log.events_dir(), *records); !r)
    return std::unexpected(std::move(r.error()));

  // The set changes only after the file is written, unlike in a chat deletion. After a failure the
  // pair is still absent, so the same event can be recorded again.
  log.tombstoned_messages.value.insert(std::move(pair));
  std::lock_guard known(log.known_event_ids.mutex);
  log.known_event_ids.value.insert(event.eventId);
  return true;
}

Result<> message_graveyard_drop_chat(EventLog& log, std::string_view chat_id) {
  // The same lock as recording a tombstone: a record added meanwhile would be lost.
  std::lock_guard lock(log.tombstoned_messages.mutex);
  auto records = read_message_graveyard(log.events_dir(), ReadMode::kForRewrite);
  if (!records) return std::unexpected(std::move(records.error()));
  auto removed = std::ranges::remove_if(
      *records, [&](const MessageTombstoneRecord& r) { return r.chatId == chat_id; });
  // remove_if moves the records to keep to the front and returns the leftover tail. An empty tail
  // means that no record names the chat, and the file is not rewritten.
  if (removed.empty()) return {};
  records->erase(removed.begin(), removed.end());
  if (auto r = message_graveyard_write(log.events_dir(), *records); !r) return r;
  std::erase_if(log.tombstoned_messages.value,
                [&](const ChatMessagePair& p) { return p.first == chat_id; });
  return {};
}

std::vector<ChatEventWire> graveyard_records_to_events(
    std::vector<MessageTombstoneRecord>&& records) {
  std::vector<ChatEventWire> events;
  events.reserve(records.size());
  for (MessageTombstoneRecord& r : records)
    events.push_back(message_tombstone_event_from_record(std::move(r)));
  return events;
}

Result<std::vector<ChatEventWire>> message_graveyard_events(const EventLog& log) {
  auto records = message_graveyard_read(log.events_dir());
  if (!records) return std::unexpected(std::move(records.error()));
  return graveyard_records_to_events(std::move(*records));
}

Result<std::size_t> event_log_purge_messages(EventLog& log, std::string_view chat_id,
                                             const MessageIdSet& message_ids) {
  if (message_ids.empty()) return 0;
  // Held from the read to the rewrite: an event appended in between would be missing from the new
  // file.
  detail::ChatLock lock(log, chat_id);
  stdfs::path path = event_log_chat_path(log, chat_id);
  if (!detail::metadata_readable(path)) return 0;
  auto file = files::FileHandle::open_read(path);
  if (!file) return std::unexpected(std::move(file.error()));

  std::vector<ChatEventWire> events;
  LineReader lines(std::move(*file));
  while (true) {
    // The unchecked read hands over lines that are not UTF-8 instead of failing, so one bad line
    // cannot block a purge. A read error still returns before anything is written.
    auto line = lines.next_unchecked();
    if (!line)
      return std::unexpected(
          std::move(line.error()).context(fmt::format("read {}", path.string())));
    if (!*line) break;
    if (is_blank(**line)) continue;
    // Skipped as every reader skips it; the rewrite leaves it out like an unparseable one.
    if (!utf8_is_valid(**line)) {
      detail::warn_line_not_utf8(path, lines.line_number());
      continue;
    }
    if (auto event = chat_event_wire_parse_line(**line)) events.push_back(std::move(*event));
  }
  // These pointers refer into events, which must not grow or be reordered from here on.
  std::vector<const ChatEventWire*> kept;
  kept.reserve(events.size());
  for (const ChatEventWire& e : events) {
    auto id = event_message_id(e);
    // An event without a recognisable message id is kept, as nothing ties it to a deleted message.
    if (!id || !message_ids.contains(*id)) kept.push_back(&e);
  }
  // Compares parsed events, not lines: a log with garbage lines but no matching event stays as it
  // is. With four events and two kept, the log is rewritten and the result is 2; skipped lines are
  // not counted.
  if (kept.size() == events.size()) return 0;
  detail::forget_log_summary(log, path);
  if (auto r = detail::write_log(path, kept); !r) return std::unexpected(std::move(r.error()));
  return events.size() - kept.size();
}

Result<std::size_t> event_log_scrub_message(EventLog& log, std::string_view chat_id,
                                            std::string_view message_id) {
  return event_log_purge_messages(log, chat_id, MessageIdSet{std::string(message_id)});
}

Result<std::size_t> event_log_scrub_deleted_messages(EventLog& log) {
  auto chats = event_log_list_chat_ids(log);
  if (!chats) return std::unexpected(std::move(chats.error()));
  for (const std::string& chat : *chats) {
    auto events = event_log_read_chat_file(log, chat);
    if (!events) return std::unexpected(std::move(events.error()));
    for (const ChatEventWire& e : *events) {
      if (e.type != chat_event_kind_name(ChatEventKind::MessageTombstoned)) continue;
      // Recording has to come before the purge below, which removes these same events from the
      // logs. A false result means that the message is already recorded and is ignored.
      if (auto r = event_log_record_message_tombstone(log, e); !r)
        return std::unexpected(std::move(r.error()));
    }
  }
  auto records = message_graveyard_read(log.events_dir());
  if (!records) return std::unexpected(std::move(records.error()));
  std::map<std::string, MessageIdSet> by_chat;
  // Built from the whole graveyard, not just from the events moved above, so messages deleted
  // earlier are purged as well. Grouping by chat means at most one rewrite per log.
  for (MessageTombstoneRecord& r : *records) by_chat[r.chatId].insert(std::move(r.messageId));
  std::size_t removed = 0;
  for (const auto& [chat, ids] : by_chat) {
    auto n = event_log_purge_messages(log, chat, ids);
    if (!n) return n;
    removed += *n;
  }
  return removed;
}

Result<std::size_t> purge_tombstone_graveyards(EventLog& log) {
  std::unordered_set<std::string> chats;
  {
    // The scope ends before the chat locks are taken below. Recording a chat deletion takes the
    // chat lock first and this mutex second, so holding it across the loop could deadlock.
    std::lock_guard lock(log.tombstoned_chats.mutex);
    if (auto r = remove_if_present(chat_graveyard_path(log)); !r)
      return std::unexpected(std::move(r.error()));
    chats = std::exchange(log.tombstoned_chats.value, {});
  }
  auto listed = event_log_list_chat_ids(log);
  if (!listed) return std::unexpected(std::move(listed.error()));
  for (const std::string& chat : *listed) {
    detail::ChatLock lock(log, chat);
    auto events = detail::read_log_events(event_log_chat_path(log, chat), detail::kMaxParseThreads);
    if (!events) return std::unexpected(std::move(events.error()));
    // A log shared by several identifiers may hold several deletions: the chat's is the
    // earliest by clock (the first in the log among equals), as its sorted events show it.
    auto deletions = *events | std::views::filter(is_chat_tombstone);
    auto deleted = std::ranges::min_element(deletions, [](const auto& a, const auto& b) {
      return hlc_timestamp_compare(a.hlc, b.hlc) < 0;
    });
    if (deleted == deletions.end()) continue;
    // The set keeps a chat from being counted twice when both the graveyard and a log hold its
    // deletion.
    chats.insert(deleted->chatId);
    if (auto r = remove_if_present(event_log_chat_path(log, chat)); !r)
      return std::unexpected(std::move(r.error()));
  }
  std::size_t messages = 0;
  {
    std::lock_guard lock(log.tombstoned_messages.mutex);
    messages = log.tombstoned_messages.value.size();
    if (auto r = remove_if_present(message_graveyard_path(log.events_dir())); !r)
      return std::unexpected(std::move(r.error()));
    log.tombstoned_messages.value.clear();
  }
  return chats.size() + messages;
}

}  // namespace vyr_core::storage
