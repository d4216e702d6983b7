/*
 * Drives the export, import and automatic backup commands by name on TestApp instances and checks
 * their text answers and the files they leave. The round trips fill one app with events and a
 * blob, write an archive, import it into a second app and compare the logs, blob folders or chat
 * views. External unzip listings judge the archive independently of the import code. The automatic
 * runs take their folder and retention from the shared preferences, so these are set before the
 * command is called. Time zone, file size limit and signal handling belong to the whole process,
 * so they are changed only around the calls that need it.
 */
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "backup_archives.h"
#include "chat_events.h"
#include "commands/command_test_support.h"
#include "harness.h"
#include "storage/eventlog.h"
#include "storage/tombstones.h"
#include "sync/blobs/blob.h"
#include "wall_clock.h"
#include "zone_override.h"

namespace vyr_desktop {
namespace {

namespace stdfs = std::filesystem;
using testing::TestApp;

// The result includes the surrounding quotes and escapes, so it can be spliced into a command's
// JSON arguments and compared directly with the path that run_automatic_backup answers.
std::string quoted(const stdfs::path& p) {
  std::string out;
  vyr_core::json::write_json_string(p.string(), out);
  return out;
}

// Every file under `root` with its bytes, for byte-identical comparisons.
std::map<std::string, std::string> tree(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    std::stringstream s;
    if (e.is_regular_file()) s << std::ifstream(e.path(), std::ios::binary).rdbuf();
    // Folders are entered too, with empty text, so an extra or missing empty folder also makes two
    // trees differ. Keys are relative to the root, which lets the trees of two apps compare equal.
    out[stdfs::relative(e.path(), root).string()] = s.str();
  }
  return out;
}

// Gives the app two events and one blob, the numbers that the import summary later reports. The
// message does not name the blob, so an export has to take it from the blob folder itself. The
// function returns void because the ASSERT macros require it.
void fill(TestApp& app) {
  auto now = vyr_core::now_unix_ms();
  auto& log = *app.state()->event_log;
  auto md = vyr_core::testing::test_metadata("Notes");
  ASSERT_TRUE(vyr_core::storage::event_log_append(
      log, vyr_core::testing::metadata_event("e1", now - 10, md)));
  auto m = vyr_core::testing::text_message("m1", now - 5, {"hello"});
  ASSERT_TRUE(vyr_core::storage::event_log_append(
      log, vyr_core::testing::message_event("MessageCreated", "e2", now - 5, m)));
  std::string content = "blob bytes";
  auto bytes =
      vyr_core::ByteView(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
  // The blob is stored under the hash of these same bytes, and the view points into content, which
  // must therefore outlive both calls.
  auto hash = *vyr_core::sync::sha256_hex(bytes);
  ASSERT_TRUE(vyr_core::sync::blob_store_put_bytes(app.state()->blob_store, hash, "image", bytes));
}

TEST(BackupCommands, ExportPassesUnzipAndRestoresIntoAFreshDirectoryOnce) {
  TestApp source;
  fill(source);
  auto zip = source.data_dir() / "out" / "backup.zip";
  stdfs::create_directories(zip.parent_path());
  ASSERT_EQ(source.call("export_backup", "{\"destPath\":" + quoted(zip) + "}").text, "null");
  // unzip -t reads every entry and checks its CRC; exit status 0 means that it found no error.
  EXPECT_EQ(std::system(("unzip -tq " + zip.string() + " >/dev/null").c_str()), 0);

  TestApp target;
  auto rx = target.state()->sync_events.subscribe();
  EXPECT_EQ(target.call("import_backup", "{\"srcPath\":" + quoted(zip) + "}").text,
            R"({"chats":1,"events":2,"blobs":1})");
  auto got = vyr_core::storage::event_log_read_chat(*target.state()->event_log, "chat-1");
  auto want = vyr_core::storage::event_log_read_chat(*source.state()->event_log, "chat-1");
  ASSERT_TRUE(got && want);
  EXPECT_EQ(*got, *want);
  EXPECT_EQ(tree(target.state()->blob_store), tree(source.state()->blob_store));
  // Importing the same archive again still counts the chat, but adds none of its events or blobs
  // because they are already there.
  EXPECT_EQ(target.call("import_backup", "{\"srcPath\":" + quoted(zip) + "}").text,
            R"({"chats":1,"events":0,"blobs":0})");
}

TEST(BackupCommands, RefusedImportsLeaveTheDataDirectoryAsItWas) {
  TestApp app;
  fill(app);
  auto junk = app.data_dir().parent_path() / "junk.zip";
  { std::ofstream(junk) << "this is not a zip archive at all"; }
  // Taken after fill, so it holds real events and a blob that a refused import could damage. The
  // junk file lies outside the data directory and is not part of the comparison.
  auto before = tree(app.data_dir());
  auto missing = app.call("import_backup", R"({"srcPath":"/nonexistent/b.zip"})");
  EXPECT_EQ(missing.text, "open /nonexistent/b.zip: No such file or directory");
  auto bad = app.call("import_backup", "{\"srcPath\":" + quoted(junk) + "}");
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.text.starts_with("not a valid backup zip: ")) << bad.text;
  // Both refusals come from the check that import_backup makes before it stops the sync stack,
  // clears sync progress or merges anything.
  EXPECT_EQ(tree(app.data_dir()), before);
  // An export does not create missing parent folders, unlike the automatic backup, which creates
  // its configured folder first.
  auto export_fail = app.call("export_backup", R"({"destPath":"/nonexistent/dir/b.zip"})");
  EXPECT_EQ(export_fail.text, "create /nonexistent/dir/b.zip: No such file or directory");
}

void set_auto_backup(TestApp& app, std::optional<std::string> folder,
                     std::optional<std::uint32_t> retention) {
  // The command reads both settings under a shared lock on this mutex, so they are changed
  // together under the exclusive one. No folder makes the command refuse; no retention means that
  // nothing is pruned.
  std::unique_lock lock(app.state()->prefs->mutex);
  app.state()->prefs->value.autoBackupFolder = std::move(folder);
  app.state()->prefs->value.autoBackupRetention = retention;
}

std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename());
  // Directory iteration has no defined order, so the names are sorted before tests compare them
  // with fixed lists.
  std::ranges::sort(out);
  return out;
}

