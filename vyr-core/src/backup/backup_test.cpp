/*
 * Exercises backup export and restore end to end on temporary data directories, with some direct
 * checks of the blob-name and DOS-time helpers. Most tests fill an installation through the event
 * store, or write an archive by hand, then run the check and the merge and compare what reached
 * the disk and the summary. The check comes before a merge wherever the archive is meant to be
 * good, because the merge trusts the clocks it finds. Some tests change state of the whole process
 * (the time zone, the file size limit, a signal handler) and put it back before asserting on the
 * results.
 */
#include "backup/backup_export.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backup/backup_restore.h"
#include "backup/zip_archive.h"
#include "backup_archives.h"
#include "chat_log_events.h"
#include "log.h"
#include "records/hlc.h"
#include "storage/eventlog.h"
#include "storage/tombstones.h"
#include "sync/blobs/blob.h"
#include "temp_dir.h"

namespace vyr_core::backup {
namespace {

namespace fs = std::filesystem;
using testing::make_event;
using testing::message_created;
using testing::message_tombstoned;
using testing::object_of;
using testing::read_text;
using testing::TempDir;
using testing::write_archive;
using testing::write_text;

// Export and check take this as the current time, so their results do not depend on the machine's
// clock. Merges differ: they run on the system clock that targets() hands them.
constexpr std::int64_t kNow = 1'700'000'000'000;  // 2023-11-14 22:13:20 UTC

using Entry = testing::ArchiveEntry;

// Walks the archive as a cursor: next() moves to an entry and read() then streams that entry's
// content in pieces. A failure is recorded with EXPECT, since ASSERT cannot be used in a function
// that returns a value, and the caller gets the entries gathered so far.
std::vector<Entry> read_entries(const fs::path& zip_path) {
  std::vector<Entry> out;
  auto zip = ZipReader::open(zip_path);
  EXPECT_TRUE(zip) << zip.error().render();
  if (!zip) return out;
  for (;;) {
    auto entry = zip->next();
    EXPECT_TRUE(entry) << entry.error().render();
    // Two different ends: a failed result, already reported above, and a successful result holding
    // no entry, which is the normal end of the archive.
    if (!entry || !*entry) break;
    Entry e{(*entry)->name, {}};
    auto read = zip->read([&](ByteView piece) -> Result<> {
      e.content.append(as_chars(piece));
      return {};
    });
    EXPECT_TRUE(read) << read.error().render();
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> names_of(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const Entry& e : entries) out.push_back(e.name);
  return out;
}

// The result includes the line end, so entries can be built by concatenation. Tests that need
// another ending, or none, remove the last character first.
std::string line_of(const ChatEventWire& event) {
  std::string out;
  chat_event_wire_write_json(event, out);
  out.push_back('\n');
  return out;
}

std::string run(const std::string& command) { return testing::command_output(command); }

// A data directory with two chats, a deleted message, a deleted chat and blobs.
struct Installation {
  // Declared before the paths because they are initialised from it. Members are destroyed in
  // reverse order, so it also outlives the open log.
  TempDir dir;
  fs::path events = dir / "events";
  fs::path blobs = dir / "blobs";
  std::shared_ptr<storage::EventLog> log;
  HlcClock clock{"dev-b", std::nullopt};

  // Starts with an empty blob folder and an event store opened on its own folder. EXPECT is used
  // because ASSERT would need to return a value from a constructor.
  Installation() {
    fs::create_directories(blobs);
    auto opened = storage::event_store_open(events);
    EXPECT_TRUE(opened);
    log = *opened;
  }
  BackupSources sources() const { return {events, blobs, log.get()}; }
  // The targets point into this object (the log and the clock), so the installation must stay
  // alive until the merge has returned.
  RestoreTargets targets() { return {log.get(), &clock, blobs, &system_clock()}; }
};

// Leaves c1 with e1 and the deletion of m2, c2 with e3, and no log for "gone". The stamps 1000 to
// 1005 are far before kNow, so they pass the clock check. ASSERT here leaves only this helper; the
// calling test carries on.
void populate(Installation& a, const std::string& blob_hash) {
  ASSERT_TRUE(storage::event_log_append(*a.log, message_created("e1", "m1", 1000, "c1")));
  ASSERT_TRUE(storage::event_log_append(*a.log, message_created("e2", "m2", 1001, "c1")));
  ASSERT_TRUE(storage::event_log_append(*a.log, message_created("e3", "m3", 1002, "c2")));
  ASSERT_TRUE(storage::event_log_append(*a.log, message_tombstoned("e4", "m2", 1003, "c1")));
  ASSERT_TRUE(storage::event_log_append(*a.log, message_created("e5", "m5", 1004, "gone")));
  // Recorded after e5, because the store refuses events for a chat that already has a tombstone.
  ASSERT_TRUE(storage::event_log_record_chat_tombstone(
      *a.log,
      make_event("ChatTombstoned", "e6", "gone", 1005, object_of("chatId", json::Value("gone")))));
  // The name comes from the caller and must be the hash of "picture"; with any other name a
  // restore would leave the blob out.
  write_text(a.blobs / (blob_hash + ".jpg"), "picture");
}

std::string hash_of(std::string_view content) { return *sync::sha256_hex(as_bytes(content)); }

TEST(BackupExport, LayoutOrderAndExclusions) {
  Installation a;
  const std::string hash = hash_of("picture");
  populate(a, hash);
  // Only the last name may be exported: ".ndjson" counts as a chat log although nothing precedes
  // the suffix. "x.tmp.ndjson" has the right suffix and is still left out as a temporary.
  for (const char* name : {"x.ndjson.tmp", "x.tmp.ndjson", "notes.txt", ".ndjson"})
    write_text(a.events / name, "");
  write_text(a.blobs / "a.tmp.jpg", "");
  write_text(a.blobs / (hash + ".jpg.evicted"), "");
  fs::create_directories(a.blobs / "sub");
  write_text(a.blobs / "sub" / "inner", "x");

  const fs::path dest = a.dir / "backup.zip";
  ASSERT_TRUE(write_backup_zip(dest, a.sources(), kNow));
  const auto entries = read_entries(dest);
  std::vector<std::string> events, blobs;
  for (const auto& name : names_of(entries)) {
    // The message tombstones entry has the chat logs' suffix too, so it has to be excluded by its
    // full name.
    if (name.starts_with("events/") && name.ends_with(".ndjson") &&
        name != "events/message-tombstones.ndjson")
      events.push_back(name);
  }
  // Sorted because the test does not fix the order of entries within a group, only the order of
  // the groups.
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events,
            (std::vector<std::string>{"events/.ndjson", "events/c1.ndjson", "events/c2.ndjson"}));
  // Three chat logs, two blob files and two graveyards make seven. The indexes used below depend
  // on this count, hence ASSERT.
  ASSERT_EQ(entries.size(), 7u);
  // Chat logs, then blobs (marker included, temporaries and sub-folders not), then the graveyards.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(entries[i].name.starts_with("events/"));
  std::vector<std::string> blob_names{entries[3].name, entries[4].name};
  std::sort(blob_names.begin(), blob_names.end());
  EXPECT_EQ(blob_names,
            (std::vector<std::string>{"blobs/" + hash + ".jpg", "blobs/" + hash + ".jpg.evicted"}));
  EXPECT_EQ(entries[5].name, "events/chat-tombstones.graveyard");
  EXPECT_EQ(entries[5].content, read_text(a.events / "chat-tombstones.graveyard"));
  EXPECT_EQ(entries[6].name, "events/message-tombstones.ndjson");
  // The whole content is parsed as a single line, which works because populate deletes exactly one
  // message.
  auto tombstone = chat_event_wire_parse_line(entries[6].content);
  ASSERT_TRUE(tombstone) << entries[6].content;
  EXPECT_EQ(tombstone->type, "MessageTombstoned");
  EXPECT_EQ(entries[6].content.back(), '\n');
  for (const Entry& e : entries) {
    if (e.name == "events/c1.ndjson") {
      EXPECT_EQ(e.content, read_text(a.events / "c1.ndjson"));
    }
  }
}

TEST(BackupExport, ArchiveIsReadByStandardToolsWithUtcTimesUnderAnyZone) {
  Installation a;
  populate(a, hash_of("picture"));
  const fs::path dest = a.dir / "backup.zip";
  const char* old_tz = std::getenv("TZ");
  // Copied at once, because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "America/New_York", 1);
  ::tzset();
  // The result is kept and asserted only after the zone is restored, so a failed export cannot
  // leave later tests in the New York zone. There the moment would read 17:13:20, so a local-time
  // stamp would show in the listing.
  auto written = write_backup_zip(dest, a.sources(), kNow);
  if (old_tz) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  ASSERT_TRUE(written) << written.error().render();

  EXPECT_NE(run(fmt::format("unzip -t '{}' 2>&1", dest.string())).find("No errors detected"),
            std::string::npos);
  // The UTC moment is 2023-11-14 22:13:20; every entry is deflated.
  const std::string listing = run(fmt::format("zipinfo -v '{}' 2>&1", dest.string()));
  std::size_t stamped = 0, deflated = 0;
  // Each round finds the next label and compares the text up to the end of that line; the
  // increment steps past the match so that it is not found again.
  for (std::size_t at = 0; (at = listing.find("(DOS date/time):", at)) != std::string::npos; ++at) {
    const std::size_t eol = listing.find('\n', at);
    EXPECT_NE(listing.substr(at, eol - at).find("2023 Nov 14 22:13:20"), std::string::npos)
        << listing.substr(at, eol - at);
    ++stamped;
  }
  for (std::size_t at = 0; (at = listing.find("compression method:", at)) != std::string::npos;
       ++at) {
    const std::size_t eol = listing.find('\n', at);
    EXPECT_NE(listing.substr(at, eol - at).find("deflated"), std::string::npos);
    ++deflated;
  }
  // Five entries: the logs of c1 and c2, one blob and the two graveyards. The deleted chat adds no
  // log. The counts also catch a listing in which the labels were never found and the loops
  // checked nothing.
  EXPECT_EQ(stamped, 5u);
  EXPECT_EQ(deflated, 5u);
  EXPECT_EQ(listing.find("Zip64"), std::string::npos);
}

TEST(BackupExport, EmptyInstallationGivesAValidEmptyArchive) {
  Installation a;
  const fs::path dest = a.dir / "backup.zip";
  ASSERT_TRUE(write_backup_zip(dest, a.sources(), kNow));
  EXPECT_TRUE(read_entries(dest).empty());
  // unzip does not report "No errors detected" for an archive without entries; it says that the
  // file is empty.
  EXPECT_NE(run(fmt::format("unzip -t '{}' 2>&1", dest.string())).find("empty"), std::string::npos);
}

TEST(BackupExport, FailureKeepsTheOldFileAndLeavesNoTemporary) {
  Installation a;
  populate(a, hash_of("picture"));
  const fs::path dest = a.dir / "out" / "backup.zip";
  auto missing = write_backup_zip(dest, a.sources(), kNow);
  ASSERT_FALSE(missing);
  // The message names the requested destination, so a caller never sees the name of a temporary
  // file.
  EXPECT_EQ(missing.error().render(),
            fmt::format("create {}: No such file or directory", dest.string()));

  fs::create_directories(dest.parent_path());
  write_text(dest, "previous backup");
  // A file that cannot become an entry: over what a ZIP entry without ZIP64 holds. It is
  // sparse, and refused before any byte of it is read.
  {
    const int fd = ::open((a.blobs / "huge.bin").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // 1 << 32 is 4294967296, one more than the largest size a 32-bit field holds. The cast to
    // off_t makes the shift happen in a wide type.
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 32), 0);
    ::close(fd);
  }
  auto refused = write_backup_zip(dest, a.sources(), kNow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().render(),
            "blobs/huge.bin: 4294967296 bytes is over the 4 GiB that a ZIP entry holds");
  EXPECT_EQ(read_text(dest), "previous backup");
  // The listing covers the destination's folder, so a temporary left beside the backup would show
  // up as a second name.
  EXPECT_EQ(testing::list_names(dest.parent_path()), std::vector<std::string>{"backup.zip"});
}

TEST(BackupRestore, RoundTripIntoAFreshInstallationAndAgainAddsNothing) {
  Installation a;
  const std::string hash = hash_of("picture");
  populate(a, hash);
  const fs::path archive = a.dir / "backup.zip";
  ASSERT_TRUE(write_backup_zip(archive, a.sources(), kNow));

  Installation b;
  ASSERT_TRUE(backup_check(archive, kNow));
  BackupMerge first = backup_merge(archive, b.targets());
  ASSERT_FALSE(first.error) << first.error->render();
  // e1, e3 and the message tombstone e4; e5 is refused once the chat's tombstone is in,
  // or removed with the log when the tombstone comes after it; e6 the chat tombstone.
  EXPECT_EQ(first.summary.chats, 2u);
  EXPECT_EQ(first.summary.blobs, 1u);
  EXPECT_EQ(read_text(b.blobs / (hash + ".jpg")), "picture");
  // The deleted chat must not come back as a log, whichever order its events and its tombstone
  // arrive in.
  EXPECT_FALSE(fs::exists(b.events / "gone.ndjson"));
  auto c1 = storage::event_log_read_chat(*b.log, "c1");
  ASSERT_TRUE(c1);
  // m2's creation is scrubbed by its tombstone, which the read gives from the graveyard.
  ASSERT_EQ(c1->size(), 2u);
  EXPECT_EQ((*c1)[0].eventId, "e1");
  EXPECT_EQ((*c1)[1].eventId, "e4");
  // The event count is taken from the summary itself, so this fixes the JSON layout and the other
  // two counts but not the number of events.
  EXPECT_EQ(backup_import_summary_to_json(first.summary),
            fmt::format("{{\"chats\":2,\"events\":{},\"blobs\":1}}", first.summary.events));

  BackupMerge second = backup_merge(archive, b.targets());
  ASSERT_FALSE(second.error);
  // Chats stays at 2 because it counts chat-log entry names in the archive, not chats that
  // changed. Events and blobs count only what was newly stored, so both are 0.
  EXPECT_EQ(second.summary, (BackupImportSummary{2, 0, 0}));
  for (const auto& name : testing::list_names(b.blobs))
    EXPECT_FALSE(name.starts_with(".incoming_")) << name;
}

TEST(BackupRestore, CheckRefusesBeforeAnythingChanges) {
  TempDir dir;
  const fs::path archive = dir / "a.zip";
  // Six minutes ahead of kNow, which is too far; an event stamped exactly kNow, as below, is
  // accepted.
  auto skewed = message_created("e1", "m1", kNow + 6 * 60 * 1000, "c1");
  auto fine = message_created("e2", "m2", kNow, "c1");
  struct Case {
    std::vector<Entry> entries;
    std::string error;
  };
  // In the first case the bad clock sits in the second entry, behind a good log, so the check has
  // to go through the whole archive. The last case is accepted: a further "/" and a ".txt" suffix
  // make two entries unrecognised, and in the real log the broken and blank lines are skipped and
  // the padding trimmed.
  const std::vector<Case> cases = {
      {{{"events/c1.ndjson", line_of(fine)}, {"events/chat-tombstones.graveyard", line_of(skewed)}},
       "backup contains an invalid or future-skewed event clock"},
      {{{"events/message-tombstones.ndjson", line_of(skewed)}},
       "backup contains an invalid or future-skewed event clock"},
      // Entries nobody reads keep their clocks to themselves.
      {{{"events/sub/c1.ndjson", line_of(skewed)},
        {"events/c1.txt", line_of(skewed)},
        {"events/c1.ndjson", "not json\n\n  " + line_of(fine)}},
       ""},
  };
  for (const Case& c : cases) {
    write_archive(archive, c.entries);
    auto checked = backup_check(archive, kNow);
    EXPECT_EQ(checked ? std::string() : checked.error().render(), c.error);
  }
  // Damage: a flipped byte inside the compressed data, and a file cut short.
  std::string big;
  // Two hundred events make the entry large enough for the middle of the archive to fall inside
  // its compressed data.
  for (int i = 0; i < 200; ++i)
    big += line_of(message_created(fmt::format("e{}", i), "m", kNow, "c1"));
  write_archive(archive, {{"events/c1.ndjson", big}});
  std::string bytes = read_text(archive);
  // A ZIP's end record is 22 bytes when there is no archive comment, so cutting 30 removes it
  // whole along with part of the directory before it.
  write_text(archive, bytes.substr(0, bytes.size() - 30));
  auto cut = backup_check(archive, kNow);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().render().starts_with("not a valid backup zip: ")) << cut.error().render();
  // Works on the uncut copy. XOR with a non-zero value always changes the byte, whatever it was.
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x55);
  write_text(archive, bytes);
  EXPECT_FALSE(backup_check(archive, kNow));
  // The merge has to report the damage by itself too. The temporary installation lives until the
  // end of the full expression, so the pointers in its targets stay valid during the call.
  EXPECT_TRUE(backup_merge(archive, Installation().targets()).error);

  write_text(archive, "PK but not a zip at all");
  auto not_zip = backup_check(archive, kNow);
  ASSERT_FALSE(not_zip);
  EXPECT_TRUE(not_zip.error().render().starts_with("not a valid backup zip: "))
      << not_zip.error().render();
  auto missing = backup_check(dir / "none.zip", kNow);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().render(),
            fmt::format("open {}: No such file or directory", (dir / "none.zip").string()));
}

