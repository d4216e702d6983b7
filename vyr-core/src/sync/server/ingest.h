#pragma once
// What a server session does with each message its peer sends after the handshake, and
// the catch-up it writes. Events, their follow-ups and the blob messages go through the
// one ingest of both sides (sync/session/ingest.h), with the server's texts and logger;
// what is the server's own is the Ack, which advances the session's cursor and the
// pairing's watermark.
//
// The messages of a batch are handled in order, every reply included; runs of events are
// stored in groups and acknowledged only once their append has returned, so an
// acknowledged event is on stable storage. Refusals go to the peer as sealed "clock_skew"
// errors and are logged as inbound errors; the session survives them. Only a failed
// append (or sync) ends the session: none of the run is acknowledged, so the peer sends it
// again (acks are cumulative).

#include <chrono>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "errors.h"
#include "sync/protocol/wire.h"
#include "sync/server/server_session_state.h"
#include "sync/session/catch_up_writes.h"
#include "sync/session/group_commit.h"
#include "sync/session/ingest.h"

namespace vyr_core::sync {

enum class IngestVerdict { kContinue, kEndSession };

// The shared ingest's view of the session: the server's refusal texts and logger; an
// error the session survives is logged as "inbound error: <error>".
IngestSession server_ingest_session(ServerSessionState& s);

// What a message means to the server alone, for the shared ingest: an Ack raises the
// session's cursor and the pairing's watermark (written as `ack_saves` decides); any other
// message is passed over. Error, after a sealed "clock_skew": "rejected future-skewed
// acknowledgement".
boost::asio::awaitable<Result<>> ingest_client_events(WireMessage message, ServerSessionState& s);

// The session's acknowledgements of stored events, for its GroupCommit
// (acknowledge_stored_events); a blob request that could not begin is logged, and the
// acknowledgements go on.
GroupCommit::Acknowledge server_acknowledgements(ServerSessionState& s);

// The session's publication of stored events, for its GroupCommit (publish_stored_events).
GroupCommit::Publish server_publications(ServerSessionState& s);

// Handles the messages in order (ingest_messages), logging each error the session
// survives. Unless `end.defer`, every event is acknowledged when it returns. kEndSession
// when an append failed.
boost::asio::awaitable<IngestVerdict> ingest_client_batch(std::vector<WireMessage> messages,
                                                          ServerSessionState& s,
                                                          GroupCommit& commits, BatchEnd end = {});

// The session's catch-up pass (write_catch_up_pass) from the Hello's sinceHlc, whichever
// pass it is: the store is not written in stamp order, so an event below the cursor may
// have been out of an earlier pass's sight. What went out (or came from the peer) this
// session is skipped by its id; `sent_cursor` is raised past what was sent. Errors: the
// first seal or send error not skipped.
boost::asio::awaitable<Result<>> stream_catch_up_events(ServerSessionState& s, bool after_lag,
                                                        BetweenCatchUpWrites between);

// Writes the acknowledged watermark left pending by `ack_saves` (nothing when none is).
// A failed write is dropped: the raise stays in memory for the next save.
boost::asio::awaitable<void> save_pending_ack(ServerSessionState& s);
// The same without suspending, for the session's exit path (also when its task was
// stopped or is being destroyed). When the list is locked at that moment the write is
// skipped: the peer is then offered those events again and only acknowledges them.
void save_pending_ack_now(ServerSessionState& s);

// Drops every transfer idle for at least `timeout`, reporting and backing off each.
void sweep_stalled_incoming_blobs(ServerSessionState& s, std::chrono::seconds timeout);

}  // namespace vyr_core::sync
