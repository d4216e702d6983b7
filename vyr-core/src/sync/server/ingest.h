#pragma once
// What a server session does with each message its peer sends after the handshake:
// events are checked against the clock, stored and acknowledged, acknowledgements advance
// the session's cursor and the pairing's watermark, blob requests are served chunk by
// chunk, and blob chunks are fed to the transfers that this session opened.
//
// The messages of a batch are handled in order, every reply included; runs of events are
// stored in groups (GroupCommit: while one append syncs, the events behind it queue for the
// next) and acknowledged only once their append has returned, so an acknowledged event is
// on stable storage; an append's acknowledgements leave in one socket write, save where
// blob requests come between them.
// Refusals go to the peer as sealed "clock_skew" errors and come back as the message's
// error, which the session logs and survives. Only a failed append (or sync) ends the session: none
// of the run is acknowledged, so the peer sends it again (acks are cumulative).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "errors.h"
#include "sync/protocol/wire.h"
#include "sync/server/server_session_state.h"
#include "sync/session/group_commit.h"

namespace vyr_core::sync {

enum class IngestVerdict { kContinue, kEndSession };

// Handles one inner message; an event is stored through `commits`, and the call returns
// once it is acknowledged. Errors (the session goes on): "rejected future-skewed event
// timestamp", "rejected future-skewed acknowledgement", or a transfer that could not begin.
boost::asio::awaitable<Result<IngestVerdict>> ingest_client_events(WireMessage message,
                                                                   ServerSessionState& s,
                                                                   GroupCommit& commits);

// The session's acknowledgements of stored events, for its GroupCommit: the store's
// announcement of each event stored, its Ack (those of one append in one socket write,
// save where blob requests come between them), then the blob requests its payload calls
// for; a request that could not begin goes to `report`, and the acknowledgements go on.
GroupCommit::Acknowledge server_acknowledgements(ServerSessionState& s,
                                                 std::function<void(const Error&)> report);

// Handles the messages in order as ingest_client_events would one by one, giving each
// error to `report`; runs of events go to `commits`, which is flushed before any other
// message is handled, so replies keep their order. Unless `end.defer`, every event is
// acknowledged when it returns.
boost::asio::awaitable<IngestVerdict> ingest_client_batch(
    std::vector<WireMessage> messages, ServerSessionState& s, GroupCommit& commits,
    const std::function<void(const Error&)>& report, BatchEnd end = {});

// Writes the acknowledged watermark left pending by `ack_saves` (nothing when none is).
// A failed write is dropped: the raise stays in memory for the next save.
boost::asio::awaitable<void> save_pending_ack(ServerSessionState& s);
// The same without suspending, for the session's exit path (also when its task was
// stopped or is being destroyed). When the list is locked at that moment the write is
// skipped: the peer is then offered those events again and only acknowledges them.
void save_pending_ack_now(ServerSessionState& s);

// Opens a transfer of the blob and sends BlobRequest for it. Error: the transfer could
// not begin. Otherwise the send's result; a failed send has dropped the transfer again.
boost::asio::awaitable<Result<Result<>>> request_blob(ServerSessionState& s, std::string hash,
                                                      std::string media_type);

// Serves one requested blob: BlobMissing, or the file in 64 KiB BlobChunk frames.
boost::asio::awaitable<void> serve_blob_request(ServerSessionState& s, std::string hash,
                                                std::string media_type);

// Drops the hash's transfer (if any) and publishes "blob-failed" with the reason.
void abort_incoming_blob_transfer(ServerSessionState& s, const std::string& hash,
                                  std::string_view reason);
// Drops every transfer idle for at least `timeout`, reporting and backing off each.
void sweep_stalled_incoming_blobs(ServerSessionState& s, std::chrono::seconds timeout);

}  // namespace vyr_core::sync
