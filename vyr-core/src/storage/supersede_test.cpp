/*
 * Checks which events a replacement removes, first on plain lists and then on a stored log, and
 * that rewriting the log loses nothing appended at the same time. Events are told apart by their
 * ids alone, so the helpers fill the rest with fixed content. The last test runs two threads on
 * one chat, one replacing events and the other only appending.
 */
#include "storage/supersede.h"

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "chat_log_events.h"
#include "temp_dir.h"

namespace vyr_core::storage {
namespace {

using testing::make_event;
using testing::message_payload;
using testing::metadata_payload;
using testing::object_of;
using testing::TempDir;
using testing::tombstone_payload;

// A sealed payload; with `supersedes` when given, and without "enc" when `encrypted` is
// false.
json::Value sealed(std::optional<std::string_view> supersedes, bool encrypted = true) {
  json::Value p = object_of("v", json::Value(1));
  // Of these members only "enc" and "supersedes" matter to the rule; the others are fixed filler
  // and are not decrypted here.
  if (encrypted) p.put("enc", json::Value("AES-256-GCM"));
  p.put("nonce", json::Value("AAAAAAAAAAAAAAAA"));
  p.put("ct", json::Value("AAAA"));
  if (supersedes) p.put("supersedes", json::Value(*supersedes));
  return p;
}

ChatEventWire plain(std::string_view event_id, std::string_view chat = "c1") {
  return make_event("MessageCreated", event_id, chat, 1, message_payload(event_id, chat, "x"));
}

ChatEventWire resealed(std::string_view event_id, std::string_view supersedes,
                       bool encrypted = true, std::string_view chat = "c1") {
  return make_event("MessageEdited", event_id, chat, 2, sealed(supersedes, encrypted));
}

std::vector<std::string> ids(const std::vector<ChatEventWire>& events) {
  std::vector<std::string> out;
  for (const ChatEventWire& e : events) out.push_back(e.eventId);
  return out;
}

TEST(DropSupersededEvents, DropsOnlyMessageEventsOfTheSameChat) {
  ChatEventWire metadata =
      make_event("ChatMetadataChanged", "meta", "c1", 1, metadata_payload("c1", "Notes"));
  ChatEventWire deletion = make_event("MessageTombstoned", "del", "c1", 1, tombstone_payload("m"));
  struct Case {
    std::string name;
    std::vector<ChatEventWire> events;
    // None means nothing was dropped, which the function reports in place of a full copy of the
    // list.
    std::optional<std::vector<std::string>> kept;
  } cases[] = {
      {"sealed replacement", {plain("a"), resealed("b", "a"), plain("c")}, {{"b", "c"}}},
      {"chain", {plain("a"), resealed("b", "a"), resealed("c", "b")}, {{"c"}}},
      {"no enc", {plain("a"), resealed("b", "a", false)}, std::nullopt},
      {"target outside the list", {plain("a"), resealed("b", "zz")}, std::nullopt},
      {"metadata named", {metadata, resealed("b", "meta")}, std::nullopt},
      {"deletion named", {deletion, resealed("b", "del")}, std::nullopt},
      {"other chat", {plain("a", "c2"), resealed("b", "a")}, std::nullopt},
      {"nothing superseded", {plain("a"), plain("b")}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto kept = drop_superseded_events(c.events);
    // Has to stop the test on a mismatch, because the comparison below dereferences c.kept
    // whenever there is a result.
    ASSERT_EQ(kept.has_value(), c.kept.has_value()) << c.name;
    if (kept) {
      EXPECT_EQ(ids(*kept), *c.kept) << c.name;
    }
  }
}

TEST(EventLogDropSuperseded, RewritesTheLogOnlyWhenSomethingGoes) {
  TempDir dir;
  auto log = event_store_open(dir.path()).value();
  ASSERT_TRUE(event_log_append(*log, plain("a")).value());
  ASSERT_TRUE(event_log_append(*log, resealed("b", "zz")).value());
  // b names zz, which the log does not hold, so nothing goes and the log is not rewritten. Once c
  // names a, the next pass removes a and leaves b and c.
  EXPECT_FALSE(event_log_drop_superseded(*log, "c1").value());
  ASSERT_TRUE(event_log_append(*log, resealed("c", "a")).value());
  EXPECT_TRUE(event_log_drop_superseded(*log, "c1").value());
  EXPECT_EQ(ids(event_log_read_chat_file(*log, "c1").value()),
            (std::vector<std::string>{"b", "c"}));
}

// Events appended while a pass reads, filters and rewrites the log must all survive it.
TEST(EventLogDropSuperseded, EventsAppendedDuringAPassAreKept) {
  constexpr int kRounds = 40;
  TempDir dir;
  auto log = event_store_open(dir.path()).value();
  // Each round stores an old event, then its replacement, then runs a pass, while the main thread
  // appends to the same chat.
  std::thread resealer([&] {
    for (int i = 0; i < kRounds; ++i) {
      std::string old_id = fmt::format("old{}", i);
      EXPECT_TRUE(event_log_append(*log, plain(old_id)).value_or(false));
      EXPECT_TRUE(
          event_log_append(*log, resealed(fmt::format("new{}", i), old_id)).value_or(false));
      // Must be true each round: only this thread runs passes, so the old event is still there to
      // drop. An error counts as false.
      EXPECT_TRUE(event_log_drop_superseded(*log, "c1").value_or(false));
    }
  });
  for (int i = 0; i < kRounds; ++i)
    EXPECT_TRUE(event_log_append(*log, plain(fmt::format("other{}", i))).value_or(false));
  // The thread uses log by reference, and the counts below hold only once its last pass is done.
  resealer.join();

  auto stored = ids(event_log_read_chat_file(*log, "c1").value());
  std::set<std::string> have(stored.begin(), stored.end());
  // The set merges equal ids, so equal sizes mean that no event was stored twice by a rewrite.
  EXPECT_EQ(have.size(), stored.size());
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_TRUE(have.contains(fmt::format("other{}", i))) << i;
    EXPECT_TRUE(have.contains(fmt::format("new{}", i))) << i;
    EXPECT_FALSE(have.contains(fmt::format("old{}", i))) << i;
  }
}

}  // namespace
}  // namespace vyr_core::storage
