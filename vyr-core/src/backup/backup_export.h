#pragma once
// Writing a backup: one ZIP file holding what rebuilds the user's chats elsewhere.
//
// Entries, in this order, every one Deflate-compressed and stamped with the moment the
// backup started (UTC, DOS date and time), no folder entries:
//   "events/<name>"   each regular file directly in the events folder whose name ends in
//                     ".ndjson" and holds no ".tmp." (the chat logs), byte for byte;
//   "blobs/<name>"    each regular file directly in the blob folder whose name holds no
//                     ".tmp.", byte for byte;
//   "events/chat-tombstones.graveyard"   that file of the events folder, when it is one;
//   "events/message-tombstones.ndjson"   the message graveyard as MessageTombstoned
//                     events, one compact line each, when it holds any.
// Within a folder the files come in listing order; names that are not UTF-8 are left out.
//
// The archive is written to a temporary file beside the destination and renamed over it
// only once complete (not flushed to stable storage first): a failed backup leaves an
// existing destination as it was and no partial file behind. Each file is streamed into
// its entry in pieces, so a backup needs no more memory for a 1 GiB blob than for a note.
// Files are read without the event store's locks; a log appended meanwhile is captured
// as far as it was when its size was taken.

#include <cstdint>
#include <filesystem>
#include <string>

#include "backup/zip_archive.h"
#include "errors.h"

namespace vyr_core::storage {
class EventLog;
}

namespace vyr_core::backup {

// What a backup reads.
struct BackupSources {
  std::filesystem::path events_dir;
  std::filesystem::path blob_dir;
  const storage::EventLog* log = nullptr;  // the message graveyard
};

// Writes the backup to `dest`, its entries stamped `now_ms`. Errors: "create <dest>: <os
// text>" when no file can be created beside the destination; otherwise the first read,
// archive or graveyard error, as the cause without further context.
Result<> write_backup_zip(const std::filesystem::path& dest, const BackupSources& sources,
                          std::int64_t now_ms);

// Adds the regular files directly in `folder` as "<prefix>/<name>" entries: only ".ndjson"
// files when `event_logs_only`, never names holding ".tmp.". A folder that cannot be listed
// adds nothing.
Result<> backup_add_directory(ZipWriter& zip, const std::filesystem::path& folder,
                              std::string_view prefix, bool event_logs_only);

}  // namespace vyr_core::backup
