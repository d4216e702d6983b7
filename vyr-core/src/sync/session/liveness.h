#pragma once
// Whether a live session's peer is still there, on either side.
//
// A connection can die without a word: a laptop sleeps, a Wi-Fi hand-over or a NAT that
// forgot its mapping leaves both sockets open and nothing arriving, and a middlebox answers
// TCP's keep-alive for the peer. So each side pings on its live loop's tick (the peer's
// WebSocket answers on its own), and a watch beside the loop ends a session that has heard
// nothing for `silent_ticks` ticks. Traffic is any byte received, or a send of ours that
// had to wait for room and then moved bytes: a blob served for minutes to a slow reader, or
// a long catch-up, is not silence, while a ping or an event copied into the kernel's
// buffer of a frozen connection proves nothing. A session that holds the peer's frames
// unread (its own reader is full) is not silent either.
//
// The watch also answers a probe from another session (LiveProbe): a device that comes
// back while its old session still holds its place gets in when that session cannot show,
// within `probe_deadline`, that its peer answers. A session found dead closes its socket,
// which ends every read and write of the session, and tells how it ended (ended_by()).
//
// The record of a session (SessionRecord) logs its start and its end at info, naming the
// device, the cause of the end and the events each way.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/signals.h"
#include "sync/protocol/frame_writes.h"

namespace spdlog {
class logger;
}

namespace vyr_core::sync {

class InboundBytes;

// The timings of liveness; the defaults are the product's, tests shrink them.
struct LivenessTimings {
  // Each side pings once a tick.
  std::chrono::milliseconds tick{15'000};
  // A session that heard nothing for this many ticks is dead.
  unsigned silent_ticks = 3;
  // How long a session held by a returning device's id has to show that its peer answers.
  std::chrono::milliseconds probe_deadline{3'000};
  // The wait before the next attempt after a session that was live ended by a failure or
  // silence: the peer was reachable, so the error back-off does not apply.
  std::chrono::milliseconds retry_delay{2'000};

  std::chrono::milliseconds silence() const { return tick * silent_ticks; }
};

// The text of a session ended by silence: "no answer for 45 s".
std::string no_answer_text(const LivenessTimings& t);

// Asks, from any thread, whether the session that holds a device's place still hears its
// peer. Shared by the session (its watch answers) and the registry of live sessions.
class LiveProbe {
 public:
  // True: the peer answered within the probe deadline; false or "channel closed": the
  // session is gone (it ended, or ends now as replaced).
  runtime::OneshotReceiver<bool> ask();

 private:
  friend class LivenessWatch;
  // Answers every probe waiting; once `gone`, later probes are answered at once.
  void answer(bool alive, bool gone);

  std::mutex mutex_;
  std::vector<runtime::OneshotSender<bool>> asking_;
  bool gone_ = false;
  runtime::Notify asked_;  // the watch waits for a probe
};

// How a session's watch ended it.
enum class LivenessEnd { kNoAnswer, kReplaced };

// Watches one session; runs on the session's strand beside its loop and reader. Borrows
// `ws` and `inbound`, which outlive it.
class LivenessWatch {
 public:
  LivenessWatch(WebSocket& ws, const InboundBytes& inbound, LivenessTimings timings,
                std::shared_ptr<LiveProbe> probe);
  LivenessWatch(const LivenessWatch&) = delete;
  LivenessWatch& operator=(const LivenessWatch&) = delete;
  ~LivenessWatch();

  // Watches until the session is found dead, then closes its socket (after `on_end`) and
  // waits to be cancelled: the session ends by its own failing reads and writes.
  boost::asio::awaitable<void> run();

  // Signalled when a probe wants a ping sent now; the session's loop sends it.
  runtime::Notify& ping_wanted() { return ping_wanted_; }
  // Called once, on the strand, as the session is found dead, before its socket closes.
  void on_end(std::function<void(LivenessEnd)> f) { on_end_ = std::move(f); }
  std::optional<LivenessEnd> ended_by() const { return ended_by_; }
  const LivenessTimings& timings() const { return timings_; }

 private:
  using Traffic = WriteBatchStream<boost::beast::tcp_stream>::Traffic;
  // Takes a sample of the traffic: whether anything was heard since the one before.
  bool heard();
  boost::asio::awaitable<void> answer_probe();
  void end(LivenessEnd why);

  WebSocket& ws_;
  const InboundBytes& inbound_;
  LivenessTimings timings_;
  std::shared_ptr<LiveProbe> probe_;
  runtime::Notify ping_wanted_;
  std::function<void(LivenessEnd)> on_end_;
  std::optional<LivenessEnd> ended_by_;
  Traffic last_;
  std::chrono::steady_clock::time_point last_heard_;
  unsigned sending_samples_ = 0;  // samples in a row that found a send under way
};

// A session's start and end in the log. Logs the start at once; the end when end() is
// called, or as it is destroyed with no end given ("stopped": the session's task was
// stopped). The first cause given holds.
class SessionRecord {
 public:
  SessionRecord(spdlog::logger& log, std::string device, std::string peer);
  SessionRecord(const SessionRecord&) = delete;
  SessionRecord& operator=(const SessionRecord&) = delete;
  ~SessionRecord();

  void end(std::string cause);
  // Events the peer acknowledged, and events the peer sent.
  std::uint64_t events_sent = 0;
  std::uint64_t events_received = 0;
  // A read, write or ping failed: the connection was lost under the session.
  bool connection_lost = false;

 private:
  spdlog::logger& log_;
  std::string device_, peer_;
  bool ended_ = false;
};

}  // namespace vyr_core::sync
