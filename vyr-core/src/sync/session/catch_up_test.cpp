#include "sync/session/catch_up.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "chat_log_events.h"
#include "log.h"
#include "storage/eventlog.h"
#include "storage/tombstones.h"
#include "sync/protocol/secure.h"
#include "temp_dir.h"

namespace vyr_core::sync {
namespace {

using testing::log_line;
using testing::make_event;
using testing::message_created;
using testing::message_tombstoned;
using testing::object_of;

void append_raw(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

ChatEventWire stamped(ChatEventWire e, std::int32_t logical, std::string node = "dev-a") {
  e.hlc.logical = logical;
  e.hlc.nodeId = std::move(node);
  return e;
}

class CatchUpReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }
  void reopen() { log_ = storage::event_store_open(dir_.path()).value(); }
  void append(const ChatEventWire& e) { ASSERT_TRUE(storage::event_log_append(*log_, e).value()); }

  // The sequence as gathering everything into memory and sorting it gives it.
  std::vector<ChatEventWire> gathered(const std::optional<HlcTimestamp>& since) {
    std::vector<ChatEventWire> all;
    if (auto chats = storage::chat_graveyard_read(*log_)) all = std::move(*chats);
    const auto chat_ids = storage::event_log_list_chat_ids(*log_).value();
    for (const std::string& id : chat_ids) {
      auto events = storage::event_log_read_chat(*log_, id);
      if (events) std::move(events->begin(), events->end(), std::back_inserter(all));
    }
    std::stable_sort(all.begin(), all.end(), [](const ChatEventWire& a, const ChatEventWire& b) {
      return hlc_timestamp_compare(a.hlc, b.hlc) < 0;
    });
    std::erase_if(all, [&](const ChatEventWire& e) {
      return since && hlc_timestamp_compare(e.hlc, *since) <= 0;
    });
    return all;
  }

  std::vector<ChatEventWire> read_all(const std::optional<HlcTimestamp>& since, std::size_t batch) {
    auto reader = CatchUpReader::open(log_, since);
    EXPECT_TRUE(reader) << reader.error().render();
    std::vector<ChatEventWire> out;
    while (true) {
      std::size_t before = out.size();
      auto more = reader->next_batch(out, batch);
      EXPECT_TRUE(more) << more.error().render();
      if (!more || !*more) {
        EXPECT_EQ(out.size(), before);  // the end appends nothing
        break;
      }
      EXPECT_GT(out.size(), before);
      EXPECT_LE(out.size() - before, batch);
    }
    return out;
  }

  static std::vector<std::string> ids(const std::vector<ChatEventWire>& events) {
    std::vector<std::string> out;
    for (const ChatEventWire& e : events) out.push_back(e.eventId);
    return out;
  }

