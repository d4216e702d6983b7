// Sends racing the re-seal of protection and a collection of unused blobs.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "commands/command_test_support.h"
#include "sync/blobs/blob.h"
#include "sync/blobs/blob_refs.h"
#include "wall_clock.h"

namespace vyr_desktop {
namespace {

using testing::args_of;
using testing::log_events;
using testing::make_chat;
using testing::TestApp;

TEST(SendRace, NoMessageIsLostWhileTheChatIsBeingProtected) {
  TestApp app;
  auto chat = make_chat(app);
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(app.call("author_send_text", args_of(chat, R"("text":"before")")).ok);
  // Starts at 5 for the sends made above. A send refused while the chat is being protected adds
  // nothing, so the expected total lies between 5 and 25.
  std::atomic<int> sent{5};
  std::thread sender([&] {
    for (int i = 0; i < 20; ++i)
      if (app.call("author_send_text", args_of(chat, R"("text":"during")")).ok) ++sent;
  });
  auto protect = app.call("protect_chat", args_of(chat, R"("pin":"1")"));
  // The join comes before the next ASSERT: a failing ASSERT returns from the test, and destroying
  // a thread that is still joinable ends the process.
  sender.join();
  ASSERT_EQ(protect.text, "null");
  int messages = 0;
  for (const auto& e : log_events(app, chat))
    if (e.find("type")->as_string() == "MessageCreated") ++messages;
  // Each send is in the log once: as it was sent, or as its sealed replacement.
  EXPECT_EQ(messages, sent.load());
}

TEST(SendRace, APictureSentDuringACollectionStays) {
  TestApp app;
  auto chat = make_chat(app);
  auto dir = app.data_dir().parent_path();
  std::atomic<bool> done{false};
  std::thread collector([&] {
    while (!done) {
      auto r = vyr_core::sync::blob_store_collect_unused(
          *app.state()->event_log, app.state()->blob_store, *app.state()->keystore, false);
      EXPECT_TRUE(r);
    }
  });
  std::vector<std::string> hashes;
  for (int i = 0; i < 10; ++i) {
    // Each picture has its own text, such as "picture-3", so the ten sends give ten different
    // hashes and no blob is kept alive by another message.
    std::string content = "picture-" + std::to_string(i);
    auto path = dir / content;
    vyr_core::testing::write_text(path, content);
    ASSERT_EQ(
        app.call("author_send_image", args_of(chat, R"("sourcePath":")" + path.string() + "\""))
            .text,
        "null");
    hashes.push_back(*vyr_core::sync::sha256_hex(vyr_core::Bytes(content.begin(), content.end())));
  }
  // The collector loops until it sees this flag, so setting it must come before the join. Blobs
  // are looked up only after the join, when no collection can still remove one.
  done = true;
  collector.join();
  for (const auto& h : hashes)
    EXPECT_TRUE(vyr_core::sync::blob_store_contains(app.state()->blob_store, h, "image")) << h;
}

}  // namespace
}  // namespace vyr_desktop