TEST(AutomaticBackup, PrunesOldestButNeverTheOneItWrote) {
  TestApp app;
  fill(app);
  set_auto_backup(app, std::nullopt, 3);
  EXPECT_EQ(app.call("run_automatic_backup").text, "Choose an automatic backup folder");

  auto folder = app.data_dir().parent_path() / "backups" / "nested";
  // The command must create both missing folder levels. A retention of 0 is raised to 1, so the
  // backup just written survives its own pruning.
  set_auto_backup(app, folder.string(), 0);
  auto first = app.call("run_automatic_backup");
  ASSERT_TRUE(first.ok) << first.text;
  auto names = names_in(folder);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(first.text, quoted(folder / names[0]));
  // Only the length is compared because the stamp depends on the clock: 16 characters of prefix,
  // 19 of date and time and 4 of ".zip" make 39.
  EXPECT_EQ(names[0].size(), std::string("vyr-auto-backup-2024-03-07_09-05-02.zip").size());
  EXPECT_EQ(std::system(("unzip -tq " + (folder / names[0]).string() + " >/dev/null").c_str()), 0);

  // A clock set back: older runs' names sort after this run's.
  for (const char* n :
       {"vyr-auto-backup-1999-01-01_00-00-00.zip", "vyr-auto-backup-2999-01-01_00-00-00.zip",
        "vyr-auto-backup-2999-02-01_00-00-00.zip", "other.zip", "my-vyr-auto-backup-1.zip",
        "vyr-auto-backup-x.zip.old"}) {
    std::ofstream(folder / n) << "x";
  }
  // With the first real backup gone, the three planted files whose names have both the prefix and
  // the ".zip" ending are the only other candidates for pruning.
  stdfs::remove(folder / names[0]);
  // Keeping 2 leaves room for one besides the new backup, so 3 - 1 = 2 of the planted candidates
  // go: the 1999 file and the January 2999 file. The names that fail the prefix or ending test are
  // left alone.
  set_auto_backup(app, folder.string(), 2);
  auto second = app.call("run_automatic_backup");
  ASSERT_TRUE(second.ok) << second.text;
  auto after = names_in(folder);
  // Cuts the JSON quotes off both ends of the answer. This suffices while the path holds no
  // character that JSON escapes.
  const std::string written = stdfs::path(second.text.substr(1, second.text.size() - 2)).filename();
  EXPECT_EQ(after, (std::vector<std::string>{"my-vyr-auto-backup-1.zip", "other.zip", written,
                                             "vyr-auto-backup-2999-02-01_00-00-00.zip",
                                             "vyr-auto-backup-x.zip.old"}));

  set_auto_backup(app, folder.string(), std::nullopt);
  // This folder passes the name test and sorts before the other backups, so it is the first item
  // that pruning tries to delete.
  stdfs::create_directories(folder / "vyr-auto-backup-0000.zip");
  ASSERT_TRUE(app.call("run_automatic_backup").ok);  // keeps all: the folder is not touched
  set_auto_backup(app, folder.string(), 1);
  // The new archive is already written when pruning fails: unlink refuses the folder, and that
  // error becomes the answer of the whole command.
  EXPECT_EQ(app.call("run_automatic_backup").text, "Is a directory");
}

