/*
 * Checks the blob commands from the outside, by calling them by name on a TestApp and comparing
 * the exact text of the answers. Blobs are put straight into the store, the arguments are built as
 * JSON text, and the effect is read from the folder or from the answer of another command. The
 * collection tests also set the files back in time, because a collection spares fresh ones. Each
 * test has a TestApp of its own, so none relies on what another has stored.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "harness.h"
#include "sync/blobs/blob.h"
#include "text/base64.h"

namespace vyr_desktop {
namespace {

namespace stdfs = std::filesystem;
using testing::TestApp;

// The extra text is raw JSON placed before the closing brace, so it must bring its own leading
// comma. Nothing is escaped.
std::string ref(std::string_view hash, std::string_view media, std::string_view extra = "") {
  return std::string(R"({"hash":")") + std::string(hash) + R"(","mediaType":")" +
         std::string(media) + "\"" + std::string(extra) + "}";
}

std::string put(TestApp& app, std::string_view media, std::string_view content) {
  auto bytes =
      vyr_core::ByteView(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
  auto hash = *vyr_core::sync::sha256_hex(bytes);
  EXPECT_TRUE(vyr_core::sync::blob_store_put_bytes(app.state()->blob_store, hash, media, bytes));
  return hash;
}

TEST(BlobCommands, RefuseABadReferenceBeforeAnything) {
  TestApp app;
  const std::string good(64, 'a');
  // The third case is wrong in both parts, with 65 characters and an unknown media type, and shows
  // that the hash error wins.
  const struct {
    std::string hash, media, answer;
  } cases[] = {
      {std::string(63, 'a'), "image", "invalid blob hash"},
      {std::string(64, 'A'), "image", "invalid blob hash"},
      {std::string(64, 'a') + "0", "nonsense", "invalid blob hash"},
      {good, "Image", "invalid blob media type"},
      {good, "", "invalid blob media type"},
  };
  // Each command is given dest too, though only save_blob reads it, so that one set of arguments
  // serves them all.
  for (const char* command : {"read_blob", "blob_exists", "blob_evicted", "evict_blob",
                              "download_blob_anyway", "cancel_blob_download", "save_blob"}) {
    for (const auto& c : cases) {
      auto r = app.call(command, ref(c.hash, c.media, R"(,"dest":"/tmp/never")"));
      EXPECT_FALSE(r.ok) << command;
      EXPECT_EQ(r.text, c.answer) << command << " " << c.hash << " " << c.media;
    }
  }
  // A refused evict_blob must leave no marker. The store gives image blobs the ending .jpg, and
  // the marker adds .evicted to it.
  EXPECT_FALSE(stdfs::exists(app.state()->blob_store / (good + ".jpg.evicted")));
}

TEST(BlobCommands, ReadPresenceEvictionAndSaving) {
  TestApp app;
  auto hash = put(app, "voice", "hello blob");
  const auto& dir = app.state()->blob_store;
  EXPECT_EQ(app.call("read_blob", ref(hash, "voice")).text,
            "\"" +
                vyr_core::base64_encode(
                    vyr_core::ByteView(reinterpret_cast<const std::uint8_t*>("hello blob"), 10)) +
                "\"");
  EXPECT_EQ(app.call("read_blob", ref(hash, "image")).text, "null");  // the type picks the file
  EXPECT_EQ(app.call("blob_exists", ref(hash, "voice")).text, "true");
  EXPECT_EQ(app.call("blob_exists", ref(hash, "file")).text, "false");

  const std::string absent(64, 'b');
  stdfs::create_directories(dir / (absent + ".bin"));  // a folder is no blob
  EXPECT_EQ(app.call("blob_exists", ref(absent, "file")).text, "false");
  EXPECT_EQ(app.call("read_blob", ref(absent, "file")).text, "null");

  auto dest = app.data_dir() / "copy.m4a";
  { std::ofstream(dest) << "old content that is longer"; }
  EXPECT_EQ(app.call("save_blob", ref(hash, "voice", ",\"dest\":\"" + dest.string() + "\"")).text,
            "null");
  // The file held 26 bytes before, so a size of 10 shows that the old content was cut off and not
  // merely overwritten at its start.
  EXPECT_EQ(stdfs::file_size(dest), 10u);
  // A new copy is the user's file, made as any program makes one; the blob stays private.
  const auto fresh = app.data_dir() / "fresh.m4a";
  // The umask belongs to the whole process, so it is set to a known value and put back afterwards.
  // 0666 less 022 gives the 0644 expected below.
  const mode_t old_mask = ::umask(022);
  EXPECT_EQ(app.call("save_blob", ref(hash, "voice", ",\"dest\":\"" + fresh.string() + "\"")).text,
            "null");
  ::umask(old_mask);
  EXPECT_EQ(stdfs::status(fresh).permissions(), stdfs::perms(0644));
  EXPECT_EQ(app.call("save_blob", ref(hash, "file", ",\"dest\":\"" + dest.string() + "\"")).text,
            "file not on this device yet");
  auto bad = app.call("save_blob", ref(hash, "voice", R"(,"dest":"/nonexistent-dir/x")"));
  EXPECT_EQ(bad.text, "No such file or directory");

  // The 10 bytes freed are the length of "hello blob".
  EXPECT_EQ(app.call("evict_blob", ref(hash, "voice")).text, "10");
  EXPECT_EQ(app.call("blob_exists", ref(hash, "voice")).text, "false");
  EXPECT_EQ(app.call("blob_evicted", ref(hash, "voice")).text, "true");
  // Nothing was ever held under this hash as an image, so 0 bytes are freed, yet the marker is
  // written.
  EXPECT_EQ(app.call("evict_blob", ref(absent, "image")).text, "0");
  EXPECT_EQ(app.call("blob_evicted", ref(absent, "image")).text, "true");
}

TEST(BlobCommands, DownloadRequestsGoToTheLiveSessions) {
  TestApp app;
  const std::string hash(64, 'c');
  auto& state = *app.state();
  // Evicting a blob the store does not hold gives the marker alone, which is the state this test
  // starts from.
  vyr_core::sync::blob_store_evict(state.blob_store, hash, "file");
  EXPECT_EQ(app.call("download_blob_anyway", ref(hash, "file")).text,
            "no connected device is available to provide this file");
  EXPECT_FALSE(app.call("blob_evicted", ref(hash, "file")).text == "true");  // marker gone
  EXPECT_EQ(app.call("cancel_blob_download", ref(hash, "file")).text, "null");

  // From here on the test stands in for a session. It must subscribe before the commands run, or
  // the download would again find nobody to ask.
  auto session = state.blob_requests.subscribe();
  EXPECT_EQ(app.call("download_blob_anyway", ref(hash, "file")).text, "null");
  EXPECT_EQ(app.call("cancel_blob_download", ref(hash, "voice")).text, "null");
  auto present = put(app, "image", "here");
  EXPECT_EQ(app.call("download_blob_anyway", ref(present, "image")).text, "null");  // sends nothing

  // Turns two requests into one text: the first letter of the hash, the media type, then - for a
  // download or + for a cancel. It stops after two, since a further recv would wait for a request
  // that does not come.
  struct Drain {
    static boost::asio::awaitable<std::string> run(
        vyr_core::runtime::BroadcastReceiver<vyr_core::sync::BlobDownloadRequest>& rx) {
      std::string seen;
      for (int i = 0; i < 2; ++i) {
        auto r = co_await rx.recv();
        if (!r) co_return seen + "error";
        seen += r->hash.substr(0, 1) + r->mediaType + (r->cancel ? "+" : "-") + ";";
      }
      co_return seen;
    }
  };
  EXPECT_EQ(*app.runtime().block_on(Drain::run(session)), "cfile-;cvoice+;");
}

// Sets the file back by an hour, which takes it out of the grace period for fresh files.
void age(const stdfs::path& p) {
  stdfs::last_write_time(p, stdfs::file_time_type::clock::now() - std::chrono::hours(1));
}

TEST(CollectUnusedBlobs, DryRunThenRealRunOverUnnamedFiles) {
  TestApp app;
  const auto& dir = app.state()->blob_store;
  auto unused = put(app, "file", "nobody names me");
  const std::string marker_hash(64, 'd');
  vyr_core::sync::blob_store_evict(dir, marker_hash, "image");
  { std::ofstream(dir / "notes.txt") << "keep"; }
  { std::ofstream(dir / ".incoming_x.part") << "in flight"; }
  // Done once all the files are there, because writing a file sets its time anew.
  for (const auto& e : stdfs::directory_iterator(dir)) age(e.path());

  // The 2 scanned are the blob and notes.txt, whose sizes give the total: 15 + 4 = 19. The 2
  // deleted are the blob and the eviction marker, which is not counted as scanned and adds no
  // bytes to the 15 reclaimed. The .part file appears in no number.
  const std::string dry =
      R"({"scanned":2,"referenced":0,"deleted":2,"reclaimedBytes":15,"totalBytes":19,"lockedChats":[]})";
  EXPECT_EQ(app.call("collect_unused_blobs", R"({"dryRun":true})").text, dry);
  // Asked twice, to show that a dry run changes nothing. The real run after it must report the
  // same numbers.
  EXPECT_EQ(app.call("collect_unused_blobs", R"({"dryRun":true})").text, dry);
  EXPECT_EQ(app.call("collect_unused_blobs", R"({"dryRun":false})").text, dry);
  EXPECT_FALSE(stdfs::exists(dir / (unused + ".bin")));
  EXPECT_FALSE(stdfs::exists(dir / (marker_hash + ".jpg.evicted")));
  EXPECT_TRUE(stdfs::exists(dir / "notes.txt"));
  EXPECT_TRUE(stdfs::exists(dir / ".incoming_x.part"));
  // Only notes.txt is left to be scanned, with the 4 bytes of "keep"; it is counted but not
  // deleted.
  EXPECT_EQ(
      app.call("collect_unused_blobs", R"({"dryRun":true})").text,
      R"({"scanned":1,"referenced":0,"deleted":0,"reclaimedBytes":0,"totalBytes":4,"lockedChats":[]})");
}

TEST(CollectUnusedBlobs, MissingFolderIsEmptyButAnUnlistableOneIsAnError) {
  TestApp app;
  const auto& dir = app.state()->blob_store;
  // The folder itself goes, not only its content, so the collection meets a path that does not
  // exist.
  stdfs::remove_all(dir);
  EXPECT_EQ(
      app.call("collect_unused_blobs", R"({"dryRun":false})").text,
      R"({"scanned":0,"referenced":0,"deleted":0,"reclaimedBytes":0,"totalBytes":0,"lockedChats":[]})");
  { std::ofstream(dir) << "a file where the folder goes"; }
  // The path now exists as a plain file, so the job tries to list it, and the failure reaches the
  // page in place of a report full of zeros.
  auto r = app.call("collect_unused_blobs", R"({"dryRun":false})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "Not a directory");
  // The dryRun argument has no default: a call without it is refused, and no collection runs.
  EXPECT_EQ(app.call("collect_unused_blobs", "{}").ok, false);
}

}  // namespace
}  // namespace vyr_desktop
