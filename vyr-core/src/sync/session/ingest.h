#pragma once
// The one ingest of the peer's messages, for both sides of a session: events are read,
// checked against the clock and stored in groups (group_commit.h); a stored event's
// follow-ups (the superseded scrub, the store's "event-received" notice, the Ack once the
// append that holds it has synced, the event on the bus past the session's own receiver,
// the blob requests its payload calls for) and the blob messages are handled here the
// same for both. A side supplies what differs in its IngestSession: its texts, its
// download cap, what it records of an append (on_stored), how it takes an error it can
// survive (report), and its handler of the messages that mean something else to it.
//
// Runs on the session's task, which alone uses its stream and channel; each frame is
// written whole before the call goes on.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "errors.h"
#include "records/chat_event.h"
#include "records/hlc.h"
#include "runtime/broadcast.h"
#include "storage/sync_events.h"
#include "sync/blobs/blob_housekeeping.h"
#include "sync/protocol/frame_writes.h"
#include "sync/protocol/secure.h"
#include "sync/protocol/wire.h"
#include "sync/session/arrival_sends.h"
#include "sync/session/group_commit.h"
#include "sync/session/sent_event_ids.h"
#include "wall_clock.h"

namespace spdlog {
class logger;
}
namespace vyr_core::storage {
class EventLog;
}

namespace vyr_core::sync {

// The text of the sealed "clock_skew" refusal of an event a server sends; a client tells an
// event's refusal from the others' by it.
inline constexpr std::string_view kEventClockSkewText =
    "Remote event clock is more than 5 minutes ahead";

// A side's handler of a message that is neither an event nor a blob message (an Ack, an
// Error); its error goes to `report`, or ends the batch when there is none.
using SideMessage = std::function<boost::asio::awaitable<Result<>>(WireMessage)>;

// What differs by side in the ingest.
struct IngestSide {
  // A "file" blob larger than this is not requested; read at each use.
  const std::atomic<std::uint64_t>& download_limit;
  std::size_t max_downloads;  // no request while this many downloads run
  // The message of the sealed "clock_skew" refusal of an event.
  std::string_view event_skew_text;
  spdlog::logger& log;
  std::string_view log_target;  // the logger's target
  // What the side records of an append, after its notices and before its Acks: the events
  // and whether each was stored.
  std::function<boost::asio::awaitable<void>(const std::vector<ChatEventWire>&,
                                             const std::vector<bool>&)>
      on_stored;
  // Takes an error the session survives (a refused message, a download that could not
  // begin) and the ingest goes on; none: the first such error ends the call with it.
  std::function<void(const Error&)> report;
  // Takes an event refused for its clock, with the `now` it was judged at, after the
  // sealed refusal went out; when set, such a refusal is this alone, and the ingest goes on.
  std::function<void(const ChatEventWire&, std::int64_t)> refused_clock;
  SideMessage handle_own;  // none: such messages are passed over
};

// What the ingest borrows of a side's session state; all of it outlives the ingest.
struct IngestSession {
  WebSocket& ws;
  SecureChannel& channel;
  HlcClock& clock;
  const Clock& time;
  storage::EventLog& event_log;
  runtime::BroadcastSender<storage::SyncEvent>& sync_events;
  runtime::BroadcastSender<ChatEventWire>& event_bus;
  runtime::BroadcastReceiver<ChatEventWire>::Id own_bus;  // the session's, moved past
  // Every event received is entered here as it arrives: the session never sends it back.
  SentEventIds& sent_ids;
  IncomingTransfers& transfers;
  BlobHashSet& peer_missing;
  BlobHashSet& peer_cancelled;
  const std::filesystem::path& blob_dir;
  IngestSide side;
  ArrivalSends* arrivals = nullptr;  // the peer's Acks move its place in the arrival order
};

// The view of a side's session state record, whose members and context's members the two
// sides name alike (ws, channel, own_bus, sent_event_ids, incoming_transfers,
// peer_missing_blobs, peer_cancelled_blobs, arrivals; the context's clock, time, event_log,
// sync_events, event_bus, blob_dir).
template <class State>
IngestSession ingest_session_of(State& s, IngestSide side) {
  auto& ctx = *s.ctx;
  return {s.ws,
          s.channel,
          *ctx.clock,
          *ctx.time,
          *ctx.event_log,
          ctx.sync_events,
          ctx.event_bus,
          s.own_bus,
          s.sent_event_ids,
          s.incoming_transfers,
          s.peer_missing_blobs,
          s.peer_cancelled_blobs,
          ctx.blob_dir,
          std::move(side),
          &s.arrivals};
}

// The session's publication of stored events, for its GroupCommit: each one stored is
// scrubbed of what it supersedes, announced, and sent on the bus (past the session's own
// receiver while the session lives). Keeps `event_log` and the context's channels, not the
// session, so it may run after the session ended.
GroupCommit::Publish publish_stored_events(const IngestSession& s,
                                           std::shared_ptr<storage::EventLog> event_log);

// The session's acknowledgements of stored events, for its GroupCommit, once they are
// published: on_stored; then each event is acknowledged in order, each one stored followed
// by its blob requests. The Acks leave in one socket write, save that an Ack whose event
// calls for blobs goes out before the requests. Error (without `report`): a download that
// could not begin.
GroupCommit::Acknowledge acknowledge_stored_events(IngestSession s);

// Handles the messages in order, each as one by one: runs of events go to `commits`, which
// is flushed before any other message is handled (save an acknowledgement that writes
// nothing), so replies keep their order; unless `end.defer`, every event is acknowledged
// when it returns. An event lacking a field is passed over with a warning; one
// future-skewed is refused, after what came before it is stored, with a sealed
// "clock_skew", then given to `refused_clock`, or without one, as the error "rejected
// future-skewed event timestamp". Errors end the
// batch: a failed append's, as the GroupCommit gives it (failed_event() then names its
// first event; none of it is acknowledged, and acks being cumulative, the peer sends it
// again), or without `report` the first error of a message or of the acknowledgements.
boost::asio::awaitable<Result<>> ingest_messages(std::vector<WireMessage> messages,
                                                 IngestSession& s, GroupCommit& commits,
                                                 BatchEnd end);

// Checks an acknowledgement against the clock and raises `cursor` to it. Error, after a
// sealed "clock_skew": "rejected future-skewed acknowledgement".
boost::asio::awaitable<Result<>> admit_ack(IngestSession& s, const wire::Ack& ack,
                                           std::optional<HlcTimestamp>& cursor);

// Opens a download of the blob and sends BlobRequest for it. Error: the download could not
// begin. A failed send drops the download again, with a warning, and is otherwise ignored.
boost::asio::awaitable<Result<>> request_blob(IngestSession& s, std::string hash,
                                              std::string media_type);

}  // namespace vyr_core::sync
