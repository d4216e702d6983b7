/*
 * Builds a server's whole context up front and drives it from a client that takes the protocol one
 * step at a time. The constructor opens the stores but starts nothing; start() hands the context
 * to a listener on the runtime, and stop() waits for that listener to finish. On the client side
 * connect() keeps the server's challenge, hello() answers it and keys the channel, and only then
 * can sealed messages pass; join() runs these steps in order. Sealed messages travel as plain JSON
 * text frames, so both kinds share send_text() and read_text().
 */
#include "sync_test_peer.h"

namespace vyr_core::testing {

TestServer::TestServer(std::vector<Pairing> pairings, bool discoverable,
                       runtime::RuntimeOptions runtime)
    : clock(1'700'000'000'000), rt(runtime) {
  std::filesystem::create_directories(dir / "blobs");
  auto log = storage::event_store_open(dir / "events");
  // No listener exists yet, so a throw here, which skips the destructor and its stop(), leaves
  // nothing running.
  if (!log) throw std::runtime_error(log.error().render());
  // The context points at this object's clock, so whatever shares it must be done before the
  // TestServer is destroyed.
  ctx = std::make_shared<sync::SyncServerContext>(sync::SyncServerContext{
      .local_device_id = std::string(kServerDeviceId),
      .local_device_name = "Server",
      .pairings_path = dir / "pairings.json",
      .pairings = std::make_shared<runtime::RwLock<std::vector<Pairing>>>(std::move(pairings)),
      .event_log = std::move(*log),
      .clock = std::make_shared<HlcClock>(std::string(kServerDeviceId), std::nullopt),
      .sync_events = runtime::BroadcastSender<storage::SyncEvent>(256),
      .event_bus = runtime::BroadcastSender<ChatEventWire>(64),
      .blob_dir = dir / "blobs",
      .file_download_limit = std::make_shared<std::atomic<std::uint64_t>>(1'000'000),
      .blob_download_requests = runtime::BroadcastSender<sync::BlobDownloadRequest>(16),
      .status = sync::new_server_status("starting"),
      .pending_pair_requests = std::make_shared<sync::PendingPairRequests>(),
      .shared_state = sync::new_sync_shared_state(discoverable),
      .live_registry = std::make_shared<sync::LiveConnectionRegistry>(),
      .time = &clock,
      .timings = {},
  });
}

void TestServer::start() {
  asio::ip::tcp::acceptor acceptor(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  // Port 0 let the system pick; the port and the descriptor are read now because the acceptor is
  // moved away below.
  port = acceptor.local_endpoint().port();
  listener_fd = acceptor.native_handle();
  listener = rt.spawn(sync::serve_listener(std::move(acceptor), ctx, shutdown.subscribe()));
}

void TestServer::stop() {
  shutdown.trigger();
  // Without a start(), or on a second call such as the destructor's after a test's own, there is
  // no handle and nothing to join.
  if (listener) run_on(rt, join_listener());
  listener.reset();
}

std::vector<Pairing> TestServer::pairings() { return run_on(rt, read_pairings()); }

awaitable<void> TestServer::join_listener() { (void)co_await listener->join(); }

awaitable<std::vector<Pairing>> TestServer::read_pairings() {
  auto list = co_await ctx->pairings->read();
  // Copied while the read guard is held, so the caller's list does not follow later changes by the
  // server.
  co_return *list;
}

awaitable<sync::wire::Challenge> TestPeer::connect(unsigned short port) {
  auto& tcp = beast::get_lowest_layer(ws_);
  co_await tcp.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  // 4 << 20 is 4,194,304 bytes; a longer message fails the read, which read_text() reports as an
  // ended connection.
  ws_.read_message_max(4 << 20);
  co_await ws_.async_handshake("127.0.0.1", "/sync", asio::use_awaitable);
  auto first = co_await read_plain();
  // Throws when the first message is anything but a Challenge.
  challenge_ = std::get<sync::wire::Challenge>(first);
  co_return challenge_;
}

// The text is taken by value so that it lives in the coroutine's frame until the write, which only
// refers to it, completes.
awaitable<void> TestPeer::send_text(std::string text) {
  ws_.text(true);
  co_await ws_.async_write(asio::buffer(text), asio::use_awaitable);
}

awaitable<void> TestPeer::send_binary(std::string bytes) {
  ws_.binary(true);
  co_await ws_.async_write(asio::buffer(bytes), asio::use_awaitable);
}

awaitable<void> TestPeer::send_plain(const WireMessage& m) {
  std::string text = sync::wire_message_to_json_string(m);
  co_await send_text(std::move(text));
}

awaitable<std::optional<std::string>> TestPeer::read_text() {
  beast::flat_buffer buffer;
  // Errors come back as values here, so a normal close and a reset both give an empty result
  // instead of an exception.
  auto [ec, n] = co_await soon(ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable)));
  (void)n;
  if (ec) co_return std::nullopt;
  co_return beast::buffers_to_string(buffer.data());
}