TEST(AutomaticBackup, NamesTheFileInLocalTime) {
  TestApp app;
  auto folder = app.data_dir().parent_path() / "tzbackups";
  set_auto_backup(app, folder.string(), std::nullopt);
  const char* old_tz = std::getenv("TZ");
  // The value is copied because setenv may invalidate the pointer from getenv. The pointer is
  // still tested for null later, to tell an unset TZ from an empty one.
  std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "UTC", 1);
  // The command calls tzset before it converts the time, so a TZ changed in this process takes
  // effect on the next run.
  auto utc = app.call("run_automatic_backup").text;
  ::setenv("TZ", "<P14>-14", 1);  // fourteen hours ahead of UTC
  auto ahead = app.call("run_automatic_backup").text;
  if (old_tz) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  // The answers end "_HH-MM-SS.zip\"": the hours differ by 14 modulo 24.
  auto hour = [](const std::string& t) { return std::stoi(t.substr(t.size() - 13, 2)); };
  // The modulo covers the change of day: hour 13 in UTC gives (13 + 14) % 24 = 3 in the zone
  // ahead.
  EXPECT_EQ((hour(utc) + 14) % 24, hour(ahead)) << utc << " " << ahead;
}

std::string run(const std::string& command) { return vyr_core::testing::command_output(command); }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

using vyr_core::testing::ZoneOverride;

// Adds a deleted message and a chat deleted on another device, so that both graveyards
// have something to back up.
void add_deletions(TestApp& app) {
  auto now = vyr_core::now_unix_ms();
  auto& log = *app.state()->event_log;
  // The target m1 is the message that fill writes, so fill has to run first.
  ASSERT_TRUE(vyr_core::storage::event_log_append(
      log, vyr_core::testing::tombstone_event("e3", now - 1, "m1")));
  auto gone = vyr_core::testing::make_event("ChatTombstoned", "e4", now - 1,
                                            vyr_core::json::Value::object());
  // The chat is named both on the event and in its payload, and differs from the one fill writes
  // to, so the deletion leaves that chat's log in place.
  gone.chatId = "gone";
  gone.payload.put("chatId", "gone");
  ASSERT_TRUE(vyr_core::storage::event_log_record_chat_tombstone(log, gone));
}