TEST(BackupRestore, EntryNamesNeverReachOutsideTheStores) {
  Installation b;
  const fs::path archive = b.dir / "a.zip";
  const std::string content = "voice bytes";
  const std::string hash = hash_of(content);
  std::string upper = hash;
  // The cast to unsigned char is needed because toupper is undefined for negative values; digits
  // come through unchanged.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto escaping = message_created("e1", "m1", kNow, "../../outside");
  write_archive(archive, {
                             {"events/x.ndjson", line_of(escaping)},
                             {"blobs/" + upper + ".m4a", content},
                             {"blobs/" + hash_of("other") + ".bin", "not other"},
                             {"blobs/" + hash + ".m4a.evicted", ""},
                             {"blobs/../" + hash + ".m4a", content},
                             {"blobs/", ""},
                             {"../escape.ndjson", line_of(escaping)},
                         });
  ASSERT_TRUE(backup_check(archive, kNow));
  BackupMerge merged = backup_merge(archive, b.targets());
  ASSERT_FALSE(merged.error) << merged.error->render();
  // One of each: "x.ndjson" is the only chat log, since "../escape.ndjson" lies outside "events/",
  // and the upper-case name is the only blob taken. The others fail on a hash of different
  // content, an ".evicted" suffix, a "../" in the name, or being a folder entry.
  EXPECT_EQ(merged.summary, (BackupImportSummary{1, 1, 1}));
  // The file is stored under the lower-cased hash although the entry spelled it in upper case.
  EXPECT_EQ(testing::list_names(b.blobs), std::vector<std::string>{hash + ".m4a"});
  // Lists the folder that holds both stores, so a file written one level up would appear here.
  EXPECT_EQ(testing::list_names(b.dir.path()),
            (std::vector<std::string>{"a.zip", "blobs", "events"}));
  for (const auto& name : testing::list_names(b.events))
    EXPECT_EQ(name.find('/'), std::string::npos);
  // The chatId is still the key, unchanged: only the file name chosen for it differs, so reading
  // with the same text finds the event.
  auto stored = storage::event_log_read_chat(*b.log, "../../outside");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 1u);
}

