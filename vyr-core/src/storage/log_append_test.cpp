#include "storage/log_append.h"

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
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
using testing::read_text;
using testing::TempDir;
using testing::write_text;

std::size_t open_descriptors() {
  std::size_t n = 0;
  for (const auto& entry : stdfs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

class LogAppendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = event_store_open(dir_.path());
    ASSERT_TRUE(opened) << opened.error().render();
    log_ = *opened;
    // Each sync is recorded with the size its file had then; `failing` names paths whose
    // sync fails.
    log_->sync_file = [this](files::FileHandle& file, const stdfs::path& path) -> Result<> {
      std::lock_guard lock(mutex_);
      synced_.push_back(path);
      if (auto status = file.status()) sizes_[path] = status->size;
      if (failing_ == path) return fail("disk on fire");
      return {};
    };
  }
  stdfs::path log_path(std::string_view chat) const { return event_log_chat_path(*log_, chat); }
  bool known(const std::string& id) {
    std::lock_guard lock(log_->known_event_ids.mutex);
    return log_->known_event_ids.value.contains(id);
  }
  std::vector<bool> append_all(const std::vector<ChatEventWire>& events) {
    auto r = event_log_append_all(*log_, events);
    EXPECT_TRUE(r) << r.error().render();
    return r.value_or(std::vector<bool>{});
  }
  std::multiset<stdfs::path> synced() {
    std::lock_guard lock(mutex_);
    return {synced_.begin(), synced_.end()};
  }
  void forget_syncs() {
    std::lock_guard lock(mutex_);
    synced_.clear();
    sizes_.clear();
  }

  TempDir dir_;
  std::shared_ptr<EventLog> log_;
  std::mutex mutex_;
  std::vector<stdfs::path> synced_;
  std::map<stdfs::path, std::uintmax_t> sizes_;
  stdfs::path failing_;
};

// Each log a batch writes gets one write and one sync that sees all its lines, and the
// folder one sync when a log was created; the results follow the one-by-one rules.
TEST_F(LogAppendTest, ABatchSyncsEachLogItWroteOnceAfterAllItsLines) {
  const std::vector<ChatEventWire> first = {
      message_created("e1", "m1", 1, "c1"),
      message_created("e2", "m2", 2, "c2"),
      message_created("e1", "m1", 1, "c1"),  // the same event again
      message_created("e3", "m3", 3, "c1"),
  };
  EXPECT_EQ(append_all(first), (std::vector<bool>{true, true, false, true}));
  EXPECT_EQ(read_text(log_path("c1")), log_line(first[0]) + log_line(first[3]));
  EXPECT_EQ(read_text(log_path("c2")), log_line(first[1]));
  EXPECT_EQ(synced(), (std::multiset<stdfs::path>{log_path("c1"), log_path("c2"), dir_.path()}));
  EXPECT_EQ(sizes_[log_path("c1")], stdfs::file_size(log_path("c1")));
  EXPECT_EQ(sizes_[log_path("c2")], stdfs::file_size(log_path("c2")));

  forget_syncs();
  EXPECT_EQ(append_all({message_created("e4", "m4", 4, "c2")}), std::vector<bool>{true});
  EXPECT_EQ(synced(), std::multiset<stdfs::path>{log_path("c2")});
  EXPECT_EQ(append_all({message_created("e4", "m4", 4, "c2")}), std::vector<bool>{false});
}

// A deletion in a batch is recorded after the events before it are in the log, and the
// events after it see it.
TEST_F(LogAppendTest, ADeletionInABatchTakesEffectInItsPlace) {
  ChatEventWire edit = make_event("MessageEdited", "e3", "c1", 3, message_payload("m1", "c1", "x"));
  const std::vector<ChatEventWire> batch = {message_created("e1", "m1", 1),
                                            message_tombstoned("t1", "m1", 2), edit,
                                            message_created("e4", "m2", 4)};
  EXPECT_EQ(append_all(batch), (std::vector<bool>{true, true, false, true}));
  EXPECT_EQ(read_text(log_path("c1")), log_line(batch[3]));
  EXPECT_TRUE(known("t1"));
}

