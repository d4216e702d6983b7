/*
 * Folds one chat into a view by streaming its log and merging in the chat's message graveyard
 * records by stamp, rather than collecting all events first. When a stream cannot be folded, or
 * two passes do not settle the outcome, it falls back to reading the whole chat and materializing
 * that. In front of this sits a single view kept for the process, reused while the log path, chat,
 * key and the states of both files stay the same.
 */
#include "storage/stored_chat.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "os/file_handle.h"
#include "records/message_tombstone.h"
#include "storage/chat_log_internal.h"
#include "storage/eventlog.h"
#include "storage/eventlog_internal.h"
#include "storage/line_reader.h"
#include "storage/tombstones.h"
#include "text/utf8.h"

namespace vyr_core::storage {
namespace {

namespace stdfs = std::filesystem;

// The chat's graveyard records as events, sorted stably by stamp.
struct Tombstones {
  std::vector<ChatEventWire> events;
  // The keys are views into the eventId strings of `events`, so that vector must not be resized or
  // reordered once the index is filled. Several records may share an eventId.
  std::unordered_multimap<std::string_view, std::size_t> index_of;  // by eventId
  std::vector<bool> in_log;  // the log holds the event: the gather leaves the record out
};

// One pass: none when the events cannot be folded as a stream.
Result<std::optional<ChatFold::Outcome>> fold_pass(EventLog& log, std::string_view chat_id,
                                                   const std::optional<storage::ChatKey>& key,
                                                   std::optional<bool> protection,
                                                   Tombstones& tombstones) {
  // The flags belong to one pass: a second pass reads the log afresh and has to find the
  // duplicates again.
  std::fill(tombstones.in_log.begin(), tombstones.in_log.end(), false);
  ChatFold fold(key, protection);
  std::size_t next_tombstone = 0;
  // Feeds the records stamped below `until` (all when none): equal stamps go log first.
  auto feed_tombstones = [&](const HlcTimestamp* until) {
    // next_tombstone carries over between calls, so each record is passed once. With records
    // stamped 10 and 20 and a log event at 20, the first is fed before the event and the second
    // waits for a later stamp or the end of the log.
    for (; next_tombstone < tombstones.events.size(); ++next_tombstone) {
      const ChatEventWire& t = tombstones.events[next_tombstone];
      if (until && hlc_timestamp_compare(t.hlc, *until) >= 0) break;
      if (!tombstones.in_log[next_tombstone] && !fold.add(t)) return false;
    }
    return true;
  };

  stdfs::path path = event_log_chat_path(log, chat_id);
  detail::ChatLock lock(log, chat_id);
  if (detail::metadata_readable(path)) {
    auto file = files::FileHandle::open_read(path);
    if (!file) {
      std::error_code ec;
      // A failed open counts as "no log" only when the path is known to be absent; if it exists,
      // or that cannot be determined, the open error is returned.
      if (stdfs::exists(path, ec) || ec) return std::unexpected(std::move(file.error()));
    } else {
      LineReader lines(std::move(*file));
      auto read = detail::for_each_log_event(lines, path, [&](ChatEventWire event) {
        if (!tombstones.events.empty()) {
          auto [from, to] = tombstones.index_of.equal_range(event.eventId);
          for (auto it = from; it != to; ++it) {
            // The record has gone into the fold ahead of its copy in the log, and the fold would
            // see the event twice. The pass is given up here and the caller reads the whole chat
            // instead.
            if (it->second < next_tombstone) return false;  // fed already
            tombstones.in_log[it->second] = true;
          }
        }
        // The flags are set before this call, so a record duplicating this very event is skipped
        // even when its own stamp is lower.
        return feed_tombstones(&event.hlc) && fold.add(event);
      });
      if (!read) return std::unexpected(std::move(read.error()));
      if (!*read) return std::nullopt;
    }
  }
  // Feeds what the log did not reach; for a chat without a log this is where all its records enter
  // the fold.
  if (!feed_tombstones(nullptr)) return std::nullopt;
  return std::move(fold).finish();
}

// The last view folded and what it was folded from.
struct KeptView {
  std::string log_path;
  std::string chat_id;
  std::optional<LogFileState> log_file;        // none: no log
  std::optional<LogFileState> graveyard_file;  // none: no message graveyard
  std::optional<storage::ChatKey> key;
  std::shared_ptr<const ChatView> view;  // null: no such chat