TEST(BackupRestore, ArchiveMadeByZipOfADataDirectoryRestores) {
  Installation a;
  populate(a, hash_of("picture"));
  const fs::path archive = a.dir / "plain.zip";
  // Changing folder first makes the names relative, "events/..." and "blobs/...". The recursive
  // zip also adds entries for the folders themselves, which the restore must ignore.
  run(fmt::format("cd '{}' && zip -qr '{}' events blobs", a.dir.path().string(), archive.string()));
  Installation b;
  ASSERT_TRUE(backup_check(archive, kNow));
  BackupMerge merged = backup_merge(archive, b.targets());
  ASSERT_FALSE(merged.error) << merged.error->render();
  EXPECT_EQ(merged.summary.blobs, 1u);
  auto c2 = storage::event_log_read_chat(*b.log, "c2");
  ASSERT_TRUE(c2);
  EXPECT_EQ(c2->size(), 1u);
}

// A line that is not UTF-8 in a chat log, exported as it lies on disk: the check, the
// restore and the purge of a message in that log skip it with the readers' warning, as
// every reader does, and keep the events around it.
TEST(BackupRestore, ALineThatIsNotUtf8IsSkippedAsTheReadersSkipIt) {
  Installation a;
  ASSERT_TRUE(storage::event_log_append(*a.log, message_created("e1", "m1", 1000, "c1")));
  const fs::path log = a.events / "c1.ndjson";
  std::string text = read_text(log) + "\xff\xfe\n" +
                     line_of(message_created("e2", "m2", 1001, "c1")) +
                     line_of(message_created("e3", "m3", 1002, "c1"));
  write_text(log, text);
  const fs::path archive = a.dir / "a.zip";
  ASSERT_TRUE(write_backup_zip(archive, a.sources(), kNow));

  // Capturing starts after the export, so only the check and the merge can contribute to the two
  // warnings expected below.
  log::Capture cap;
  ASSERT_TRUE(backup_check(archive, kNow));
  Installation b;
  BackupMerge merged = backup_merge(archive, b.targets());
  ASSERT_FALSE(merged.error) << merged.error->render();
  EXPECT_EQ(merged.summary.events, 3u);
  const std::string warning =
      "skipping malformed event in events/c1.ndjson line 2: stream did not contain valid UTF-8";
  EXPECT_EQ(cap.texts("vyr_core::storage::eventlog", log::Level::warn),
            (std::vector<std::string>{warning, warning}));  // the check's and the merge's

  // Cleared so that the next comparison sees only the purge's warning, which names the log's full
  // path where the restore named the archive entry.
  cap.clear();
  auto purged = storage::event_log_scrub_message(*a.log, "c1", "m2");
  ASSERT_TRUE(purged) << purged.error().render();
  EXPECT_EQ(*purged, 1u);
  EXPECT_EQ(cap.texts("vyr_core::storage::eventlog", log::Level::warn),
            (std::vector<std::string>{"skipping malformed event in " + log.string() +
                                      " line 2: stream did not contain valid UTF-8"}));
  auto kept = storage::event_log_read_chat(*a.log, "c1");
  ASSERT_TRUE(kept);
  // Only m2's event was removed, so e1 and e3 remain on either side of the skipped line.
  ASSERT_EQ(kept->size(), 2u);
  EXPECT_EQ((*kept)[1].eventId, "e3");
}

