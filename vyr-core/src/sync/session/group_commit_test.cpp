// GroupCommit over a real store whose syncs wait for the test: what is acknowledged, in which
// appends, and when more than one coroutine of a session calls it at once.
#include "sync/session/group_commit.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async_test.h"
#include "runtime/runtime.h"
#include "sync_test_peer.h"
#include "temp_dir.h"

namespace vyr_core::sync {
namespace {

using boost::asio::awaitable;
using namespace boost::asio::experimental::awaitable_operators;
using testing::run_on;
using testing::soon;
using testing::stamp;
using testing::test_event;

// A store whose syncs wait until the test releases them, as on a slow disk, and what its
// GroupCommit acknowledged.
struct Fixture {
  std::latch syncs_released{1};
  testing::TempDir dir;
  std::shared_ptr<storage::EventLog> log = storage::event_store_open(dir.path() / "events").value();
  std::mutex mutex;
  std::vector<std::vector<std::string>> appends;  // the events of each acknowledged append
  GroupCommit commits{log,
                      [this](const std::vector<ChatEventWire>& events,
                             const std::vector<bool>&) -> awaitable<Result<>> {
                        std::vector<std::string> ids;
                        for (const ChatEventWire& e : events) ids.push_back(e.eventId);
                        appends.push_back(std::move(ids));
                        co_return Result<>();
                      }};

  Fixture() {
    log->sync_file = [this](files::FileHandle&, const std::filesystem::path&) -> Result<> {
      syncs_released.wait();
      return {};
    };
  }

  // A test that failed before releasing them leaves no sync waiting.
  ~Fixture() {
    if (!syncs_released.try_wait()) syncs_released.count_down();
  }
};

std::vector<ChatEventWire> events(int from, int to) {
  std::vector<ChatEventWire> out;
  for (int i = from; i <= to; ++i)
    out.push_back(test_event("chat-a", "e" + std::to_string(i), stamp(1000 + i), "peer"));
  return out;
}

// Events added while an append runs wait for it and go in the next one, together.
awaitable<void> events_behind_an_append_share_the_next(Fixture* f) {
  EXPECT_TRUE(co_await soon(f->commits.add(events(1, 1), 0, false)));
  EXPECT_FALSE(f->commits.idle());
  EXPECT_TRUE(co_await soon(f->commits.add(events(2, 3), 0, false)));
  EXPECT_TRUE(co_await soon(f->commits.add(events(4, 4), 0, false)));
  EXPECT_TRUE(f->appends.empty());  // nothing acknowledged before its sync
  f->syncs_released.count_down();
  EXPECT_TRUE(co_await f->commits.flush());
  EXPECT_TRUE(f->commits.idle());
}

TEST(GroupCommit, EventsBehindAnAppendShareTheNextOne) {
  runtime::Runtime rt({.worker_threads = 1});
  Fixture f;
  run_on(rt, events_behind_an_append_share_the_next(&f));
  EXPECT_EQ(f.appends, (std::vector<std::vector<std::string>>{{"e1"}, {"e2", "e3", "e4"}}));
}

awaitable<Result<>> release_syncs(Fixture* f) {
  f->syncs_released.count_down();
  co_return Result<>();
}

// Two coroutines of one session (a catch-up's writer and its reader) adding at once: the
// second waits for the first, and every event is acknowledged once, in order. The syncs are
// released once both have started.
awaitable<void> two_callers_at_once(Fixture* f) {
  auto first = f->commits.add(events(1, 2), 0, true);
  auto second = f->commits.add(events(3, 3), 0, true);
  auto [a, b, released] = co_await (std::move(first) && std::move(second) && release_syncs(f));
  EXPECT_TRUE(a) << a.error().render();
  EXPECT_TRUE(b) << b.error().render();
}

TEST(GroupCommit, ASecondCallerWaitsForTheFirst) {
  runtime::Runtime rt({.worker_threads = 2});
  Fixture f;
  run_on(rt, two_callers_at_once(&f));
  EXPECT_EQ(f.appends, (std::vector<std::vector<std::string>>{{"e1", "e2"}, {"e3"}}));
}

// A store whose syncs of one chat's log wait for the test's word, and fail when told; and
// what a GroupCommit over it published and acknowledged, in order.
struct Gated {
  testing::TempDir dir;
  std::shared_ptr<storage::EventLog> log = storage::event_store_open(dir.path() / "events").value();
  std::filesystem::path held_path = storage::event_log_chat_path(*log, "held");
  std::filesystem::path failing_path = storage::event_log_chat_path(*log, "failing");
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  std::vector<std::string> seen;  // "published <id> live|after", "acknowledged <id>"

