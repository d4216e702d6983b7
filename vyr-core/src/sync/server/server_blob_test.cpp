// Blob service of a live server session: serving requests, receiving chunks into the
// transfers it opened, the size gates, stalls, and the user's downloads and cancels.

#include <gtest/gtest.h>

#include "storage/eventlog.h"
#include "sync/blobs/blob.h"
#include "sync/server/server_session.h"
#include "sync_test_peer.h"
#include "text/base64.h"

namespace vyr_core::sync {
namespace {

using namespace vyr_core::testing;
using asio::awaitable;

// Base for the stamps of the joins and events below, in milliseconds.
constexpr std::int64_t kBlobClockStartMs = 1'700'000'000'000;

// A fixed pattern that wraps at 256: bytes 0, 1 and 2 are 3, 10 and 17, and byte 37 is 262 - 256 =
// 6. Different lengths give different content, and so different hashes.
Bytes content_of(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}

// Stores the content under its own SHA-256. The media kind is part of a blob's identity, so a
// request must name the same kind to find it.
std::string put_blob(TestServer& srv, const Bytes& content, std::string_view media) {
  std::string hash = *sha256_hex(content);
  EXPECT_TRUE(blob_store_put_bytes(srv.ctx->blob_dir, hash, media, content));
  return hash;
}

// An event that refers to an image only by its path. The server must take the hash out of
// "images/<hash>.jpg" to ask for the blob.
ChatEventWire image_event(std::string id, const std::string& hash) {
  ChatEventWire e = test_event("c", std::move(id), stamp(kBlobClockStartMs), "phone-1");
  json::Value images(json::Value::Array{json::Value("images/" + hash + ".jpg")});
  e.payload.put("imageFiles", std::move(images));
  return e;
}

// Joins under the same device id that the test events carry, so they count as the phone's own.
awaitable<TestPeer> joined(TestServer& srv, const std::string& secret) {
  TestPeer peer(srv.rt.executor());
  co_await peer.join(srv.port, secret, "phone-1", stamp(kBlobClockStartMs));
  co_return peer;
}

// The session answers in order, so a request for an unknown hash serves as a marker: if its
// BlobMissing is the next frame, whatever was sent before it got no reply.
awaitable<void> serving(TestServer& srv, std::string secret, std::string big, std::string empty) {
  TestPeer peer = co_await joined(srv, secret);
  {
    const WireMessage sent1 = wire::BlobRequest{big, "file"};
    co_await peer.send_sealed(sent1);
  }
  auto first = co_await peer.read_sealed_as<wire::BlobChunk>();
  auto second = co_await peer.read_sealed_as<wire::BlobChunk>();
  EXPECT_EQ(first.offset, 0u);
  EXPECT_EQ(first.totalSize, 70'000u);
  EXPECT_FALSE(first.isLast);
  // 70,000 bytes go out as one full chunk of 65,536 and a last one of 4,464.
  EXPECT_EQ(base64_decode(first.data)->size(), 65'536u);
  EXPECT_EQ(second.offset, 65'536u);
  EXPECT_TRUE(second.isLast);
  Bytes joined_bytes = *base64_decode(first.data);
  Bytes tail = *base64_decode(second.data);
  joined_bytes.insert(joined_bytes.end(), tail.begin(), tail.end());
  EXPECT_EQ(joined_bytes, content_of(70'000));

  {
    const WireMessage sent2 = wire::BlobRequest{empty, "image"};
    co_await peer.send_sealed(sent2);
  }
  {
    auto got1 = co_await peer.read_sealed();
    // An empty blob still gets one chunk, with no data and marked last; without it the receiver
    // could not tell that the blob is complete.
    EXPECT_EQ(got1, WireMessage(wire::BlobChunk{empty, "image", 0, 0, "", true}));
  }
  // The same content stored as a file is a different blob than an image.
  {
    const WireMessage sent3 = wire::BlobRequest{big, "image"};
    co_await peer.send_sealed(sent3);
  }
  {
    auto got2 = co_await peer.read_sealed();
    EXPECT_EQ(got2, WireMessage(wire::BlobMissing{big}));
  }

  // A cancel swallows the next request for the hash, and only that one.
  {
    const WireMessage sent4 = wire::BlobCancel{empty};
    co_await peer.send_sealed(sent4);
  }
  {
    const WireMessage sent5 = wire::BlobRequest{empty, "image"};
    co_await peer.send_sealed(sent5);
  }
  {
    // The marker: its reply comes next, so the cancelled request went unanswered.
    const WireMessage sent6 = wire::BlobRequest{std::string(64, 'a'), "voice"};
    co_await peer.send_sealed(sent6);
  }
  {
    auto got3 = co_await peer.read_sealed();
    EXPECT_EQ(got3, WireMessage(wire::BlobMissing{std::string(64, 'a')}));
  }
  {
    // The cancel was used up by the request above, so this one is served.
    const WireMessage sent7 = wire::BlobRequest{empty, "image"};
    co_await peer.send_sealed(sent7);
  }
  {
    auto awaited1 = co_await peer.read_sealed();
    auto got4 = std::holds_alternative<wire::BlobChunk>(awaited1);
    EXPECT_TRUE(got4);
  }
}

TEST(ServerBlobs, ServesChunksEmptyBlobsAndMissingOnes) {
  Pairing p = test_pairing("p1");
  TestServer srv({p});
  std::string big = put_blob(srv, content_of(70'000), "file");
  std::string empty = put_blob(srv, {}, "image");
  srv.start();
  run_on(srv.rt, serving(srv, p.secretB64, big, empty));
}

// `offset` must not exceed the content's size, or the subtraction wraps around. For 300,000 bytes
// in steps of 65,536 the last chunk starts at 262,144, is cut to 37,856 bytes and is marked last.
wire::BlobChunk chunk_of(const std::string& hash, const Bytes& content, std::size_t offset,
                         std::size_t n) {
  n = std::min(n, content.size() - offset);
  ByteView part = ByteView(content).subspan(offset, n);
  return wire::BlobChunk{hash,
                         "image",
                         static_cast<std::uint32_t>(offset),
                         static_cast<std::uint32_t>(content.size()),
                         base64_encode(part),
                         offset + n >= content.size()};
}

awaitable<void> receiving(TestServer& srv, std::string secret) {
  // Subscribed before the join, so that no event of the session can be published before the test
  // listens.
  auto events = srv.ctx->sync_events.subscribe();
  TestPeer peer = co_await joined(srv, secret);
  const Bytes content = content_of(300'000);
  const std::string hash = *sha256_hex(content);
  {
    const WireMessage sent8 = event_message_of(image_event("e1", hash));
    co_await peer.send_sealed(sent8);
  }
  // The Ack comes before the blob request: the event is acknowledged without waiting for its
  // image.
  co_await peer.read_sealed_as<wire::Ack>();
  {
    auto got5 = co_await peer.read_sealed();
    EXPECT_EQ(got5, WireMessage(wire::BlobRequest{hash, "image"}));
  }
  for (std::size_t offset = 0; offset < content.size(); offset += 65'536) {
    {
      const WireMessage sent9 = chunk_of(hash, content, offset, 65'536);
      co_await peer.send_sealed(sent9);
    }
  }
  // The first progress event expected stands at four full chunks, 4 x 65,536 = 262,144 bytes, so
  // the three chunks before it are not reported one by one.
  auto progress = co_await next_sync_event(events, "blob-progress");
  EXPECT_EQ(progress.find("received")->as_u64(), 262'144u);
  EXPECT_EQ(progress.find("total")->as_u64(), 300'000u);
  {
    auto awaited2 = co_await next_sync_event(events, "blob-arrived");
    auto got6 = field(awaited2, "hash");
    EXPECT_EQ(got6, hash);
  }
  // Once "blob-arrived" is published the blob must already be in the store, since a subscriber may
  // open it at once.
  EXPECT_TRUE(blob_store_contains(srv.ctx->blob_dir, hash, "image"));

  // A stored blob is not requested again; a second copy of the event requests nothing.
  {
    const WireMessage sent10 = event_message_of(image_event("e2", hash));
    co_await peer.send_sealed(sent10);
  }
  co_await peer.read_sealed_as<wire::Ack>();
  {
    // The marker again: a second request for the stored image would have arrived before this
    // reply.
    const WireMessage sent11 = wire::BlobRequest{std::string(64, 'f'), "image"};
    co_await peer.send_sealed(sent11);
  }
  {
    auto got7 = co_await peer.read_sealed();
    EXPECT_EQ(got7, WireMessage(wire::BlobMissing{std::string(64, 'f')}));
  }
}

TEST(ServerBlobs, StoredEventRequestsItsBlobWhichArrivesInChunks) {
  Pairing p = test_pairing("p1");
  TestServer srv({p});
  srv.start();
  run_on(srv.rt, receiving(srv, p.secretB64));
}

// One faulty chunk and the reason its transfer must fail with. The chunk is made for a given hash,
// because it has to match the transfer the server has just opened.
struct BadChunk {
  const char* name;
  wire::BlobChunk (*make)(const std::string& hash);
  const char* reason;
};

// The first entry is used again after the loop for a hash without a transfer, so it must stay one
// that the size gate refuses.
const BadChunk kBadChunks[] = {
    {"total over 1 GiB",
     [](const std::string& h) { return wire::BlobChunk{h, "image", 0, (1u << 30) + 1, "", false}; },
     "oversized chunk"},
    {"text over 92160",
     [](const std::string& h) {
       // One character over the limit on the encoded text, which is refused before any decoding.
       return wire::BlobChunk{h, "image", 0, 100, std::string(92'161, 'A'), false};
     },
     "oversized chunk"},
    {"bad base64",
     [](const std::string& h) { return wire::BlobChunk{h, "image", 0, 100, "AB=C", false}; },
     "corrupt chunk encoding"},
    {"more than declared",
     [](const std::string& h) {
       // Three decoded bytes against a declared total of two.
       return wire::BlobChunk{h, "image", 0, 2, base64_encode(content_of(3)), false};
     },
     "chunk overran declared size"},
    {"decoded over 64 KiB",
     [](const std::string& h) {
       // 65,537 bytes encode to 87,384 characters, which passes the gate on the text, so the
       // decoded size must be checked as well. Offset 5 is out of order too; the expected reason
       // shows that the size is checked first.
       return wire::BlobChunk{h, "image", 5, 1u << 20, base64_encode(content_of(65'537)), false};
     },
     "chunk overran declared size"},
    {"out of order",
     [](const std::string& h) {
       // Nothing has been received yet, so the only offset accepted is 0. The four bytes fit the
       // declared 100, which leaves the order as the sole fault.
       return wire::BlobChunk{h, "image", 4, 100, base64_encode(content_of(4)), false};
     },
     "chunks arrived out of order"},
};

awaitable<void> bad_chunks(TestServer& srv, std::string secret) {
  auto events = srv.ctx->sync_events.subscribe();
  TestPeer peer = co_await joined(srv, secret);
  int n = 0;
  for (const auto& c : kBadChunks) {
    // A new length for each case gives a new hash, so no case meets the failed transfer of an
    // earlier one. The first case hashes 100 bytes and, `n` being raised here, sends event "e1".
    const std::string hash = *sha256_hex(content_of(100 + n++));
    {
      const WireMessage sent12 = event_message_of(image_event("e" + std::to_string(n), hash));
      co_await peer.send_sealed(sent12);
    }
    co_await peer.read_sealed_as<wire::Ack>();
    // Waiting for the request makes sure the transfer is open before the bad chunk arrives.
    co_await peer.read_sealed_as<wire::BlobRequest>();
    {
      const WireMessage sent13 = c.make(hash);
      co_await peer.send_sealed(sent13);
    }
    auto failed = co_await next_sync_event(events, "blob-failed");
    EXPECT_EQ(field(failed, "hash"), hash);
    EXPECT_EQ(field(failed, "reason"), c.reason) << c.name;
  }
  // The size gate runs before the lookup: a hash with no transfer still reports.
  {
    const WireMessage sent14 = kBadChunks[0].make(std::string(64, 'b'));
    co_await peer.send_sealed(sent14);
  }
  {
    auto awaited3 = co_await next_sync_event(events, "blob-failed");
    auto got8 = field(awaited3, "hash");
    EXPECT_EQ(got8, std::string(64, 'b'));
  }
  EXPECT_TRUE(list_names(srv.ctx->blob_dir).empty());  // no temporary file left
}

TEST(ServerBlobs, BadChunksAbortTheirTransfer) {
  Pairing p = test_pairing("p1");
  TestServer srv({p});
  srv.start();
  run_on(srv.rt, bad_chunks(srv, p.secretB64));
}

awaitable<void> file_limit(TestServer& srv, std::string secret) {
  TestPeer peer = co_await joined(srv, secret);
  // Read from the running server's setting, so the test holds for whatever limit is configured.
  const std::uint64_t limit = srv.ctx->file_download_limit->load();
  const std::string at_limit(64, '1'), over_limit(64, '2');
  ChatEventWire e = test_event("c", "files", stamp(kBlobClockStartMs), "phone-1");
  json::Value::Array files;
  // The file over the limit comes first: if it were requested, its request would arrive before the
  // one expected below. A file of exactly the limit is still fetched.
  for (auto [hash, size] : {std::pair{over_limit, limit + 1}, std::pair{at_limit, limit}}) {
    json::Value f = json::Value::object();
    f.put("file", "files/" + hash + ".bin");
    f.put("name", "n");
    f.put("sizeBytes", size);
    files.push_back(std::move(f));
  }
  e.payload.put("fileAttachments", json::Value(std::move(files)));
  {
    const WireMessage sent15 = event_message_of(e);
    co_await peer.send_sealed(sent15);
  }
  co_await peer.read_sealed_as<wire::Ack>();
  {
    auto got9 = co_await peer.read_sealed();
    EXPECT_EQ(got9, WireMessage(wire::BlobRequest{at_limit, "file"}));
  }
  // The peer lacks it: the transfer is dropped, no failure reported.
  {
    const WireMessage sent16 = wire::BlobMissing{at_limit};
    co_await peer.send_sealed(sent16);
  }
  {
    // Its answer must be the next frame, which shows that the session carries on after the
    // BlobMissing and has not asked for the larger file in the meantime.
    const WireMessage sent17 = wire::BlobRequest{std::string(64, 'f'), "image"};
    co_await peer.send_sealed(sent17);
  }
  co_await peer.read_sealed_as<wire::BlobMissing>();
}

TEST(ServerBlobs, FilesOverTheDownloadLimitAreNotRequested) {
  Pairing p = test_pairing("p1");
  TestServer srv({p});
  srv.start();
  run_on(srv.rt, file_limit(srv, p.secretB64));
  EXPECT_TRUE(list_names(srv.ctx->blob_dir).empty());
}

awaitable<void> user_requests_and_stalls(TestServer& srv, std::string secret) {
  auto events = srv.ctx->sync_events.subscribe();
  TestPeer peer = co_await joined(srv, secret);
  const std::string wanted(64, 'c'), dropped(64, 'd');
  // The last field tells a cancel (true) from a download (false). Sent after the join, so there is
  // a live session to take it.
  srv.ctx->blob_download_requests.send({dropped, "voice", false});
  {
    auto got10 = co_await peer.read_sealed();
    EXPECT_EQ(got10, WireMessage(wire::BlobRequest{dropped, "voice"}));
  }
  // Cancelling has two effects, both checked: the peer is told to stop sending, and the user's
  // side sees the transfer fail as "cancelled".
  srv.ctx->blob_download_requests.send({dropped, "voice", true});
  {
    auto got11 = co_await peer.read_sealed();
    EXPECT_EQ(got11, WireMessage(wire::BlobCancel{dropped}));
  }
  auto cancelled = co_await next_sync_event(events, "blob-failed");
  EXPECT_EQ(field(cancelled, "reason"), "cancelled");

  srv.ctx->blob_download_requests.send({wanted, "image", false});
  {
    // The request must be read before the clock moves. Otherwise the transfer could open after the
    // jump, with its idle time starting from there, and would not stall.
    auto got12 = co_await peer.read_sealed();
    EXPECT_EQ(got12, WireMessage(wire::BlobRequest{wanted, "image"}));
  }
  // A loopback peer's transfer stalls after 180 s without data.
  srv.clock.advance(std::chrono::seconds(180));
  auto stalled = co_await next_sync_event(events, "blob-failed");
  EXPECT_EQ(field(stalled, "hash"), wanted);
  EXPECT_EQ(field(stalled, "reason"), "no data for 180s");
  // The user may ask again at once: the back-off holds back only the reconcile.
  srv.ctx->blob_download_requests.send({wanted, "image", false});
  {
    auto got13 = co_await peer.read_sealed();
    EXPECT_EQ(got13, WireMessage(wire::BlobRequest{wanted, "image"}));
  }
}

TEST(ServerBlobs, UserDownloadsCancelsAndStalls) {
  Pairing p = test_pairing("p1");
  TestServer srv({p});
  // Housekeeping runs on real time while idleness is measured on the test clock, so a short period
  // lets the stall show soon after the clock jumps.
  srv.ctx->timings.housekeeping_period = std::chrono::milliseconds(5);
  srv.start();
  log::Capture cap;
  run_on(srv.rt, user_requests_and_stalls(srv, p.secretB64));
  auto warnings = cap.texts(kServerLogTarget, log::Level::warn);
  ASSERT_FALSE(warnings.empty());
  // The stall gives the first warning, so the user's cancel before it logged none. The peer never
  // sent a chunk, hence 0 bytes.
  EXPECT_EQ(warnings[0], "discarding stalled blob transfer " + std::string(64, 'c') +
                             ": 0 bytes received, idle 180s");
}

awaitable<void> reconcile(TestServer& srv, std::string secret, std::string first,
                          std::string second) {
  TestPeer peer = co_await joined(srv, secret);
  // One request at a time, each once the previous transfer has ended.
  auto request = co_await peer.read_sealed_as<wire::BlobRequest>();
  // The lower hash is asked for first, although the event lists the images the other way round.
  EXPECT_EQ(request.hash, std::min(first, second));
  {
    // The peer lacking the blob ends the transfer too, which makes room for the next request.
    const WireMessage sent18 = wire::BlobMissing{request.hash};
    co_await peer.send_sealed(sent18);
  }
  auto next = co_await peer.read_sealed_as<wire::BlobRequest>();
  EXPECT_EQ(next.hash, std::max(first, second));
}

TEST(ServerBlobs, ReconcileAsksForMissingBlobsOneAtATime) {
  Pairing p = test_pairing("p1");
  TestServer srv({p});
  const std::string a(64, 'a'), b(64, 'b');
  ChatEventWire e = test_event("c", "e", stamp(kBlobClockStartMs - 10), "other");
  e.payload.put("imageFiles", json::Value(json::Value::Array{json::Value("images/" + b + ".jpg"),
                                                             json::Value("images/" + a + ".jpg")}));
  // Put into the log before the server starts, so the event never arrives over the connection and
  // just the reconcile can find its images missing.
  ASSERT_TRUE(storage::event_log_append(*srv.ctx->event_log, e));
  srv.ctx->timings.housekeeping_period = std::chrono::milliseconds(5);
  srv.start();
  run_on(srv.rt, reconcile(srv, p.secretB64, a, b));
}

}  // namespace
}  // namespace vyr_core::sync
