/*
 * Checks that chat facts kept between calls equal those folded from a new read, and that clock
 * order, not storage order, decides them. Each test gets its own store in a temporary folder and
 * writes one chat step by step, asking for the facts after each write so that the next write meets
 * facts already kept. The first test compares two routes to the same facts, while the second
 * states the expected values outright.
 */
#include "storage/chat_facts.h"

#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "chat_log_events.h"
#include "storage/eventlog.h"
#include "temp_dir.h"

namespace vyr_core::storage {
namespace {

using testing::make_event;
using testing::message_created;
using testing::metadata_payload;
using testing::TempDir;
using testing::tombstone_payload;

constexpr std::string_view kChat = "c1";

ChatEventWire profiled(ChatEventWire e, std::string_view profile) {
  e.profileId = profile;
  e.profileName = std::string(profile) + " name";
  return e;
}

class ChatFactsTest : public ::testing::Test {
 protected:
  // The facts of the chat's events as a read gives them now.
  ChatFacts read_afresh() {
    const auto events = event_log_read_chat(*log_, kChat).value();
    ChatFacts facts;
    for (const ChatEventWire& e : events) chat_facts_add(facts, e);
    return facts;
  }
  // A failed ASSERT_TRUE leaves only this function, so the calling test still goes on to its
  // comparison.
  void append(const ChatEventWire& e) { ASSERT_TRUE(event_log_append(*log_, e)); }

  // Declared before log_, whose initializer needs the folder's path; members are destroyed in
  // reverse, so log_ lets go of the store before the folder's object goes.
  TempDir dir_;
  std::shared_ptr<EventLog> log_ = event_store_open(dir_.path()).value();
};

// After every kind of write, the facts kept since the first read are those of the chat's
// events as a read gives them then.
TEST_F(ChatFactsTest, KeptFactsAreThoseAFreshReadGivesAfterEveryWrite) {
  // The steps share one log and build on each other, so their order matters: e3 at 2000, for
  // instance, counts as earlier only because e2 at 3000 is already stored.
  struct Step {
    std::string what;
    std::function<void()> write;
  } steps[] = {
      {"a metadata payload that does not read as metadata",
       [this] {
         append(make_event("ChatMetadataChanged", "e0", kChat, 900,
                           testing::object_of("isProtected", json::Value(true))));
       }},
      {"metadata with a profile",
       [this] {
         append(profiled(
             make_event("ChatMetadataChanged", "e1", kChat, 1000, metadata_payload(kChat, "C")),
             "p1"));
       }},
      {"a later message with a profile",
       [this] { append(profiled(message_created("e2", "m2", 3000), "p2")); }},
      {"an earlier message with a profile, stored after",
       [this] { append(profiled(message_created("e3", "m3", 2000), "p3")); }},
      {"an event of another wire version",
       [this] {
         // At 9000 this is the latest stamp of all the steps, so p4 would become the chat's
         // profile if the append folded in an event that reads skip.
         ChatEventWire e = profiled(message_created("e4", "m4", 9000), "p4");
         e.v = 2;
         append(e);
       }},
      {"a message deletion, kept in the graveyard",
       [this] {
         append(profiled(
             make_event("MessageTombstoned", "e5", kChat, 4000, tombstone_payload("m2")), "p5"));
       }},
      {"protection older than the latest metadata",
       [this] {
         // At 950 it is older than e1 at 1000, so its protection must not replace that of e1.
         append(make_event("ChatMetadataChanged", "e6", kChat, 950,
                           metadata_payload(kChat, "C", true)));
       }},
      {"a torn last line left from outside",
       [this] {
         // Written past the store, so no append can fold it in; only the log's changed size and
         // time show that the kept facts are stale.
         std::ofstream(event_log_chat_path(*log_, kChat), std::ios::app) << R"({"v":1,"ty)";
       }},
      {"protection, stored after the torn line",
       [this] {
         append(make_event("ChatMetadataChanged", "e7", kChat, 5000,
                           metadata_payload(kChat, "C", true)));
       }},
      {"the log rewritten",
       [this] {
         // Folding can only add events, so the protection that e7 set at 5000 cannot be taken back
         // out: the facts must be learnt again from the new log.
         ASSERT_TRUE(event_log_replace_chat(
             *log_, kChat,
             std::vector{profiled(
                 make_event("ChatMetadataChanged", "e8", kChat, 1000, metadata_payload(kChat, "C")),
                 "p8")}));
       }},
      {"the chat deleted",
       [this] { append(make_event("ChatTombstoned", "e9", kChat, 6000, json::Value::object())); }},
  };
  // Asked before the first write so that empty facts are already kept; otherwise the first step
  // would test only a first read.
  ASSERT_EQ(event_log_chat_facts(*log_, kChat).value(), ChatFacts{});
  for (const auto& step : steps) {
    step.write();
    // Equality covers every field, the stamps and the raw protection included, which the other
    // test does not look at.
    EXPECT_EQ(event_log_chat_facts(*log_, kChat).value(), read_afresh()) << step.what;
  }
}

// The facts of the steps above, one by one, as the fold and the recording read them.
TEST_F(ChatFactsTest, FactsFollowTheClockOrderOfTheEvents) {
  struct Case {
    ChatEventWire event;
    bool exists, is_protected;
    std::string profile;
  } cases[] = {
      {make_event("ChatMetadataChanged", "e0", kChat, 900,
                  testing::object_of("isProtected", json::Value(true))),
       false, false, ""},
      {profiled(make_event("ChatMetadataChanged", "e1", kChat, 1000, metadata_payload(kChat, "C")),
                "p1"),
       true, false, "p1"},
      {profiled(message_created("e2", "m2", 3000), "p2"), true, false, "p2"},
      {profiled(message_created("e3", "m3", 2000), "p3"), true, false, "p2"},
      {make_event("ChatMetadataChanged", "e6", kChat, 950, metadata_payload(kChat, "C", true)),
       true, false, "p2"},
      {profiled(
           make_event("ChatMetadataChanged", "e7", kChat, 3000, metadata_payload(kChat, "C", true)),
           "p7"),
       true, true, "p7"},
      {make_event("ChatTombstoned", "e9", kChat, 100, json::Value::object()), false, true, "p7"},
  };
  // Rows worth tracing: e0 carries isProtected but does not read as metadata, so the flag stays
  // false. e7 ties with e2 at 3000 and wins as the one stored later, giving p7. e9 deletes the
  // chat although its stamp, 100, is the earliest, and leaves protection and profile as they were.
  for (const auto& c : cases) {
    append(c.event);
    const ChatFacts facts = event_log_chat_facts(*log_, kChat).value();
    EXPECT_EQ(facts.exists(), c.exists) << c.event.eventId;
    EXPECT_EQ(facts.isProtected, c.is_protected) << c.event.eventId;
    EXPECT_EQ(facts.profileId, c.profile) << c.event.eventId;
  }
}

}  // namespace
}  // namespace vyr_core::storage