TEST(BackupCommands, ZipinfoShowsTheEntryOrderDeflateAndTheUtcStartUnderAnyZone) {
  TestApp app;
  fill(app);
  add_deletions(app);
  auto zip = app.data_dir().parent_path() / "ordered.zip";
  const std::int64_t before = vyr_core::now_unix_ms();
  {
    // The override covers only the export. Stamps written in local time would then be fourteen
    // hours off and fall outside the range checked below.
    ZoneOverride ahead("<P14>-14");  // fourteen hours ahead of UTC
    ASSERT_EQ(app.call("export_backup", "{\"destPath\":" + quoted(zip) + "}").text, "null");
  }
  const std::int64_t after = vyr_core::now_unix_ms();

  std::vector<std::string> logs, blobs;
  for (const auto& e : stdfs::directory_iterator(app.state()->paths.events)) {
    const std::string name = e.path().filename();
    if (name.ends_with(".ndjson")) logs.push_back("events/" + name);
  }
  for (const auto& e : stdfs::directory_iterator(app.state()->blob_store))
    blobs.push_back("blobs/" + e.path().filename().string());
  // Exactly one of each is required before element 0 is used in the expected list.
  ASSERT_EQ(logs.size(), 1u);
  ASSERT_EQ(blobs.size(), 1u);
  // unzip -Z1 prints bare entry names in archive order, so this fixes the sequence: chat log,
  // blob, chat graveyard, message tombstones.
  EXPECT_EQ(lines_of(run("unzip -Z1 '" + zip.string() + "'")),
            (std::vector<std::string>{logs[0], blobs[0], "events/chat-tombstones.graveyard",
                                      "events/message-tombstones.ndjson"}));

  // "-rw-r--r--  2.0 unx  152 bX defN 20231114.221320 events/chat-1.ndjson": the method,
  // then the time, the export's start in UTC to the two seconds DOS times resolve. The DOS
  // fields and the extended-timestamp field must agree: the listing shows the latter.
  std::size_t entries = 0;
  for (const auto& line : lines_of(run("TZ=UTC unzip -Z -T '" + zip.string() + "'"))) {
    std::istringstream fields(line);
    std::string perms, version, os, size, kind, method, stamp;
    fields >> perms >> version >> os >> size >> kind >> method >> stamp;
    // Skips the header and summary lines: an entry for a plain file starts with a ten-character
    // permission field whose first character is a dash.
    if (perms.size() != 10 || perms[0] != '-') continue;
    ++entries;
    EXPECT_EQ(method, "defN") << line;
    std::tm fields_utc{};
    ASSERT_NE(::strptime(stamp.c_str(), "%Y%m%d.%H%M%S", &fields_utc), nullptr) << line;
    const std::int64_t stamped = static_cast<std::int64_t>(::timegm(&fields_utc)) * 1000;
    // Rounding down to an even second can lose almost 2000 ms: a start at 21.950 s is stored as 20
    // s. It cannot move the stamp forward, so the upper bound needs no allowance.
    EXPECT_GE(stamped, before - 2000) << line;
    EXPECT_LE(stamped, after) << line;
  }
  // Matches the four names listed above and keeps the loop from passing without having checked an
  // entry.
  EXPECT_EQ(entries, 4u);
  std::size_t dos = 0;
  for (const auto& line : lines_of(run("TZ=UTC unzip -Z -v '" + zip.string() + "'"))) {
    const auto at = line.find("(DOS date/time):");
    const auto ut = line.find("(UT extra field modtime):");
    if (at == std::string::npos && ut == std::string::npos) continue;
    std::tm fields_utc{};
    // The value follows the first colon of the line, after padding; the colons inside the time
    // come later.
    const char* text = line.c_str() + line.find(':') + 1;
    while (*text == ' ') ++text;
    ASSERT_NE(::strptime(text, "%Y %b %d %H:%M:%S", &fields_utc), nullptr) << line;
    const std::int64_t stamped = static_cast<std::int64_t>(::timegm(&fields_utc)) * 1000;
    EXPECT_GE(stamped, before - 2000) << line;
    EXPECT_LE(stamped, after) << line;
    // Both kinds of stamp are checked against the same range, but only the DOS lines are counted,
    // one for each of the four entries.
    if (at != std::string::npos) ++dos;
  }
  EXPECT_EQ(dos, 4u);
  EXPECT_EQ(std::system(("unzip -tq '" + zip.string() + "' >/dev/null").c_str()), 0);
}

