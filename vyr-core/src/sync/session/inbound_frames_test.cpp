// CatchUpFrames over a queue filled beforehand, with a catch-up of one pause between two
// writes; what is handled, and when, is recorded as the messages' wire text.
#include "sync/session/inbound_frames.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "async_test.h"
#include "runtime/runtime.h"

namespace vyr_core::sync {
namespace {

using boost::asio::awaitable;
using testing::run_on;
using testing::settle;

std::string text_of(const WireMessage& m) { return wire_message_to_json_string(m); }

WireMessage ack(std::int64_t physical_ms) { return wire::Ack{{physical_ms, 0, "peer"}}; }
WireMessage cancel(int i) { return wire::BlobCancel{std::to_string(i)}; }

OpenedFrame open_text(std::optional<InboundFrame> frame) {
  if (!frame || frame->kind == InboundFrame::Kind::kFailed) return {LiveStep::kEnd, {}};
  if (frame->kind == InboundFrame::Kind::kBinary) return {};  // passed over, as sessions do
  auto message = wire_message_from_json_str(frame->data);
  if (!message) return {std::unexpected(std::move(message.error())), {}};
  return {LiveStep::kContinue, std::move(*message)};
}

// Marks what was handled beside the catch-up's write, where nothing may be written.
constexpr std::string_view kBeside = "beside the write: ";

awaitable<Result<LiveStep>> record(std::vector<std::string>* handled,
                                   std::vector<WireMessage> batch, bool beside_write) {
  for (const WireMessage& m : batch)
    handled->push_back(fmt::format("{}{}", beside_write ? kBeside : "", text_of(m)));
  co_return LiveStep::kContinue;
}

// Marks of the catch-up's pause in what was handled.
constexpr std::string_view kPause = "pause";
constexpr std::string_view kResumed = "resumed";

// What a catch-up took from the peer and handled, the marks of its pause among them.
struct Seen {
  std::size_t opened = 0;
  std::vector<std::string> handled;
};

// Writes; once `taken` frames were opened, lets whatever else may be taken be taken,
// pauses and writes again.
awaitable<Result<>> write_with_one_pause(CatchUpFrames* frames, Seen* seen, std::size_t taken) {
  while (seen->opened < taken) co_await settle();
  co_await settle();
  seen->handled.emplace_back(kPause);
  (void)co_await frames->handle_held();
  seen->handled.emplace_back(kResumed);
  co_return Result<>();
}

// What one catch-up handled while the peer sent `sent` before its first write, the pause
// waiting for `taken` of them.
awaitable<std::vector<std::string>> handled_during_catch_up(const Clock& time,
                                                            std::vector<WireMessage> sent,
                                                            std::size_t taken) {
  auto [tx, rx] = runtime::make_queue<InboundFrame>(sent.size());
  for (const WireMessage& m : sent) {
    InboundFrame frame{InboundFrame::Kind::kText, text_of(m), {}};
    EXPECT_TRUE(tx.try_send(frame));
  }
  Seen seen;
  InboundBytes bytes;
  CatchUpFrames frames(
      rx, bytes, time,
      [&seen](std::optional<InboundFrame> frame) {
        ++seen.opened;
        return open_text(std::move(frame));
      },
      [&seen](std::vector<WireMessage> batch, bool beside_write) {
        return record(&seen.handled, std::move(batch), beside_write);
      });
  auto step = co_await testing::soon(frames.catch_up(write_with_one_pause(&frames, &seen, taken)));
  EXPECT_TRUE(step && *step == LiveStep::kContinue);
  co_return seen.handled;
}

TEST(CatchUpFrames, AcknowledgementsAreHandledAtOnceUnlessAMessageIsHeldBeforeThem) {
  ManualClock time;
  const std::int64_t now = time.wall_ms();
  const std::int64_t far_ahead = now + 10 * 60 * 1000;  // refused, and so answered
  struct Case {
    const char* name;
    std::vector<WireMessage> sent;
    std::vector<WireMessage> at_once;  // the rest waits for the pause, in its order
  };
  const std::vector<Case> cases = {
      {"acks alone", {ack(now - 2), ack(now - 1)}, {ack(now - 2), ack(now - 1)}},
      {"ack behind a request", {ack(now - 2), cancel(1), ack(now - 1)}, {ack(now - 2)}},
      {"ack behind a refused ack", {ack(far_ahead), ack(now - 1)}, {}},
  };
  runtime::Runtime rt({.worker_threads = 1});  // one thread: settling lets every task run
  for (const Case& c : cases) {
    std::vector<std::string> expected;
    for (const WireMessage& m : c.at_once)
      expected.push_back(fmt::format("{}{}", kBeside, text_of(m)));
    expected.emplace_back(kPause);
    for (std::size_t i = c.at_once.size(); i < c.sent.size(); ++i) {
      expected.push_back(text_of(c.sent[i]));
    }
    expected.emplace_back(kResumed);
    EXPECT_EQ(run_on(rt, handled_during_catch_up(time, c.sent, c.sent.size())), expected) << c.name;
  }
}

// Whatever is held counts, acknowledgements held behind a request too: a peer that sends
// one request and then only acknowledgements is left unread at the bound as well.
TEST(CatchUpFrames, PeerIsLeftUnreadOnceTheBoundIsHeld) {
  ManualClock time;
  const std::int64_t now = time.wall_ms();
  std::vector<WireMessage> requests, acks_behind_one;
  for (std::size_t i = 0; i < kMaxHeldRequests + 10; ++i) {
    requests.push_back(cancel(int(i)));
    acks_behind_one.push_back(i == 0 ? cancel(0) : ack(now - 1000 + std::int64_t(i)));
  }
  runtime::Runtime rt({.worker_threads = 1});
  for (const auto& [name, sent] :
       {std::pair{"requests", requests},
        std::pair{"acknowledgements behind a request", acks_behind_one}}) {
    const std::vector<std::string> handled =
        run_on(rt, handled_during_catch_up(time, sent, kMaxHeldRequests));
    // Nothing is handled before the pause, exactly the bound at it, in the order sent.
    ASSERT_GE(handled.size(), kMaxHeldRequests + 2) << name;
    EXPECT_EQ(handled[0], kPause) << name;
    for (std::size_t i = 0; i < kMaxHeldRequests; ++i) {
      EXPECT_EQ(handled[1 + i], text_of(sent[i])) << name << " " << i;
    }
    EXPECT_EQ(handled[1 + kMaxHeldRequests], kResumed) << name;
  }
}

// A wake-up takes the frames queued behind the first up to the frame or byte bound, or up
// to a frame that ends the session, in their order.
TEST(InboundBatch, TakesQueuedFramesUpToItsBounds) {
  const std::string big(400 * 1024, 'x');
  struct Case {
    const char* name;
    std::vector<InboundFrame> queued;
    std::size_t messages;  // in the first batch
    bool ends;
  };
  auto texts = [](std::size_t n, std::size_t bytes) {
    std::vector<InboundFrame> frames;
    for (std::size_t i = 0; i < n; ++i) {
      const WireMessage m = wire::BlobCancel{std::to_string(i) + std::string(bytes, 'c')};
      frames.push_back({InboundFrame::Kind::kText, text_of(m), {}});
    }
    return frames;
  };
  std::vector<InboundFrame> failed = texts(3, 0);
  failed.push_back({InboundFrame::Kind::kFailed, {}, boost::asio::error::eof});
  failed.push_back({InboundFrame::Kind::kText, text_of(cancel(9)), {}});
  std::vector<InboundFrame> binary = texts(2, 0);
  binary.insert(binary.begin() + 1, {InboundFrame::Kind::kBinary, "raw", {}});
  const std::vector<Case> cases = {
      {"at the frame bound", texts(kMaxBatchFrames + 5, 0), kMaxBatchFrames, false},
      {"at the byte bound", texts(5, big.size()), 3, false},  // 3 x 400 KiB >= 1 MiB
      {"up to a failed read", failed, 3, true},
      {"past a binary frame", binary, 2, false},
  };
  for (const Case& c : cases) {
    auto [tx, rx] = runtime::make_queue<InboundFrame>(c.queued.size());
    InboundBytes bytes;
    std::vector<std::string> queued;
    for (InboundFrame frame : c.queued) {
      if (frame.kind == InboundFrame::Kind::kText) queued.push_back(frame.data);
      ASSERT_TRUE(tx.try_send(frame));
    }
    OpenedBatch batch = take_opened_batch(rx.try_recv(), rx, bytes, open_text);
    ASSERT_EQ(batch.messages.size(), c.messages) << c.name;
    for (std::size_t i = 0; i < c.messages; ++i)
      EXPECT_EQ(text_of(batch.messages[i]), queued[i]) << c.name << " " << i;
    EXPECT_EQ(batch.end && *batch.end == LiveStep::kEnd, c.ends) << c.name;
  }
}

// An acknowledgement is passed over only for the one right behind it that does all it
// would: both accepted now, the later stamp at least as high.
TEST(InboundBatch, AnAckIsPassedOverOnlyForAnAcceptedOneAtLeastAsHighBehindIt) {
  ManualClock time;
  const std::int64_t now = time.wall_ms();
  const std::int64_t far_ahead = now + 10 * 60 * 1000;
  struct Case {
    const char* name;
    std::vector<WireMessage> batch;
    std::vector<bool> passed_over;
  };
  const std::vector<Case> cases = {
      {"a rising run", {ack(now - 3), ack(now - 2), ack(now - 1)}, {true, true, false}},
      {"an equal one behind", {ack(now - 2), ack(now - 2)}, {true, false}},
      {"a lower one behind", {ack(now - 1), ack(now - 2)}, {false, false}},
      {"a refused one behind", {ack(now - 1), ack(far_ahead)}, {false, false}},
      {"a refused one first", {ack(far_ahead), ack(far_ahead)}, {false, false}},
      {"another message between", {ack(now - 2), cancel(1), ack(now - 1)}, {false, false, false}},
  };
  for (const Case& c : cases) {
    std::vector<bool> passed;
    for (std::size_t i = 0; i < c.batch.size(); ++i)
      passed.push_back(ack_superseded_by_next(c.batch, i, time));
    EXPECT_EQ(passed, c.passed_over) << c.name;
  }
}

}  // namespace
}  // namespace vyr_core::sync
