#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "chat_events.h"
#include "clocks.h"
#include "harness.h"
#include "storage/eventlog.h"
#include "sync/blob.h"

namespace vyr_desktop {
namespace {

namespace stdfs = std::filesystem;
using testing::TestApp;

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
    out[stdfs::relative(e.path(), root).string()] = s.str();
  }
  return out;
}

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
  auto bytes = vyr_core::ByteView(reinterpret_cast<const std::uint8_t*>(content.data()),
                                  content.size());
  auto hash = *vyr_core::sync::sha256_hex(bytes);
  ASSERT_TRUE(vyr_core::sync::blob_store_put_bytes(app.state()->blob_store, hash, "image", bytes));
}

TEST(BackupCommands, ExportPassesUnzipAndRestoresIntoAFreshDirectoryOnce) {
  TestApp source;
  fill(source);
  auto zip = source.data_dir() / "out" / "backup.zip";
  stdfs::create_directories(zip.parent_path());
  ASSERT_EQ(source.call("export_backup", "{\"destPath\":" + quoted(zip) + "}").text, "null");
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
  EXPECT_EQ(target.call("import_backup", "{\"srcPath\":" + quoted(zip) + "}").text,
            R"({"chats":1,"events":0,"blobs":0})");
}

TEST(BackupCommands, RefusedImportsLeaveTheDataDirectoryAsItWas) {
  TestApp app;
  fill(app);
  auto junk = app.data_dir().parent_path() / "junk.zip";
  { std::ofstream(junk) << "this is not a zip archive at all"; }
  auto before = tree(app.data_dir());
  auto missing = app.call("import_backup", R"({"srcPath":"/nonexistent/b.zip"})");
  EXPECT_EQ(missing.text, "open /nonexistent/b.zip: No such file or directory");
  auto bad = app.call("import_backup", "{\"srcPath\":" + quoted(junk) + "}");
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.text.starts_with("not a valid backup zip: ")) << bad.text;
  EXPECT_EQ(tree(app.data_dir()), before);
  auto export_fail = app.call("export_backup", R"({"destPath":"/nonexistent/dir/b.zip"})");
  EXPECT_EQ(export_fail.text, "create /nonexistent/dir/b.zip: No such file or directory");
}

void set_auto_backup(TestApp& app, std::optional<std::string> folder,
                     std::optional<std::uint32_t> retention) {
  std::unique_lock lock(app.state()->prefs->mutex);
  app.state()->prefs->value.autoBackupFolder = std::move(folder);
  app.state()->prefs->value.autoBackupRetention = retention;
}

std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::ranges::sort(out);
  return out;
}

TEST(AutomaticBackup, PrunesOldestButNeverTheOneItWrote) {
  TestApp app;
  fill(app);
  set_auto_backup(app, std::nullopt, 3);
  EXPECT_EQ(app.call("run_automatic_backup").text, "Choose an automatic backup folder");

  auto folder = app.data_dir().parent_path() / "backups" / "nested";
  set_auto_backup(app, folder.string(), 0);
  auto first = app.call("run_automatic_backup");
  ASSERT_TRUE(first.ok) << first.text;
  auto names = names_in(folder);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(first.text, quoted(folder / names[0]));
  EXPECT_EQ(names[0].size(), std::string("vyr-auto-backup-2024-03-07_09-05-02.zip").size());
  EXPECT_EQ(std::system(("unzip -tq " + (folder / names[0]).string() + " >/dev/null").c_str()), 0);

  // A clock set back: older runs' names sort after this run's.
  for (const char* n : {"vyr-auto-backup-1999-01-01_00-00-00.zip",
                        "vyr-auto-backup-2999-01-01_00-00-00.zip",
                        "vyr-auto-backup-2999-02-01_00-00-00.zip", "other.zip",
                        "my-vyr-auto-backup-1.zip", "vyr-auto-backup-x.zip.old"}) {
    std::ofstream(folder / n) << "x";
  }
  stdfs::remove(folder / names[0]);
  set_auto_backup(app, folder.string(), 2);
  auto second = app.call("run_automatic_backup");
  ASSERT_TRUE(second.ok) << second.text;
  auto after = names_in(folder);
  const std::string written = stdfs::path(second.text.substr(1, second.text.size() - 2)).filename();
  EXPECT_EQ(after, (std::vector<std::string>{"my-vyr-auto-backup-1.zip", "other.zip", written,
                                             "vyr-auto-backup-2999-02-01_00-00-00.zip",
                                             "vyr-auto-backup-x.zip.old"}));

  set_auto_backup(app, folder.string(), std::nullopt);
  stdfs::create_directories(folder / "vyr-auto-backup-0000.zip");
  ASSERT_TRUE(app.call("run_automatic_backup").ok);  // keeps all: the folder is not touched
  set_auto_backup(app, folder.string(), 1);
  EXPECT_EQ(app.call("run_automatic_backup").text, "Is a directory");
}

TEST(AutomaticBackup, NamesTheFileInLocalTime) {
  TestApp app;
  auto folder = app.data_dir().parent_path() / "tzbackups";
  set_auto_backup(app, folder.string(), std::nullopt);
  const char* old_tz = std::getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "UTC", 1);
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
  EXPECT_EQ((hour(utc) + 14) % 24, hour(ahead)) << utc << " " << ahead;
}

}  // namespace
}  // namespace vyr_desktop
