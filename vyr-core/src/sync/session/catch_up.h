#pragma once
// The catch-up reader: every stored event a peer may need, in stamp order, read from the
// chat logs a piece at a time so that a catch-up of the whole store never holds it in
// memory.
//
// The order is that of gathering the chat graveyard, then each chat's events as
// event_log_read_chat gives them (chats in listing order), and sorting the lot stably by
// stamp. Each log is read once at the start, under its lock, to note its size, which lines
// are past `since` and whether those come in stamp order; only the bytes seen then are
// read later, so appends meanwhile are left to the live path and a rewrite (which renames a
// new file over the log) does not disturb the file already open. A log in stamp order is
// then streamed through one line buffer; a log out of order keeps a small index of its
// lines (stamp, offset, length), sorted, and reads each line when its turn comes. Memory:
// one buffer and one head event per chat, plus the indexes of logs out of order. Each chat
// read keeps its log file open until the reader is done with it.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "errors.h"
#include "records/chat_event.h"
#include "records/hlc.h"

namespace vyr_core::storage {
class EventLog;
struct ArrivalEntry;
}  // namespace vyr_core::storage

namespace vyr_core::sync {

// Every stored event (chat graveyard and chat logs) stamped after `since` (all when none),
// in stamp order; equal stamps keep the order of today's gather (graveyard, then chats in
// listing order, then file order). Reads lazily, one buffer per chat. Blocking file I/O:
// use from the blocking pool. A chat that cannot be read is skipped with a warning naming it.
class CatchUpReader {
 public:
  static Result<CatchUpReader> open(std::shared_ptr<storage::EventLog> log,
                                    std::optional<HlcTimestamp> since);
  CatchUpReader(CatchUpReader&&) noexcept;
  CatchUpReader& operator=(CatchUpReader&&) noexcept;
  ~CatchUpReader();

  // Appends up to `max_events` further events to `out`; false once the end was reached
  // and nothing was appended.
  Result<bool> next_batch(std::vector<ChatEventWire>& out, std::size_t max_events);

 private:
  struct Impl;
  explicit CatchUpReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The events the entries name, looked up now in the chat logs and both graveyards, in the
// entries' order, each once: an entry whose event is gone (scrubbed, deleted with its chat,
// superseded, or never written) is left out, so no deleted content is revived. Blocking file
// I/O: use from the blocking pool. A chat that cannot be read is skipped with a warning.
std::vector<ChatEventWire> read_arrived_events(storage::EventLog& log,
                                               std::span<const storage::ArrivalEntry> entries);

}  // namespace vyr_core::sync