  // The view is left out of the comparison, being the result and not part of the source.
  bool same_source(const KeptView& o) const {
    return log_path == o.log_path && chat_id == o.chat_id && log_file == o.log_file &&
           graveyard_file == o.graveyard_file && key == o.key;
  }
};

// There is one slot, so reading another chat, or the same chat with another key, replaces what was
// kept. The mutex guards the slot, not the folding.
Guarded<std::optional<KeptView>>& kept_view() {
  static Guarded<std::optional<KeptView>> kept;
  return kept;
}

}  // namespace

Result<std::optional<ChatView>> materialize_stored_chat(
    EventLog& log, std::string_view chat_id, const std::optional<storage::ChatKey>& key) {
  auto records = message_graveyard_read(log.events_dir());
  if (!records) return std::unexpected(std::move(records.error()));
  std::erase_if(*records, [&](const MessageTombstoneRecord& r) { return r.chatId != chat_id; });
  Tombstones tombstones;
  tombstones.events = graveyard_records_to_events(std::move(*records));
  // fold_pass stops at the first record not below a log event's stamp, which needs this order. The
  // index must be built after the sort, since it stores positions.
  detail::sort_by_hlc(tombstones.events);
  tombstones.in_log.resize(tombstones.events.size());
  for (std::size_t i = 0; i < tombstones.events.size(); ++i)
    tombstones.index_of.emplace(tombstones.events[i].eventId, i);

  std::optional<bool> protection;
  // The first pass runs with protection unset. If its outcome names a refold_as value, the second
  // pass starts from that; if the second asks for yet another, the loop ends and the whole-chat
  // read below decides.
  for (int pass = 0; pass < 2; ++pass) {
    auto folded = fold_pass(log, chat_id, key, protection, tombstones);
    if (!folded) return std::unexpected(std::move(folded.error()));
    if (!*folded) break;
    if (!(*folded)->refold_as) return std::move((*folded)->view);
    protection = (*folded)->refold_as;
  }
  auto events = event_log_read_chat(log, chat_id);
  if (!events) return std::unexpected(std::move(events.error()));
  return materialize_chat(std::move(*events), key);
}

Result<std::shared_ptr<const ChatView>> read_stored_chat_view(
    EventLog& log, std::string_view chat_id, const std::optional<storage::ChatKey>& key) {
  const stdfs::path path = event_log_chat_path(log, chat_id);
  // Looked at before the fold: a file that changes while it runs then differs on the next
  // call, and the view is folded again, never the other way round.
  KeptView source{.log_path = path.native(),
                  .chat_id = std::string(chat_id),
                  .log_file = detail::file_state(path),
                  .graveyard_file = detail::file_state(log.events_dir() / kMessageGraveyardName),
                  .key = key};
  {
    std::lock_guard guard(kept_view().mutex);
    if (kept_view().value && kept_view().value->same_source(source)) return kept_view().value->view;
  }
  // Folded with the slot unlocked, so a long fold does not hold up a reader whose view is kept.
  // Two callers may therefore fold the same chat at once, and the later one to finish fills the
  // slot.
  auto folded = materialize_stored_chat(log, chat_id, key);
  if (!folded) return std::unexpected(std::move(folded.error()));
  // A chat that does not exist is kept as well, as a null view, so asking again with unchanged
  // files does not fold again.
  if (*folded) source.view = std::make_shared<const ChatView>(std::move(**folded));
  // Copied out first, because moving source into the slot empties its pointer.
  std::shared_ptr<const ChatView> view = source.view;
  std::lock_guard guard(kept_view().mutex);
  kept_view().value = std::move(source);
  return view;
}

}  // namespace vyr_core::storage
