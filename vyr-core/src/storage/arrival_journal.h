#pragma once
// The store's order of arrival: every event it stores, received or authored here, gets the
// next store-wide sequence number, and per peer the sequence that peer has acknowledged.
// Stamps order events for folding, not for what a peer has been sent: an event written
// offline arrives with a stamp older than what a peer already holds, so what a peer still
// lacks is read here, by sequence.
//
// The journal, <data>/arrivals.journal (0600), is a header line then one line per entry:
//   {"arrivals":1,"identity":"<32 hex digits>","base":<N>}
//   ["<chatId>","<eventId>","<source>"]
// The i-th entry line (from 1) holds sequence N + i; the source is the peer the event came
// from, empty for an event authored here. The identity is random, made whenever the journal
// is created or reset: a position recorded against another identity counts as none, so a
// lost, damaged or reset journal gives every peer the whole store once. Lines are appended
// and synced with the logs of the append they record; a torn last line (a crash) is cut off
// at open; a line damaged mid-file resets the journal. An entry names an event and holds no
// content: the event is looked up in the logs and graveyards when it is sent, so a deleted
// or scrubbed one is never revived.
//
// The positions, <data>/arrival-positions.json (0600, temporary file and rename, flushed):
//   {"positions":{"<peer key>":{"identity":"<journal identity>","seq":<S>}}}
// A peer at S lacks nothing of entries up to S.
//
// Bounded: trimmed below every peer's position at open and whenever positions are saved past
// a step; past `cap` entries the oldest go, and a peer whose position fell below the first
// entry kept gets the whole store once.
//
// Thread-safe: appends from several chats' appends at once, readers from sessions.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "os/file_handle.h"

namespace vyr_core::storage {

inline constexpr std::string_view kArrivalJournalName = "arrivals.journal";
inline constexpr std::string_view kArrivalPositionsName = "arrival-positions.json";
inline constexpr std::uint64_t kArrivalJournalCap = 1'000'000;
// Entries that may lie below every position before a save of the positions trims them.
inline constexpr std::uint64_t kArrivalTrimStep = 65'536;

struct ArrivalRecord {
  std::string_view chat_id;
  std::string_view event_id;
  std::string_view source;  // empty: authored here
};

struct ArrivalEntry {
  std::uint64_t seq = 0;
  std::string chat_id;
  std::string event_id;
  std::string source;
};

// Where a peer stands in the journal: the journal's identity then, and the sequence
// acknowledged.
struct ArrivalPosition {
  std::string identity;
  std::uint64_t seq = 0;
  friend bool operator==(const ArrivalPosition&, const ArrivalPosition&) = default;
};

class ArrivalJournal {
 public:
  // Opens the journal and positions of the data folder `data_dir`, creating the journal
  // (with a fresh identity) when it is missing. A journal whose header or a line mid-file
  // cannot be read is reset, with a warning; unreadable positions count as none, with a
  // warning. Errors: the file system's, with the file named.
  static Result<std::unique_ptr<ArrivalJournal>> open(const std::filesystem::path& data_dir,
                                                      std::uint64_t cap = kArrivalJournalCap);
  ~ArrivalJournal();
  ArrivalJournal(const ArrivalJournal&) = delete;
  ArrivalJournal& operator=(const ArrivalJournal&) = delete;

  std::string identity() const;
  // The sequence of the last entry written (0 for none ever).
  std::uint64_t end() const;
  // Every entry up to this has had its event's append written (the line may not be synced
  // yet): a reader of the logs started after this was read sees their events.
  std::uint64_t settled_end() const;
  // The first sequence still held: entries below it were trimmed or cut.
  std::uint64_t first_kept() const;

  // Writes one entry per record, not synced, and returns the sequence of the first. The
  // entries count as unsettled until settle(first, records.size()). Errors: the write's.
  Result<std::uint64_t> append(std::span<const ArrivalRecord> records);
  // Syncs the lines written so far.
  Result<> sync();
  // The appends that the entries from `first` record are written (or failed: a vanished
  // event is skipped when sent).
  void settle(std::uint64_t first, std::size_t count);

  // The entries after `after` up to `upto` (inclusive), at most `max`, in order.
  Result<std::vector<ArrivalEntry>> read(std::uint64_t after, std::uint64_t upto,
                                         std::size_t max) const;

  // Forgets every entry and every position and takes a new identity (a restore, a full
  // resync): each peer's next session gets the whole store once. Sequences go on rising.
  Result<> reset();

  // The peer's position when it was recorded against this journal and nothing it lacks has
  // been cut since; none otherwise.
  std::optional<std::uint64_t> position(const std::string& key) const;
  // Raises the peer's position (in memory; save_positions writes it); with `replace`, sets
  // it whatever it was (a peer that began again from none).
  void advance(const std::string& key, std::uint64_t seq, bool replace = false);
  // Drops the positions whose keys match (in memory and, when any, on disk).
  Result<> drop_positions(const std::function<bool(std::string_view key)>& drop);
  // Writes the positions when they changed, then trims the journal when every position
  // passed more than kArrivalTrimStep entries. Errors: the write's; a failed trim is warned
  // of and leaves the journal as it was.
  Result<> save_positions();
  std::map<std::string, ArrivalPosition, std::less<>> positions() const;

 private:
  ArrivalJournal() = default;
  Result<> trim_below_locked(std::uint64_t keep_from);
  Result<> create_locked(std::uint64_t base);
  Result<> write_positions_locked();

  mutable std::mutex mutex_;
  std::filesystem::path path_;
  std::filesystem::path positions_path_;
  std::uint64_t cap_ = kArrivalJournalCap;
  // Appending; shared with a sync under way, which runs outside the lock so that other
  // appends need not wait for it.
  std::shared_ptr<files::FileHandle> file_;
  std::string identity_;
  std::uint64_t base_ = 0;
  std::uint64_t end_ = 0;
  std::uint64_t header_bytes_ = 0;
  // The offset of entry base_ + 1 + k * kIndexStep, for each k.
  std::vector<std::uint64_t> index_;
  std::uint64_t bytes_ = 0;                         // the file's size as written
  std::map<std::uint64_t, std::size_t> unsettled_;  // first sequence -> count
  std::map<std::string, ArrivalPosition, std::less<>> positions_;
  bool positions_dirty_ = false;
  std::string line_;  // the append's buffer
};

}  // namespace vyr_core::storage