TEST(BackupCommands, ExportAndZipOfTheDataDirectoryBothRestoreTheSameChats) {
  TestApp source;
  auto chat = testing::make_chat(source, "Trip");
  // The picture and both archives lie beside the data directory, not in it, so zipping that
  // directory does not pick them up.
  auto picture = source.data_dir().parent_path() / "pic.png";
  vyr_core::testing::write_text(picture, "\x89PNG\r\n\x1a\n not really a picture");
  for (const char* text : {"first", "second"}) {
    ASSERT_EQ(source
                  .call("author_send_text",
                        testing::args_of(chat, std::string(R"("text":")") + text + "\""))
                  .text,
              "null");
  }
  ASSERT_EQ(
      source.call("author_send_image", testing::args_of(chat, R"("sourcePath":)" + quoted(picture)))
          .text,
      "null");
  auto exported = source.data_dir().parent_path() / "exported.zip";
  auto zipped = source.data_dir().parent_path() / "zipped.zip";
  ASSERT_EQ(source.call("export_backup", "{\"destPath\":" + quoted(exported) + "}").text, "null");
  // Every file of the data directory, with the folder entries zip writes.
  run("cd '" + source.data_dir().string() + "' && zip -qr '" + zipped.string() + "' .");
  ASSERT_TRUE(stdfs::exists(zipped));

  const auto want = testing::chat_view(source, chat);
  for (const auto& archive : {exported, zipped}) {
    // Each archive gets an empty target, otherwise the second import would find the events already
    // there and report 0.
    TestApp target;
    auto answer = target.call("import_backup", "{\"srcPath\":" + quoted(archive) + "}");
    // The zip of the whole directory also carries folder entries and the app's other files, yet it
    // must give the same counts as the export.
    EXPECT_EQ(answer.text, R"({"chats":1,"events":4,"blobs":1})") << archive;
    EXPECT_EQ(testing::chat_view(target, chat), want) << archive;
    EXPECT_EQ(tree(target.state()->blob_store), tree(source.state()->blob_store)) << archive;
    EXPECT_EQ(target.call("import_backup", "{\"srcPath\":" + quoted(archive) + "}").text,
              R"({"chats":1,"events":0,"blobs":0})");
  }
}

// A failure part-way through an export: the error is the answer, an existing file of that
// name keeps its bytes and nothing else is left in its folder.
TEST(BackupCommands, FailedExportLeavesThePreviousFileAndNoPartialOne) {
  TestApp app;
  fill(app);
  auto folder = app.data_dir().parent_path() / "exports";
  stdfs::create_directories(folder);
  auto dest = folder / "backup.zip";
  vyr_core::testing::write_text(dest, "previous backup");
  auto export_to_dest = [&] {
    return app.call("export_backup", "{\"destPath\":" + quoted(dest) + "}");
  };

  // The archive cannot be written past a small size (as on a full disk): a blob of bytes
  // that do not compress takes it over.
  const std::string noise = vyr_core::testing::incompressible_bytes(256 * 1024);
  auto bytes = vyr_core::as_bytes(noise);
  ASSERT_TRUE(vyr_core::sync::blob_store_put_bytes(
      app.state()->blob_store, *vyr_core::sync::sha256_hex(bytes), "file", bytes));
  {
    ::rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default SIGXFSZ ends the process. When it is ignored, the write past the limit fails with
    // "File too large", which the export can report.
    auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
    ::rlimit limited{64 * 1024, old.rlim_max};
    // Only the soft limit is lowered, to 64 KiB against 256 KiB of noise. The hard limit stays as
    // it was, so the old soft limit can be restored without privileges.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    auto full = export_to_dest();
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(full.ok);
    EXPECT_NE(full.text.find("File too large"), std::string::npos) << full.text;
  }
  EXPECT_EQ(vyr_core::testing::read_text(dest), "previous backup");
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"backup.zip"});

  // A chat graveyard that ends before the size it had when the backup opened it (cut short
  // while being read): the kernel's attribute files report 4096 bytes and hold fewer.
  const stdfs::path short_file = "/sys/kernel/mm/transparent_hugepage/enabled";
  // The skip returns from the test here, after the size limit checks have already run.
  if (!stdfs::exists(short_file)) GTEST_SKIP() << "no " << short_file;
  const auto graveyard = app.state()->paths.events / "chat-tombstones.graveyard";
  // The link puts the kernel file where the export looks for the chat graveyard, so the size it is
  // told and the bytes it can read disagree.
  stdfs::create_symlink(short_file, graveyard);
  auto cut = export_to_dest();
  EXPECT_EQ(cut.text, "events/chat-tombstones.graveyard: content shrank while being written");
  EXPECT_EQ(vyr_core::testing::read_text(dest), "previous backup");
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"backup.zip"});

  auto auto_folder = app.data_dir().parent_path() / "auto";
  set_auto_backup(app, auto_folder.string(), 1);
  // The link is still in place, so the automatic run fails with the same text. Its folder is
  // created before the archive is written and must stay empty.
  EXPECT_EQ(app.call("run_automatic_backup").text, cut.text);
  EXPECT_TRUE(names_in(auto_folder).empty());
}