// Event entries are read in pieces: lines longer than a piece, lines split across pieces,
// "\r\n" ends, padding, blank and broken lines and a last line without an end give what a
// whole read would.
TEST(BackupRestore, EventEntriesReadInPiecesAcceptWhatAWholeReadWould) {
  Installation b;
  const fs::path archive = b.dir / "a.zip";
  std::string text;
  std::size_t good = 0;
  for (int i = 0; i < 40; ++i) {
    // The stamps rise by a millisecond and stay below kNow, so the event added last is also the
    // newest.
    std::string line = line_of(
        message_created(fmt::format("e{}", i), fmt::format("m{}", i), kNow - 1000 + i, "c1"));
    // Drops the line end so that each case can add its own.
    line.pop_back();
    switch (i % 4) {
      case 0:
        text += line + "\n";
        ++good;
        break;
      case 1:  // padded past a whole piece
        // The 70,000 spaces alone exceed 65,536 bytes, so the JSON starts in a later piece than
        // its line does. The padding must be trimmed before parsing.
        text += std::string(70'000, ' ') + line + std::string(3'000, '\t') + "\r\n";
        ++good;
        break;
      case 2:
        // Adds an empty line and one of two spaces after the event; neither may count as an event.
        text += line + "\r\n\n  \n";
        ++good;
        break;
      case 3:  // cut short: does not parse
        text += line.substr(0, line.size() / 2) + "\n";
        break;
    }
  }
  text += line_of(message_created("last", "m-last", kNow, "c1"));
  // Removes the final line end, so the reader must still deliver what is left when the entry ends.
  text.pop_back();
  ++good;
  // Guards the test's own purpose: the ten padded lines alone give over 730,000 bytes, well above
  // the 327,680 required, so the entry spans several pieces.
  ASSERT_GT(text.size(), 5u * 65'536);
  write_archive(archive, {{"events/c1.ndjson", text}});
  ASSERT_TRUE(backup_check(archive, kNow));
  BackupMerge merged = backup_merge(archive, b.targets());
  ASSERT_FALSE(merged.error) << merged.error->render();
  // Of the 40 lines, the ten cut short are skipped; 30 and the last one make 31 events.
  EXPECT_EQ(merged.summary, (BackupImportSummary{1, good, 0}));
  auto stored = storage::event_log_read_chat(*b.log, "c1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), good);
  EXPECT_EQ(stored->back().eventId, "last");
}

// A blob write that fails part-way (a file size limit stands in for a full disk) leaves
// nothing under the blob's name and no temporary file, and is not counted; a blob that
// fits still lands, and a later restore without the limit takes the first one too.
TEST(BackupRestore, FailedBlobWriteLeavesNoFileUnderItsName) {
  Installation b;
  const fs::path archive = b.dir / "a.zip";
  const std::string big = testing::incompressible_bytes(256 * 1024);
  const std::string small = "small blob";
  // Written before the limit is set, because the archive itself is larger than 64 KiB.
  write_archive(archive, {{"blobs/" + hash_of(big) + ".jpg", big},
                          {"blobs/" + hash_of(small) + ".bin", small}});
  BackupMerge limited;
  {
    ::rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Writing past the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write fails with an error the merge can handle.
    auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
    ::rlimit small_files{64 * 1024, old.rlim_max};
    // Only the soft limit is lowered. The hard limit keeps its old value, so the process may raise
    // the soft one again without privileges.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small_files), 0);
    // Nothing is asserted until the limit and the handler are back. The 256 KiB blob cannot be
    // written under 64 KiB, while the small one can.
    limited = backup_merge(archive, b.targets());
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
  }
  // A failed blob write is not an error of the merge; it shows only as a blob missing from the
  // count.
  ASSERT_FALSE(limited.error) << limited.error->render();
  EXPECT_EQ(limited.summary.blobs, 1u);
  EXPECT_EQ(testing::list_names(b.blobs), std::vector<std::string>{hash_of(small) + ".bin"});

  BackupMerge again = backup_merge(archive, b.targets());
  ASSERT_FALSE(again.error);
  // The small blob is already there and is not counted again, so the 1 is the large blob that
  // failed before.
  EXPECT_EQ(again.summary.blobs, 1u);
  EXPECT_EQ(read_text(b.blobs / (hash_of(big) + ".jpg")), big);
  EXPECT_EQ(testing::list_names(b.blobs).size(), 2u);
}

TEST(BackupBlobName, VerifiedOnlyWhenItIsTheContentsHash) {
  const std::string content = "blob";
  const std::string hash = hash_of(content);
  std::string upper = hash;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(backup_blob_name_verified(upper, as_bytes(content)), hash);
  EXPECT_EQ(backup_blob_name_verified(hash, as_bytes(content)), hash);
  // In turn: 63 digits, 65 digits, 64 characters with one that is not hexadecimal, and a
  // well-formed hash of other content. Only the last passes the form check and is refused by
  // comparing hashes.
  for (const std::string& bad :
       {hash.substr(1), hash + "0", std::string(63, 'a') + "g", hash_of("x")})
    EXPECT_EQ(backup_blob_name_verified(bad, as_bytes(content)), std::nullopt) << bad;
}

TEST(DosTime, UtcFieldsOrTheEarliestDosDate) {
  // 1,700,000,000 seconds are 19,675 whole days and 80,000 seconds, and 80,000 seconds are 22
  // hours, 13 minutes and 20 seconds.
  EXPECT_EQ(dos_time_utc(kNow), (DosTime{2023, 11, 14, 22, 13, 20}));
  // DOS dates begin in 1980, so 1970 and anything earlier cannot be expressed and give the default
  // value instead of wrapping.
  EXPECT_EQ(dos_time_utc(0), DosTime{});
  EXPECT_EQ(dos_time_utc(-1), DosTime{});
}

}  // namespace
}  // namespace vyr_core::backup
