#pragma once
// What a client session does with each message its peer sends after the encrypted
// Welcome, and the catch-up it writes. Everything here runs on the session's task, which
// alone uses its WebSocket and secure channel; each frame is written whole before the
// call goes on.
//
// Events, their follow-ups and the blob messages go through the one ingest of both sides
// (sync/session/ingest.h), with the client's texts, logger and download cap: events are
// checked against the clock, stored (on stable storage), announced ("event-received"),
// watermarked in peers.json (peer_records.h) and acknowledged. What is the client's own:
// acknowledgements advance the sent watermark, and an Error ends the session. Any error
// ends the session; a failed append ends it unacknowledged, so the peer sends the event
// again.

#include <cstddef>
#include <functional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "errors.h"
#include "sync/client/client_session_state.h"
#include "sync/protocol/wire.h"
#include "sync/session/catch_up_writes.h"
#include "sync/session/group_commit.h"
#include "sync/session/ingest.h"

namespace vyr_core::sync {

inline constexpr std::size_t kMaxClientDownloads = 8;

// The shared ingest's view of the session: the client's refusal texts, logger and download
// cap; an append's events raise the received watermark (and the context's transfer
// counts); the first error ends the call.
IngestSession client_ingest_session(ClientSessionState& s);

// What a message means to the client alone, for the shared ingest: an Ack raises the sent
// watermark (saved as `saves` decides); an Error is the peer's refusal; any other message
// is passed over. Errors: "rejected future-skewed acknowledgement" (after a sealed
// "clock_skew"), "peer rejected us: <code>: <message>".
boost::asio::awaitable<Result<>> apply_server_messages(WireMessage message, ClientSessionState& s);

// What the session tells the context's outcomes (when kept) of each run of events written
// to the peer; none when they are not kept.
std::function<void(std::size_t)> count_written_events(ClientSessionState& s);

// The session's acknowledgements of stored events, for its GroupCommit
// (acknowledge_stored_events). Error: a download that could not begin.
GroupCommit::Acknowledge client_acknowledgements(ClientSessionState& s);

// The session's publication of stored events, for its GroupCommit (publish_stored_events).
GroupCommit::Publish client_publications(ClientSessionState& s);

// Handles the messages in order (ingest_messages); unless `end.defer`, every event is
// acknowledged when it returns. The first error ends the batch: "rejected future-skewed
// event timestamp" (after a sealed "clock_skew"), "append event <eventId>: <cause>", a
// download that could not begin, or one of apply_server_messages.
boost::asio::awaitable<Result<>> ingest_server_batch(std::vector<WireMessage> messages,
                                                     ClientSessionState& s, GroupCommit& commits,
                                                     BatchEnd end = {});

// The session's catch-up pass (write_catch_up_pass) from the watermark the session began
// with, whichever pass it is: the store is not written in stamp order, so an event below
// the cursor may have been out of an earlier pass's sight. What went out (or came from the
// peer) this session is skipped by its id; `sent_watermark` is raised past what was sent.
// Errors: the first seal or send error not skipped.
boost::asio::awaitable<Result<>> send_pending_events(ClientSessionState& s, bool after_lag,
                                                     BetweenCatchUpWrites between);

}  // namespace vyr_core::sync