  Gated() {
    log->sync_file = [this](files::FileHandle&, const std::filesystem::path& path) -> Result<> {
      if (path == failing_path) return fail("disk on fire");
      if (path != held_path) return {};
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return released; });
      return {};
    };
  }
  std::unique_ptr<GroupCommit> commits() {
    return std::make_unique<GroupCommit>(
        log,
        [this](const std::vector<ChatEventWire>& events,
               const std::vector<bool>&) -> awaitable<Result<>> {
          std::lock_guard lock(mutex);
          for (const ChatEventWire& e : events) seen.push_back("acknowledged " + e.eventId);
          co_return Result<>();
        },
        [this](const std::vector<ChatEventWire>& events, const std::vector<bool>& stored,
               bool session_lives) {
          std::lock_guard lock(mutex);
          for (std::size_t i = 0; i < events.size(); ++i) {
            if (stored[i])
              seen.push_back("published " + events[i].eventId +
                             (session_lives ? " live" : " after"));
          }
          changed.notify_all();
        });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  std::vector<std::string> wait_seen(std::size_t n) {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, testing::kPatience, [&] { return seen.size() >= n; }));
    return seen;
  }
};

ChatEventWire event_in(std::string chat, std::string id) {
  return test_event(std::move(chat), std::move(id), stamp(2000), "peer");
}

awaitable<void> add_then_end(Gated* g, bool append_returned_first) {
  std::unique_ptr<GroupCommit> commits = g->commits();
  if (append_returned_first) g->release();
  std::vector<ChatEventWire> one = {event_in("held", "e1")};
  EXPECT_TRUE(co_await commits->add(std::move(one), 0, false));
  if (append_returned_first) co_await commits->appended(boost::asio::use_awaitable);
  // The session ends here, its append unacknowledged.
}

// What an append stored is published once however the session ends: by the append's own
// job when it returns after the session ended, or as the session ends when it had returned
// and was not yet taken up. Nothing is acknowledged.
TEST(GroupCommit, WhatAnAppendStoredIsPublishedOnceWhenTheSessionEndsFirst) {
  for (const bool append_returned_first : {false, true}) {
    SCOPED_TRACE(append_returned_first ? "ended after the append returned" : "ended during it");
    runtime::Runtime rt({.worker_threads = 1});
    Gated g;
    run_on(rt, add_then_end(&g, append_returned_first));
    g.release();
    EXPECT_EQ(g.wait_seen(1), std::vector<std::string>{"published e1 after"});
  }
}

awaitable<void> add_while_living(Gated* g) {
  std::unique_ptr<GroupCommit> commits = g->commits();
  g->release();
  std::vector<ChatEventWire> stored = {event_in("held", "e1")};
  EXPECT_TRUE(co_await commits->add(std::move(stored), 0, true));
  std::vector<ChatEventWire> half = {event_in("held", "e2"), event_in("failing", "e3")};
  auto failed = co_await commits->add(std::move(half), 0, true);
  EXPECT_FALSE(failed);
}

// While the session lives, what an append stored is published before it is acknowledged,
// and what a failed append stored is published though none of it is acknowledged.
TEST(GroupCommit, WhatAnAppendStoredIsPublishedBeforeItIsAcknowledgedOrFails) {
  runtime::Runtime rt({.worker_threads = 1});
  Gated g;
  run_on(rt, add_while_living(&g));
  EXPECT_EQ(g.seen, (std::vector<std::string>{"published e1 live", "acknowledged e1",
                                              "published e2 live"}));
}

}  // namespace
}  // namespace vyr_core::sync
