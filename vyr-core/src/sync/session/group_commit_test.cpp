// GroupCommit over a real store whose syncs wait for the test: what is acknowledged, in which
// appends, and when more than one coroutine of a session calls it at once.
#include "sync/session/group_commit.h"

#include <latch>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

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

}  // namespace
}  // namespace vyr_core::sync
