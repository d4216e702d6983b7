#include "storage/stored_hlc.h"

#include <gtest/gtest.h>

#include "storage/eventlog.h"
#include "sync_test_peer.h"
#include "temp_dir.h"

namespace vyr_core::storage {
namespace {

using testing::stamp;
using testing::test_event;

TEST(StoredHlc, GreatestStampOverEveryReadableChat) {
  testing::TempDir dir;
  auto log = event_store_open(dir / "events");
  ASSERT_TRUE(log);
  EXPECT_EQ(highest_stored_hlc(**log), std::nullopt);  // no chats
  ASSERT_TRUE(event_log_append(**log, test_event("a", "e1", stamp(500, 2, "x"))));
  ASSERT_TRUE(event_log_append(**log, test_event("a", "e2", stamp(400, 9, "z"))));
  ASSERT_TRUE(event_log_append(**log, test_event("b", "e3", stamp(500, 2, "y"))));
  ASSERT_TRUE(event_log_append(**log, test_event("c", "e4", stamp(100, 0, "q"))));
  testing::write_text(dir / "events" / "empty.ndjson", "");
  EXPECT_EQ(highest_stored_hlc(**log), stamp(500, 2, "y"));  // node id breaks the tie

  // A chat whose log cannot be read is passed over.
  std::filesystem::remove(event_log_chat_path(**log, "b"));
  std::filesystem::create_directory(event_log_chat_path(**log, "b"));
  EXPECT_EQ(highest_stored_hlc(**log), stamp(500, 2, "x"));
}

TEST(StoredHlc, ChatsWithoutEventsGiveNone) {
  testing::TempDir dir;
  auto log = event_store_open(dir / "events");
  ASSERT_TRUE(log);
  testing::write_text(dir / "events" / "one.ndjson", "");
  testing::write_text(dir / "events" / "two.ndjson", "\n");
  EXPECT_EQ(highest_stored_hlc(**log), std::nullopt);
}

}  // namespace
}  // namespace vyr_core::storage