  testing::TempDir dir_;
  std::shared_ptr<storage::EventLog> log_;
};

// Chats in order and out of order, stamps tied across chats and within one, message and
// chat graveyards, lines the reader skips (one not UTF-8 among them), a log holding a
// graveyard record's identifier and an unreadable log: every `since` and batch size gives
// the gathered sequence.
TEST_F(CatchUpReaderTest, MergedOrderIsTheGatheredOrder) {
  auto meta = [](std::string_view id, std::string_view chat, std::int64_t ms) {
    return make_event("ChatMetadataChanged", id, chat, ms, object_of("name", json::Value("n")));
  };
  // "a" in stamp order, ties with "b" and "c" at 20 and 30.
  for (auto e : {meta("a1", "a", 10), meta("a2", "a", 20), meta("a3", "a", 20), meta("a4", "a", 30),
                 meta("a5", "a", 50)})
    append(e);
  // "b" out of order, with a tie inside it and another node's stamp at the same time.
  for (auto e :
       {meta("b1", "b", 40), meta("b2", "b", 20), meta("b3", "b", 5),
        stamped(meta("b4", "b", 20), 0, "dev-0"), meta("b5", "b", 20), meta("b6", "b", 60)})
    append(e);
  // "c" with a deleted message whose graveyard record ties with a log event.
  append(message_created("c1", "m1", 15, "c"));
  append(message_created("c2", "m2", 30, "c"));
  append(meta("c3", "c", 45));
  append(message_tombstoned("c4", "m1", 30, "c"));
  // "d" deleted: its chat graveyard line sits between the others.
  append(meta("d1", "d", 12));
  ChatEventWire gone =
      make_event("ChatTombstoned", "d2", "d", 30, object_of("chatId", json::Value("d")));
  ASSERT_TRUE(storage::event_log_record_chat_tombstone(*log_, gone).value());
  // Lines skipped with a warning, and a blank one.
  const auto path_a = storage::event_log_chat_path(*log_, "a");
  ChatEventWire v2 = meta("a6", "a", 35);
  v2.v = 2;
  append_raw(path_a, "\n{\"v\":1,\"type\":\"x\"}\n" + log_line(v2));
  append(meta("a7", "a", 70));
  // "e": a tombstone line in the log with the identifier of its graveyard record.
  append(message_created("e1", "m9", 25, "e"));
  ChatEventWire tomb = message_tombstoned("e2", "m9", 35, "e");
  append(tomb);
  append_raw(storage::event_log_chat_path(*log_, "e"), log_line(tomb));
  // "f": a line that is not UTF-8 between two events, which are served.
  append(meta("f1", "f", 20));
  append_raw(storage::event_log_chat_path(*log_, "f"), "\xff\n");
  append(meta("f3", "f", 40));
  // "g": a log that cannot be read, skipped whole.
  std::filesystem::create_directory(storage::event_log_chat_path(*log_, "g"));

  const std::vector<std::optional<HlcTimestamp>> sinces = {
      std::nullopt, HlcTimestamp{20, 0, "dev-0"}, HlcTimestamp{20, 0, "dev-a"},
      HlcTimestamp{45, 0, "dev-a"}, HlcTimestamp{100, 0, "dev-a"}};
  for (const auto& since : sinces) {
    const auto expected = gathered(since);
    for (std::size_t batch : {1u, 3u, 1000u}) {
      const auto got = read_all(since, batch);
      EXPECT_EQ(ids(got), ids(expected)) << (since ? since->physicalMs : -1) << " batch " << batch;
      EXPECT_TRUE(got == expected);
    }
  }
  const auto all = ids(gathered(std::nullopt));
  EXPECT_EQ(all.size(), 19u);  // the store holds what the test means
  EXPECT_EQ(std::ranges::count(all, "f3"), 1);
}

// A deletion of a message this store never held, in a chat it holds no log of (the message
// was deleted on its device before any relay): the store keeps it in the graveyard alone,
// and a catch-up still sends it.
TEST_F(CatchUpReaderTest, ReadsADeletionInAChatThatHasNoLog) {
  append(message_tombstoned("t1", "never-held", 30, "elsewhere"));
  ASSERT_FALSE(std::filesystem::exists(storage::event_log_chat_path(*log_, "elsewhere")));
  EXPECT_EQ(ids(read_all(std::nullopt, 10)), (std::vector<std::string>{"t1"}));
  EXPECT_EQ(ids(read_all(HlcTimestamp{30, 0, "dev-a"}, 10)), (std::vector<std::string>{}));
}

// A log read whole (a line of it is not UTF-8) with lines too long for a frame before and
// after that line: neither is served, each is warned of once, and the events around them
// are served.
TEST_F(CatchUpReaderTest, LogReadWholeLeavesOutLinesPastTheFrameLimit) {
  auto too_long = [&](std::string_view id, std::int64_t ms) {
    ChatEventWire e = message_created(id, "m", ms, "h");
    e.payload.put("text", std::string(2 * kMaxInnerFrameBytes, 'x'));
    append(e);
    return fmt::format(
        "catch-up skips event {} of chat h: its log line of {} bytes is past the frame limit", id,
        log_line(e).size() - 1);
  };
  append(message_created("h1", "m1", 10, "h"));
  const std::string first = too_long("h2", 20);
  append_raw(storage::event_log_chat_path(*log_, "h"), "\xff\n");
  append(message_created("h4", "m4", 40, "h"));
  const std::string second = too_long("h5", 50);
  append(message_created("h6", "m6", 60, "h"));

  log::Capture cap;
  EXPECT_EQ(ids(read_all(std::nullopt, 1000)), (std::vector<std::string>{"h1", "h4", "h6"}));
  EXPECT_EQ(cap.texts("vyr_core::sync::catch_up", log::Level::warn),
            (std::vector<std::string>{first, second}));
}

// What is appended or rewritten after the reader opened does not disturb it: it reads the
// logs as they were.
TEST_F(CatchUpReaderTest, ReadsTheLogsAsTheyWereAtOpen) {
  for (int i = 0; i < 200; ++i) {
    append(message_created(fmt::format("x{}", i), fmt::format("m{}", i), 1000 + i, "x"));
    append(message_created(fmt::format("y{}", i), fmt::format("n{}", i), 1000 + 2 * i, "y"));
  }
  const auto expected = gathered(std::nullopt);
  auto reader = CatchUpReader::open(log_, std::nullopt).value();
  std::vector<ChatEventWire> got;
  ASSERT_TRUE(reader.next_batch(got, 10).value());
  append(message_created("x-late", "m-late", 500, "x"));
  ASSERT_TRUE(storage::event_log_replace_chat(*log_, "y", {}));
  while (reader.next_batch(got, 64).value()) {
  }
  EXPECT_EQ(ids(got), ids(expected));
}

}  // namespace
}  // namespace vyr_core::sync