awaitable<WireMessage> TestPeer::read_plain() {
  auto text = co_await read_text();
  if (!text) throw std::runtime_error("connection ended");
  auto m = sync::wire_message_from_json_str(*text);
  if (!m) throw std::runtime_error(m.error().render());
  co_return std::move(*m);
}

// Uses up one frame: after a false result, that frame can no longer be read.
awaitable<bool> TestPeer::ended() { co_return !(co_await read_text()).has_value(); }

// Needs connect() first, since the MAC covers its challenge. The same client nonce goes into the
// MAC, the Hello and the channel's key, so both ends can derive from equal values.
awaitable<void> TestPeer::hello(const std::string& secret, std::string device_id,
                                std::optional<HlcTimestamp> since, std::string device_name,
                                std::string transport) {
  std::string client_nonce = sync::random_client_nonce_b64();
  auto auth = sync::hello_auth_v2_mac(secret, challenge_.nonce, client_nonce, device_id, transport);
  const WireMessage h =
      sync::wire::Hello{device_id, device_name, *auth, transport, client_nonce, std::move(since)};
  // Keyed before Hello goes out and without waiting for an answer; Hello itself is sent unsealed.
  channel_.emplace(*sync::secure_channel_client(secret, challenge_.nonce, client_nonce));
  co_await send_plain(h);
}

// Call only after hello(), which creates the channel.
awaitable<void> TestPeer::send_sealed(const WireMessage& inner) {
  auto sealed = sync::seal_secure_frame(*channel_, inner);
  co_await send_plain(*sealed);
}

awaitable<WireMessage> TestPeer::read_sealed() {
  auto outer = co_await read_plain();
  auto inner = sync::open_secure_frame(*channel_, std::move(outer));
  if (!inner) throw std::runtime_error(inner.error().render());
  co_return std::move(*inner);
}

awaitable<sync::wire::Welcome> TestPeer::join(unsigned short port, const std::string& secret,
                                              std::string device_id,
                                              std::optional<HlcTimestamp> since) {
  co_await connect(port);
  co_await hello(secret, device_id, since);
  co_return co_await read_sealed_as<sync::wire::Welcome>();
}

// The outcome is dropped, so closing a connection the server has already ended does not throw.
awaitable<void> TestPeer::close() {
  (void)co_await ws_.async_close(websocket::close_code::normal,
                                 asio::as_tuple(asio::use_awaitable));
}

// Skipped events are consumed: with kinds A then B queued, waiting for B discards A, and a later
// wait for A sees only a new one. Wait in the order of publishing.
awaitable<storage::SyncEvent> next_sync_event(runtime::BroadcastReceiver<storage::SyncEvent>& rx,
                                              std::string_view kind) {
  for (;;) {
    auto got = co_await soon(rx.recv());
    if (!got) throw std::runtime_error("sync events closed");
    const json::Value* k = got->find("kind");
    if (k && k->as_string() == kind) co_return std::move(*got);
  }
}

}  // namespace vyr_core::testing
