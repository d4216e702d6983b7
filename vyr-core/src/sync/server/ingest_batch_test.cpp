// A server session taking a burst of the peer's frames: the replies keep the frames' order,
// and no Ack leaves before the sync of the lines it covers has returned.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log.h"
#include "storage/eventlog.h"
#include "sync/server/server_session.h"
#include "sync/session/inbound_frames.h"
#include "sync_test_peer.h"

namespace vyr_core::sync {
namespace {

using namespace vyr_core::testing;
using asio::awaitable;

constexpr std::int64_t kT = 1'700'000'000'000;  // the test clock's start

// The sizes of the logs at the moment their syncs returned; a sync that is slow makes an
// Ack sent too early show.
struct SyncRecord {
  std::mutex mutex;
  std::map<std::string, std::uintmax_t> synced;  // log file name -> size
  std::map<std::string, int> syncs;              // log file name -> syncs so far
  std::chrono::milliseconds delay{20};
  std::atomic<bool> released{true};  // syncs wait while false
  bool fail = false;

  int sync_count(const std::string& name) {
    std::lock_guard lock(mutex);
    return syncs[name];
  }

  std::uintmax_t synced_size(const std::string& name) {
    std::lock_guard lock(mutex);
    return synced[name];
  }
};

void record_syncs(storage::EventLog& log, std::shared_ptr<SyncRecord> record) {
  log.sync_file = [record](files::FileHandle& file, const std::filesystem::path& path) -> Result<> {
    std::this_thread::sleep_for(record->delay);
    while (!record->released) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (record->fail) return fail("no space left on device");
    std::lock_guard lock(record->mutex);
    if (auto status = file.status()) record->synced[path.filename().string()] = status->size;
    ++record->syncs[path.filename().string()];
    return {};
  };
}

std::uintmax_t line_bytes(const ChatEventWire& e) {
  std::string line;
  chat_event_wire_write_json(e, line);
  return line.size() + 1;
}

using Session = awaitable<void> (*)(TestServer&, std::string, std::shared_ptr<SyncRecord>);

// How many events of chat-a the server holds after `session` ran against it, its syncs
// recorded in `record`.
std::size_t stored_after(Session session, std::shared_ptr<SyncRecord> record) {
  Pairing p = test_pairing("p1");
  TestServer srv({p});
  record_syncs(*srv.ctx->event_log, record);
  srv.start();
  run_on(srv.rt, session(srv, p.secretB64, record));
  auto stored = storage::event_log_read_chat(*srv.ctx->event_log, "chat-a");
  EXPECT_TRUE(stored) << stored.error().render();
  return stored ? stored->size() : 0;
}

awaitable<void> burst(TestServer& srv, std::string secret, std::shared_ptr<SyncRecord> record) {
  TestPeer peer(srv.rt.executor());
  co_await peer.join(srv.port, secret, "phone-1", stamp(kT));
  const ChatEventWire e1 = test_event("chat-a", "e1", stamp(kT + 1, 0, "phone-1"), "phone-1");
  const ChatEventWire e2 = test_event("chat-b", "e2", stamp(kT + 2, 0, "phone-1"), "phone-1");
  const ChatEventWire e3 = test_event("chat-a", "e3", stamp(kT + 3, 0, "phone-1"), "phone-1");
  const ChatEventWire skewed =
      test_event("chat-a", "skew", stamp(kT + 300'001, 0, "phone-1"), "phone-1");
  const ChatEventWire e5 = test_event("chat-b", "e5", stamp(kT + 5, 0, "phone-1"), "phone-1");
  const std::vector<WireMessage> sent = {
      event_message_of(e1),
      event_message_of(e2),
      wire::Ack{stamp(kT - 1)},
      wire::BlobRequest{std::string(64, 'f'), "image"},
      event_message_of(e1),  // again: acknowledged, not stored
      event_message_of(e3),
      event_message_of(skewed),
      wire::BlobCancel{std::string(64, 'e')},
      event_message_of(e5),
  };
  for (const WireMessage& m : sent) co_await peer.send_sealed(m);

  const WireMessage missing = wire::BlobMissing{std::string(64, 'f')};
  const WireMessage refusal =
      wire::Error{"clock_skew", "Remote event clock is more than 5 minutes ahead"};
  // Each Ack with the log and the bytes that must be synced before it.
  struct Reply {
    WireMessage message;
    std::string log;
    std::uintmax_t synced = 0;
  };
  const std::vector<Reply> expected = {
      {wire::Ack{e1.hlc}, "chat-a.ndjson", line_bytes(e1)},
      {wire::Ack{e2.hlc}, "chat-b.ndjson", line_bytes(e2)},
      {missing, "", 0},
      {wire::Ack{e1.hlc}, "chat-a.ndjson", line_bytes(e1)},
      {wire::Ack{e3.hlc}, "chat-a.ndjson", line_bytes(e1) + line_bytes(e3)},
      {refusal, "", 0},
      {wire::Ack{e5.hlc}, "chat-b.ndjson", line_bytes(e2) + line_bytes(e5)},
  };
  for (const Reply& reply : expected) {
    auto got = co_await peer.read_sealed();
    EXPECT_EQ(wire_message_to_json_string(got), wire_message_to_json_string(reply.message));
    if (!reply.log.empty()) {
      EXPECT_GE(record->synced_size(reply.log), reply.synced)
          << "acknowledged before its sync: " << wire_message_to_json_string(got);
    }
  }
}

TEST(ServerIngestBatch, ABurstIsAnsweredInOrderEachAckAfterItsSync) {
  EXPECT_EQ(stored_after(&burst, std::make_shared<SyncRecord>()), 2u);
}

awaitable<void> failed_sync(TestServer& srv, std::string secret) {
  TestPeer peer(srv.rt.executor());
  co_await peer.join(srv.port, secret, "phone-1", stamp(kT));
  const WireMessage sent =
      event_message_of(test_event("chat-a", "e1", stamp(kT + 1, 0, "phone-1"), "phone-1"));
  co_await peer.send_sealed(sent);
  EXPECT_TRUE(co_await peer.ended());
}

TEST(ServerIngestBatch, AFailedSyncEndsTheSessionWithoutAnAck) {
  Pairing p = test_pairing("p1");
  TestServer srv({p});
  auto record = std::make_shared<SyncRecord>();
  record->fail = true;
  record_syncs(*srv.ctx->event_log, record);
  srv.start();
  log::Capture cap;
  run_on(srv.rt, failed_sync(srv, p.secretB64));
  auto warnings = cap.texts(kServerLogTarget, log::Level::warn);
  ASSERT_FALSE(warnings.empty());
  EXPECT_NE(warnings[0].find("ending the session: sync "), std::string::npos) << warnings[0];
  auto stored = storage::event_log_read_chat(*srv.ctx->event_log, "chat-a");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->empty());
}

// Events that arrive while an append syncs are taken meanwhile and wait for it, then go in
// one append together: more frames than the reader reads ahead (kMaxBatchFrames), sent
// behind the first, cost one more sync, and each Ack still leaves only once the sync of
// its line has returned.
awaitable<void> events_behind_a_sync(TestServer& srv, std::string secret,
                                     std::shared_ptr<SyncRecord> record) {
  TestPeer peer(srv.rt.executor());
  co_await peer.join(srv.port, secret, "phone-1", stamp(kT));
  std::vector<ChatEventWire> sent;
  for (int i = 1; i <= int(kMaxBatchFrames) + 100; ++i) {
    sent.push_back(
        test_event("chat-a", "e" + std::to_string(i), stamp(kT + i, 0, "phone-1"), "phone-1"));
  }
  // The first append's sync waits until the others have arrived.
  record->released = false;
  for (const ChatEventWire& e : sent) co_await peer.send_sealed(event_message_of(e));
  asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::seconds(3));
  co_await pause.async_wait(asio::use_awaitable);
  record->released = true;
  std::uintmax_t bytes = 0;
  for (const ChatEventWire& e : sent) {
    bytes += line_bytes(e);
    auto got = co_await peer.read_sealed();
    EXPECT_EQ(wire_message_to_json_string(got), wire_message_to_json_string(wire::Ack{e.hlc}));
    EXPECT_GE(record->synced_size("chat-a.ndjson"), bytes)
        << "acknowledged before its sync: " << e.eventId;
  }
  EXPECT_EQ(record->sync_count("chat-a.ndjson"), 2);
}

TEST(ServerIngestBatch, EventsArrivingDuringASyncShareTheNextAppend) {
  EXPECT_EQ(stored_after(&events_behind_a_sync, std::make_shared<SyncRecord>()),
            kMaxBatchFrames + 100);
}

}  // namespace
}  // namespace vyr_core::sync
