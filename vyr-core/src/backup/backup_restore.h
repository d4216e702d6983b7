#pragma once
// Reading a backup back: the checks that come before anything changes, and the merge of
// its events and blobs into this installation's stores. The layout is backup_export.h's.
//
// Entries are recognised by name; everything else is ignored:
//   chat log            "events/<rest>", <rest> ending in ".ndjson" with no "/" (other than
//                       the message tombstones entry);
//   message tombstones  "events/message-tombstones.ndjson";
//   chat tombstones     "events/chat-tombstones.graveyard";
//   blob                "blobs/<hash>[.m4a|.jpg|.bin]", the hash 64 hex digits of either
//                       case, kept only when it is the content's SHA-256.
// Names ending in "/" or a backslash are folder entries. The three event entries are
// UTF-8, one ChatEventWire per line ("\n" or "\r\n"); each line is trimmed, and a blank or
// unparsable line is skipped. Every event is stored under its own chatId, which the event
// store maps to a file inside its folder whatever the text holds.
//
// Both passes stream the archive entry by entry and event entries line by line, so an
// archive too large for memory restores all the same. Lines over 64 MiB (no event of the
// protocol comes near) are skipped unread, as unparsable; blob entries over the blob
// store's 1 GiB cap are skipped.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.h"
#include "errors.h"
#include "json/record.h"
#include "wall_clock.h"

namespace vyr_core {
class HlcClock;
}
namespace vyr_core::storage {
class EventLog;
}

namespace vyr_core::backup {

struct BackupImportSummary {
  std::uint64_t chats = 0;   // distinct chat-log entry names
  std::uint64_t events = 0;  // events the store took
  std::uint64_t blobs = 0;   // blob files written
  friend bool operator==(const BackupImportSummary&, const BackupImportSummary&) = default;
};
constexpr auto json_record(json::Tag<BackupImportSummary>) {
  using S = BackupImportSummary;
  return json::record<S>("BackupImportSummary", json::required("chats", &S::chats),
                         json::required("events", &S::events), json::required("blobs", &S::blobs));
}
// The compact JSON text {"chats":..,"events":..,"blobs":..}.
std::string backup_import_summary_to_json(const BackupImportSummary& summary);

// The lower-cased hash when `name` is 64 hex digits (either case) equal to the SHA-256 of
// `content`; none otherwise (a malformed name is refused without hashing).
std::optional<std::string> backup_blob_name_verified(std::string_view name, ByteView content);

// Opens `src` and checks every event entry: readable, UTF-8, and every event's clock
// acceptable at `now_ms`. Changes nothing. Errors: "open <src>: <os text>", "not a valid
// backup zip: <reader text>", the reader's text for an entry that cannot be fetched or
// read, "read <entry>: stream did not contain valid UTF-8", and "backup contains an
// invalid or future-skewed event clock".
Result<> backup_check(const std::filesystem::path& src, std::int64_t now_ms);

// Where a merge writes.
struct RestoreTargets {
  storage::EventLog* log = nullptr;
  HlcClock* clock = nullptr;
  std::filesystem::path blob_dir;
  const Clock* time = &system_clock();
};

// What a merge did. On `error` the merge stopped at that entry: what came before stays,
// and the superseded-event clean-up was not run.
struct BackupMerge {
  BackupImportSummary summary;
  std::vector<std::string> touched_chats;  // chats the store took events for
  std::optional<Error> error;
};

// Offers every event to the store (chat tombstones recorded as such, the rest appended),
// observing each stamp first; writes each verified blob that is missing (through a
// temporary ".incoming_<uuid>.part" renamed into place once whole and checked, so a blob
// name never holds a wrong or partial file); then drops superseded events in every touched
// chat. A refused event or failed blob write is left out of the counts and the merge goes
// on. The store's arrival journal is reset (its error, if any, is the merge's), so that
// every peer's next session gets the whole store once. Run `backup_check` first: the merge trusts
// the clocks.
BackupMerge backup_merge(const std::filesystem::path& src, const RestoreTargets& targets);

}  // namespace vyr_core::backup