// A failed sync fails the batch with "sync <log>: <cause>": that log's lines are cut off
// and their identifiers forgotten, so the redelivery is stored once; the other logs keep
// theirs.
TEST_F(LogAppendTest, AFailedSyncCutsItsLinesAndForgetsThem) {
  ASSERT_EQ(append_all({message_created("e0", "m0", 0, "c2")}), std::vector<bool>{true});
  const std::string before = read_text(log_path("c2"));
  failing_ = log_path("c2");
  const std::vector<ChatEventWire> batch = {message_created("e1", "m1", 1, "c1"),
                                            message_created("e2", "m2", 2, "c2")};
  auto r = event_log_append_all(*log_, batch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), fmt::format("sync {}: disk on fire", log_path("c2").string()));
  EXPECT_EQ(read_text(log_path("c2")), before);
  EXPECT_FALSE(known("e2"));
  EXPECT_TRUE(known("e1"));
  EXPECT_EQ(read_text(log_path("c1")), log_line(batch[0]));

  failing_.clear();
  EXPECT_EQ(append_all(batch), (std::vector<bool>{false, true}));
  EXPECT_EQ(read_text(log_path("c2")), before + log_line(batch[1]));

  failing_ = dir_.path();  // a created log whose name may not last
  auto created = event_log_append(*log_, message_created("e5", "m5", 5, "c5"));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().render(), fmt::format("sync {}: disk on fire", dir_.path().string()));
  EXPECT_FALSE(known("e5"));
}

// A copy of an event that another append is still storing is said to be held only once
// that append has synced it; when that append fails, the copy is stored instead.
TEST_F(LogAppendTest, ACopyBeingStoredElsewhereIsHeldOnlyOnceThatAppendEnds) {
  for (const bool first_fails : {false, true}) {
    SCOPED_TRACE(first_fails ? "the first append fails" : "the first append succeeds");
    TempDir dir;
    std::shared_ptr<EventLog> log = event_store_open(dir.path()).value();
    const stdfs::path slow = event_log_chat_path(*log, "slow");
    std::mutex mutex;
    std::condition_variable changed;
    bool slow_entered = false, fast_synced = false, released = false;
    int slow_syncs = 0;
    log->sync_file = [&](files::FileHandle&, const stdfs::path& path) -> Result<> {
      std::unique_lock lock(mutex);
      if (path != slow) {
        fast_synced = fast_synced || path != dir.path();
        changed.notify_all();
        return {};
      }
      if (++slow_syncs > 1) return {};
      slow_entered = true;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
      if (first_fails) return fail("disk on fire");
      return {};
    };
    const ChatEventWire copy = message_created("e1", "m1", 1, "slow");
    auto first = std::async(std::launch::async, [&] {
      return event_log_append_all(*log, std::vector<ChatEventWire>{copy});
    });
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return slow_entered; });
    }
    auto second = std::async(std::launch::async, [&] {
      return event_log_append_all(
          *log, std::vector<ChatEventWire>{copy, message_created("e2", "m2", 2, "fast")});
    });
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return fast_synced; });
    }
    // Its own event synced, the second append would return now if it took the copy as held.
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
    EXPECT_EQ(first.get().has_value(), !first_fails);
    const auto stored = second.get();
    ASSERT_TRUE(stored) << stored.error().render();
    EXPECT_EQ(*stored, (std::vector<bool>{first_fails, true}));
    EXPECT_EQ(read_text(slow), log_line(copy));
  }
}

// A kept handle never writes to a file that is no longer the log: after a rewrite, a
// deletion or a change from outside, the next append lands in the log at its path.
TEST_F(LogAppendTest, AKeptHandleFollowsTheLogThroughRewritesAndDeletions) {
  const ChatEventWire first = message_created("e1", "m1", 1);
  const ChatEventWire next = message_created("e9", "m9", 9);
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string expected;  // the log after `next` is appended
  } cases[] = {
      {"replaced", [&] { ASSERT_TRUE(event_log_replace_chat(*log_, "c1", {})); }, log_line(next)},
      {"scrubbed", [&] { ASSERT_TRUE(event_log_scrub_message(*log_, "c1", "m1")); },
       log_line(next)},
      {"deleted from outside", [&] { stdfs::remove(log_path("c1")); }, log_line(next)},
      {"renamed over from outside",
       [&] {
         write_text(dir_ / "other", "");
         stdfs::rename(dir_ / "other", log_path("c1"));
       },
       log_line(next)},
      {"torn from outside", [&] { write_text(log_path("c1"), log_line(first) + "{\"v\":1,"); },
       log_line(first) + log_line(next)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove(log_path("c1"));
    {
      std::lock_guard lock(log_->known_event_ids.mutex);
      log_->known_event_ids.value.erase("e1");
      log_->known_event_ids.value.erase("e9");
    }
    ASSERT_EQ(append_all({first}), std::vector<bool>{true});
    c.change();
    EXPECT_EQ(append_all({next}), std::vector<bool>{true});
    EXPECT_EQ(read_text(log_path("c1")), c.expected);
  }

  // A deleted chat's log is gone with its handle, and stays gone.
  ChatEventWire deletion = make_event("ChatTombstoned", "d1", "c1", 10, json::Value::object());
  ASSERT_TRUE(event_log_record_chat_tombstone(*log_, deletion));
  EXPECT_EQ(append_all({message_created("e10", "m10", 11)}), std::vector<bool>{false});
  EXPECT_FALSE(stdfs::exists(log_path("c1")));
}

