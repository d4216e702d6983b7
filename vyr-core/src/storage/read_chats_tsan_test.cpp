// Reading many chats at once: each chat as the one-chat read gives it, and the error a loop
// over the list would stop at.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "chat_log_events.h"
#include "storage/eventlog.h"
#include "storage/tombstones.h"
#include "temp_dir.h"

namespace vyr_core::storage {
namespace {

namespace stdfs = std::filesystem;
using testing::log_line;
using testing::make_event;
using testing::message_created;
using testing::message_payload;
using testing::message_tombstoned;
using testing::TempDir;
using testing::write_text;

class ReadChatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Small logs, one long enough to be read on threads of its own, one chat known only from
    // the message graveyard, and graveyard records merged into a chat with a log.
    for (int c = 0; c < 12; ++c) {
      const std::string chat = fmt::format("c{}", c);
      std::string text;
      for (int i = 0; i < 20; ++i)
        text += log_line(
            message_created(fmt::format("{}-e{}", chat, i), fmt::format("m{}", i), 100 - i, chat));
      write_text(dir_.path() / (chat + ".ndjson"), text);
    }
    std::string long_text;
    for (int i = 0; i < 700; ++i)
      long_text += log_line(
          make_event("MessageCreated", fmt::format("long-e{}", i), "long", i,
                     message_payload(fmt::format("m{}", i), "long", std::string(1000, 'x'))));
    write_text(dir_.path() / "long.ndjson", long_text);
    ASSERT_TRUE(message_graveyard_write(
        dir_.path(),
        std::vector<MessageTombstoneRecord>{
            message_tombstone_record_from_event(message_tombstoned("t1", "m3", 50, "c4"), "m3"),
            message_tombstone_record_from_event(message_tombstoned("t2", "m1", 1, "ghost"), "m1"),
        }));
    auto opened = event_store_open(dir_.path());
    ASSERT_TRUE(opened) << opened.error().render();
    log_ = *opened;
    ids_ = event_log_list_chat_ids(*log_).value();
    ids_.push_back("ghost");
  }

  // The chats' events by index, and how often each index was taken.
  struct Taken {
    std::vector<std::optional<std::vector<ChatEventWire>>> events;
    std::vector<std::atomic<int>> times;
    explicit Taken(std::size_t n) : events(n), times(n) {}
  };
  Result<> read(const std::vector<std::string>& ids, Taken& taken) {
    return event_log_read_chats(*log_, ids, [&](std::size_t i, std::vector<ChatEventWire> e) {
      ++taken.times[i];
      taken.events[i] = std::move(e);
    });
  }

  TempDir dir_;
  std::shared_ptr<EventLog> log_;
  std::vector<std::string> ids_;
};

TEST_F(ReadChatsTest, EveryChatOnceAsTheOneChatReadGivesIt) {
  Taken taken(ids_.size());
  auto r = read(ids_, taken);
  ASSERT_TRUE(r) << r.error().render();
  for (std::size_t i = 0; i < ids_.size(); ++i) {
    SCOPED_TRACE(ids_[i]);
    EXPECT_EQ(taken.times[i], 1);
    ASSERT_TRUE(taken.events[i]);
    EXPECT_EQ(*taken.events[i], event_log_read_chat(*log_, ids_[i]).value());
  }
  EXPECT_TRUE(read({}, taken));
}

TEST_F(ReadChatsTest, FailsWithTheFirstFailingChatOfTheList) {
  // Two chats that fail differently: a log whose read fails (this process's memory at
  // address 0 reads with an I/O error), and a log that is a folder.
  stdfs::remove(dir_.path() / "c2.ndjson");
  stdfs::create_symlink("/proc/self/mem", dir_.path() / "c2.ndjson");
  stdfs::remove(dir_.path() / "c7.ndjson");
  stdfs::create_directory(dir_.path() / "c7.ndjson");
  const auto c2 = event_log_read_chat(*log_, "c2");
  const auto c7 = event_log_read_chat(*log_, "c7");
  ASSERT_FALSE(c2);
  ASSERT_FALSE(c7);
  ASSERT_NE(c2.error().render(), c7.error().render());

  std::vector<std::string> ids = {"c0", "c1", "c2", "c3", "long", "c5", "c7", "c8"};
  Taken forward(ids.size());
  auto r = read(ids, forward);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), c2.error().render());
  for (std::size_t i : {0u, 1u}) EXPECT_EQ(forward.times[i], 1) << ids[i];
  EXPECT_EQ(forward.times[2], 0);

  std::reverse(ids.begin(), ids.end());
  Taken backward(ids.size());
  r = read(ids, backward);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), c7.error().render());
}

}  // namespace
}  // namespace vyr_core::storage
