/*
 * Checks that deleting messages leads to a collection of the picture blobs they named, by calling
 * commands on a TestApp and reading both the info lines logged and the files left in the store.
 * Each picture is backdated once it is stored, so that its age does not protect it, while one blob
 * is left fresh. The test shortens the wait before a collection, deletes two messages in a burst
 * and a third later on, and expects one log line for each of the two rounds.
 */
#include <thread>

#include <gtest/gtest.h>

#include "commands/command_test_support.h"
#include "sync/blobs/blob.h"
#include "test_process.h"
#include "wall_clock.h"

namespace vyr_desktop {
namespace {

using testing::args_of;
using testing::chat_view;
using testing::make_chat;
using testing::TestApp;

constexpr std::string_view kBlobGcTarget = "vyr_desktop_lib::commands";

// Waits until the target has logged `count` info lines; the lines then.
std::vector<std::string> wait_infos(TestApp& app, std::size_t count) {
  (void)vyr_server::testing::wait_until(
      [&] { return app.logs().texts(kBlobGcTarget, vyr_core::log::Level::info).size() >= count; });
  // Read again whatever the wait came to, so that too few lines show up in the caller's own
  // checks.
  return app.logs().texts(kBlobGcTarget, vyr_core::log::Level::info);
}

// Sends a picture of `content` and answers its message id and blob hash, the blob made
// old enough for a collection to take it once nothing names it.
std::pair<std::string, std::string> send_old_picture(TestApp& app, const std::string& chat,
                                                     const std::string& content) {
  // The content is also part of the file name, so it must be text that can stand in a path.
  auto path = app.data_dir().parent_path() / ("pic-" + content);
  vyr_core::testing::write_text(path, content);
  EXPECT_EQ(
      app.call("author_send_image", args_of(chat, R"("sourcePath":")" + path.string() + "\"")).text,
      "null");
  auto hash = *vyr_core::sync::sha256_hex(vyr_core::Bytes(content.begin(), content.end()));
  // Only the stored blob is moved back, by 3'600'000 ms or one hour; the source file keeps its
  // time.
  vyr_core::testing::set_modified_unix_ms(
      *vyr_core::sync::blob_store_path(app.state()->blob_store, hash, "image"),
      vyr_core::now_unix_ms() - 3'600'000);
  auto messages = chat_view(app, chat).find("messages")->as_array();
  return {messages.back().find("id")->as_string(), hash};
}

TEST(BlobGc, OneBurstOneCollectionALateDeleteASecondAndFreshBlobsStay) {
  TestApp app;
  // Short enough for a quick test, yet long enough for both deletions of the burst to fall within
  // one wait.
  app.state()->blob_gc_wait = std::chrono::milliseconds(300);
  auto chat = make_chat(app);
  // The lengths differ so that the byte counts tell which blobs went: 4 + 6 = 10 for the burst, 2
  // for the late one.
  auto [a, hash_a] = send_old_picture(app, chat, "aaaa");
  auto [b, hash_b] = send_old_picture(app, chat, "bbbbbb");
  auto [c, hash_c] = send_old_picture(app, chat, "cc");
  // A picture just stored and named by nothing: the grace period keeps it.
  auto fresh = app.data_dir().parent_path() / "fresh";
  vyr_core::testing::write_text(fresh, "fresh");
  // The send fails, yet the blob has been stored by then, as the last check of the test shows.
  EXPECT_FALSE(app.call("author_send_image",
                        args_of("missing-chat", R"("sourcePath":")" + fresh.string() + "\""))
                   .ok);
  for (const auto& id : {a, b})
    ASSERT_EQ(app.call("author_delete_message", args_of(chat, R"("messageId":")" + id + "\"")).text,
              "null");
  auto infos = wait_infos(app, 1);
  ASSERT_EQ(infos, (std::vector<std::string>{"blob gc: reclaimed 10 bytes across 2 files"}));
  // Longer than the 300 ms wait, so a second collection caused by the same burst would have logged
  // its line by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(app.logs().texts(kBlobGcTarget, vyr_core::log::Level::info).size(), 1u);
  ASSERT_EQ(app.call("author_delete_message", args_of(chat, R"("messageId":")" + c + "\"")).text,
            "null");
  infos = wait_infos(app, 2);
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[1], "blob gc: reclaimed 2 bytes across 1 files");
  const auto& blobs = app.state()->blob_store;
  for (const auto& h : {hash_a, hash_b, hash_c})
    EXPECT_FALSE(vyr_core::sync::blob_store_contains(blobs, h, "image"));
  auto fresh_hash = *vyr_core::sync::sha256_hex(vyr_core::Bytes{'f', 'r', 'e', 's', 'h'});
  EXPECT_TRUE(vyr_core::sync::blob_store_contains(blobs, fresh_hash, "image"));
}

}  // namespace
}  // namespace vyr_desktop
