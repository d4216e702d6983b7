// CatchUpFrames over a queue filled beforehand, with a catch-up of one pause between two
// writes; what is handled, and when, is recorded as the messages' wire text.
#include "sync/protocol/inbound_frames.h"

#include <string>
#include <vector>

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
  auto message = wire_message_from_json_str(frame->data);
  if (!message) return {std::unexpected(std::move(message.error())), {}};
  return {LiveStep::kContinue, std::move(*message)};
}

awaitable<Result<LiveStep>> record(std::vector<std::string>* handled, WireMessage m) {
  handled->push_back(text_of(m));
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
  CatchUpFrames frames(
      rx, time,
      [&seen](std::optional<InboundFrame> frame) {
        ++seen.opened;
        return open_text(std::move(frame));
      },
      [&seen](WireMessage m) { return record(&seen.handled, std::move(m)); });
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
    for (const WireMessage& m : c.at_once) expected.push_back(text_of(m));
    expected.emplace_back(kPause);
    for (std::size_t i = c.at_once.size(); i < c.sent.size(); ++i) {
      expected.push_back(text_of(c.sent[i]));
    }
    expected.emplace_back(kResumed);
    EXPECT_EQ(run_on(rt, handled_during_catch_up(time, c.sent, c.sent.size())), expected) << c.name;
  }
}

TEST(CatchUpFrames, PeerIsLeftUnreadOnceTheBoundIsHeld) {
  ManualClock time;
  std::vector<WireMessage> sent;
  for (std::size_t i = 0; i < kMaxHeldRequests + 10; ++i) sent.push_back(cancel(int(i)));
  runtime::Runtime rt({.worker_threads = 1});
  const std::vector<std::string> handled =
      run_on(rt, handled_during_catch_up(time, sent, kMaxHeldRequests));
  // Nothing is handled before the pause, exactly the bound at it, in the order sent.
  ASSERT_GE(handled.size(), kMaxHeldRequests + 2);
  EXPECT_EQ(handled[0], kPause);
  for (std::size_t i = 0; i < kMaxHeldRequests; ++i) {
    EXPECT_EQ(handled[1 + i], text_of(sent[i])) << i;
  }
  EXPECT_EQ(handled[1 + kMaxHeldRequests], kResumed);
}

}  // namespace
}  // namespace vyr_core::sync