// An archive whose damage lies in a blob entry passes the check (which reads only event
// entries) and stops the merge there: the events before it stay, no chat is announced.
TEST(BackupCommands, ImportStoppedByADamagedEntryKeepsWhatCameBeforeAndAnnouncesNothing) {
  TestApp source;
  fill(source);
  auto log_text = vyr_core::testing::read_text(
      vyr_core::storage::event_log_chat_path(*source.state()->event_log, "chat-1"));
  std::string noise;
  // The varied digits keep the entry long even when compressed, so the byte damaged below still
  // falls inside its data. The largest product, 3999 * 7919, fits in an int.
  for (int i = 0; i < 4000; ++i) noise += std::to_string(i * 7919 % 104729) + ",";
  auto archive = source.data_dir().parent_path() / "damaged.zip";
  vyr_core::testing::write_archive(
      archive,
      {{"events/chat-1.ndjson", log_text},
       {"blobs/" + *vyr_core::sync::sha256_hex(vyr_core::as_bytes(noise)) + ".bin", noise}});
  std::string bytes = vyr_core::testing::read_text(archive);
  const std::size_t blob_at = bytes.find("blobs/");
  ASSERT_NE(blob_at, std::string::npos);
  // The offset counts from the start of the entry's name, which is 6 + 64 + 4 = 74 characters
  // long, so 200 lands in the data behind it. XOR with a nonzero value is certain to change the
  // byte, and the length stays the same.
  bytes[blob_at + 200] = static_cast<char>(bytes[blob_at + 200] ^ 0x5a);
  vyr_core::testing::write_text(archive, bytes);

  TestApp target;
  // Subscribed before the import, so that an announcement made during it would be waiting in this
  // receiver.
  auto rx = target.state()->sync_events.subscribe();
  auto answer = target.call("import_backup", "{\"srcPath\":" + quoted(archive) + "}");
  EXPECT_FALSE(answer.ok) << answer.text;
  EXPECT_FALSE(testing::chat_view(target, "chat-1").is_null());
  // These are the two events from fill, merged before the damaged blob was reached.
  EXPECT_TRUE(testing::log_lines(target, "chat-1").size() == 2u);
  EXPECT_TRUE(vyr_core::testing::list_names(target.state()->blob_store).empty());

  // The first thing on the channel is what the test sends now.
  ASSERT_TRUE(target.state()->sync_events.send(vyr_core::storage::sync_event_server_stopped()));
  struct First {
    static boost::asio::awaitable<std::string> run(
        vyr_core::runtime::BroadcastReceiver<vyr_core::storage::SyncEvent>& rx) {
      // A failed receive becomes "error", which does not match the expected kind and so fails the
      // test.
      auto r = co_await rx.recv();
      co_return r ? r->find("kind")->as_string() : std::string("error");
    }
  };
  // Events arrive in the order they were sent, so an announcement from the import would have come
  // out here instead.
  EXPECT_EQ(*target.runtime().block_on(First::run(rx)), "server-stopped");
}

}  // namespace
}  // namespace vyr_desktop