// Past the cache's size the least recently used handles are closed: descriptors stay
// bounded and every log holds its lines.
TEST_F(LogAppendTest, ManyChatsKeepAtMostTheCacheSizeOpen) {
  const std::size_t before = open_descriptors();
  const std::size_t chats = kMaxAppendHandles + 16;
  for (int round = 0; round < 2; ++round) {
    std::vector<ChatEventWire> batch;
    for (std::size_t c = 0; c < chats; ++c)
      batch.push_back(message_created(fmt::format("e{}-{}", round, c), fmt::format("m{}", c), round,
                                      fmt::format("c{}", c)));
    EXPECT_EQ(append_all(batch), std::vector<bool>(chats, true));
  }
  EXPECT_LE(open_descriptors(), before + kMaxAppendHandles);
  {
    std::lock_guard lock(log_->append_handles.mutex);
    EXPECT_EQ(log_->append_handles.value.size(), kMaxAppendHandles);
  }
  for (std::size_t c = 0; c < chats; ++c) {
    const std::string chat = fmt::format("c{}", c);
    EXPECT_EQ(
        read_text(log_path(chat)),
        log_line(message_created(fmt::format("e0-{}", c), fmt::format("m{}", c), 0, chat)) +
            log_line(message_created(fmt::format("e1-{}", c), fmt::format("m{}", c), 1, chat)));
  }
  log_.reset();  // the store closes what it kept
  EXPECT_EQ(open_descriptors(), before);
}

// The syncs of every batch run on the callers and one pool started once: however many
// batches, no more threads ever sync than the callers and the pool's share, and no more
// sync at once. A caller's sync waits until a thread of the pool has taken one too, so the
// pool's help is seen whatever the scheduler runs first.
TEST_F(LogAppendTest, SyncsRunOnAFixedPoolWhateverTheBatches) {
  static std::atomic<int> generation = 0;
  const int mine = ++generation;
  static thread_local int caller_of = 0;  // `mine` on this test's caller threads
  std::atomic<int> threads = 0, running = 0, most_running = 0;
  std::mutex helped_mutex;
  std::condition_variable helped_changed;
  bool helped = false;
  log_->sync_file = [&](files::FileHandle&, const stdfs::path&) -> Result<> {
    thread_local int seen = 0;
    if (seen != mine) {
      seen = mine;
      ++threads;
    }
    const int now = ++running;
    int most = most_running.load();
    while (now > most && !most_running.compare_exchange_weak(most, now)) {
    }
    {
      std::unique_lock lock(helped_mutex);
      if (caller_of != mine) {
        helped = true;
        helped_changed.notify_all();
      } else {
        // Bounded only so that a pool that never helps fails the test rather than hangs it.
        helped_changed.wait_for(lock, std::chrono::seconds(20), [&] { return helped; });
      }
    }
    --running;
    return {};
  };
  constexpr int kCallers = 3, kRounds = 6, kChats = 2 * kMaxSyncThreads;
  {
    std::vector<std::jthread> callers;
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back([&, c] {
        caller_of = mine;
        for (int round = 0; round < kRounds; ++round) {
          std::vector<ChatEventWire> batch;
          for (int chat = 0; chat < kChats; ++chat)
            batch.push_back(message_created(fmt::format("e{}-{}-{}", c, round, chat), "m", round,
                                            fmt::format("c{}-{}", c, chat)));
          auto stored = event_log_append_all(*log_, batch);
          EXPECT_TRUE(stored && std::ranges::all_of(*stored, [](bool b) { return b; }));
        }
      });
    }
  }
  const int bound = kCallers + static_cast<int>(kMaxSyncThreads) - 1;
  EXPECT_LE(threads.load(), bound);
  EXPECT_LE(most_running.load(), bound);
  EXPECT_TRUE(helped);  // the pool did help
}

// An idle handle is closed once its time is up, with no later append to do it; the log
// takes appends as before.
TEST_F(LogAppendTest, AnIdleHandleIsClosedWithoutALaterAppend) {
  log_->append_handle_idle = std::chrono::milliseconds(20);
  const std::size_t before = open_descriptors();
  ASSERT_EQ(append_all({message_created("e1", "m1", 1)}), std::vector<bool>{true});
  EXPECT_EQ(open_descriptors(), before + 1);
  auto kept = [&] {
    std::lock_guard lock(log_->append_handles.mutex);
    return log_->append_handles.value.size();
  };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (kept() > 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(kept(), 0u);
  EXPECT_EQ(open_descriptors(), before);
  ASSERT_EQ(append_all({message_created("e2", "m2", 2)}), std::vector<bool>{true});
  EXPECT_EQ(read_text(log_path("c1")),
            log_line(message_created("e1", "m1", 1)) + log_line(message_created("e2", "m2", 2)));
}

}  // namespace
}  // namespace vyr_core::storage
