#include "tcp_proxy.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <map>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace vyr_core::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr int kThrottleSteps = 20;
constexpr auto kThrottleStep = std::chrono::milliseconds(1000 / kThrottleSteps);

// A timer that never fires by itself: waiting on it parks a coroutine until open() wakes
// every waiter, which then looks again at what it waits for.
struct Gate {
  explicit Gate(asio::io_context& io) : timer(io, asio::steady_timer::time_point::max()) {}
  void open() { timer.cancel(); }
  asio::awaitable<void> wait() { co_await timer.async_wait(kAwait); }
  asio::steady_timer timer;
};

struct Link {
  Link(asio::io_context& io, TcpProxy::Connection id, tcp::socket client, bool frozen)
      : id(id), client(std::move(client)), target(io), gate(io), frozen(frozen) {}

  void close() {
    if (closed) return;
    closed = true;
    boost::system::error_code ignored;
    client.close(ignored);
    target.close(ignored);
    gate.open();
  }
  asio::awaitable<void> while_frozen() {
    while (frozen && !closed) co_await gate.wait();
  }

  TcpProxy::Connection id;
  tcp::socket client;
  tcp::socket target;
  Gate gate;
  bool frozen;
  bool closed = false;
};

}  // namespace

struct TcpProxy::Impl : std::enable_shared_from_this<TcpProxy::Impl> {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  tcp::acceptor acceptor{io};
  tcp::endpoint target;
  Gate accepting{io};
  std::thread thread;
  // Touched only on the proxy's thread.
  std::map<Connection, std::shared_ptr<Link>> links;
  Connection next = 1;
  bool freeze_all = false;
  std::size_t rate = 0;  // bytes a second each way; 0: no throttle
  bool refusing = false;
  bool stopping = false;

  // Runs `f` on the proxy's thread and waits for it.
  template <class F>
  auto call(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto done = task.get_future();
    asio::post(io, std::move(task));
    return done.get();
  }

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    while (!stopping) {
      while (refusing && !stopping) co_await accepting.wait();
      if (stopping) break;
      auto [ec, client] = co_await acceptor.async_accept(kAwait);
      if (ec) continue;  // a refusal woke the wait, or the proxy stops
      start(std::move(client));
    }
  }

  void start(tcp::socket client) {
    auto link = std::make_shared<Link>(io, next++, std::move(client), freeze_all);
    links.emplace(link->id, link);
    asio::co_spawn(io, run(link), asio::detached);
  }

  asio::awaitable<void> run(std::shared_ptr<Link> link) {
    auto self = shared_from_this();
    auto [ec] = co_await link->target.async_connect(target, kAwait);
    if (ec || link->closed) {
      drop(*link);
      co_return;
    }
    asio::co_spawn(io, pump(link, link->client, link->target), asio::detached);
    asio::co_spawn(io, pump(link, link->target, link->client), asio::detached);
  }

  asio::awaitable<void> pump(std::shared_ptr<Link> link, tcp::socket& from, tcp::socket& to) {
    auto self = shared_from_this();
    std::array<char, 64 * 1024> buffer;
    for (;;) {
      co_await link->while_frozen();
      if (link->closed) co_return;
      // A throttled link forwards a slice of its rate every kThrottleStep.
      const std::size_t slice =
          rate == 0 ? buffer.size()
                    : std::clamp<std::size_t>(rate / kThrottleSteps, 1, buffer.size());
      auto [rec, n] = co_await from.async_read_some(asio::buffer(buffer.data(), slice), kAwait);
      if (rec) break;
      if (rate != 0) {
        asio::steady_timer pace(io, kThrottleStep);
        co_await pace.async_wait(kAwait);
      }
      // What was read before a freeze is held, not lost: a sleeping host delivers it late.
      co_await link->while_frozen();
      if (link->closed) co_return;
      auto [wec, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), kAwait);
      if (wec) break;
    }
    // One side closed or failed: the other is closed too, as an end-to-end connection would be.
    drop(*link);
  }

  void drop(Link& link) {
    link.close();
    links.erase(link.id);
  }

  void set_refusing(bool on) {
    if (refusing == on) return;
    refusing = on;
    if (on) {
      // A connection the kernel completed is connected for its client: it is kept. The
      // acceptor stays non-blocking: turned back, it would make the pending asynchronous
      // accept, woken by the shutdown below, block the proxy's thread in accept().
      acceptor.non_blocking(true);
      for (;;) {
        boost::system::error_code ec;
        tcp::socket client(io);
        acceptor.accept(client, ec);
        if (ec) break;
        start(std::move(client));
      }
      // Leaves LISTEN but keeps the port bound (it was bound by number), so a connect is
      // answered with a reset; listen() again takes it back.
      ::shutdown(acceptor.native_handle(), SHUT_RD);
    } else {
      boost::system::error_code ignored;
      acceptor.listen(asio::socket_base::max_listen_connections, ignored);
      accepting.open();
    }
  }

  Link* find(Connection c) {
    auto it = links.find(c);
    return it == links.end() ? nullptr : it->second.get();
  }
};

TcpProxy::TcpProxy(std::uint16_t target_port) : impl_(std::make_shared<Impl>()) {
  const auto loopback = asio::ip::make_address("127.0.0.1");
  impl_->target = tcp::endpoint(loopback, target_port);
  // Bound by number, not by 0: only then does a refusal keep the port (see set_refusing).
  {
    tcp::acceptor probe(impl_->io, tcp::endpoint(loopback, 0));
    port_ = probe.local_endpoint().port();
  }
  tcp::endpoint at(loopback, port_);
  impl_->acceptor.open(at.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(at);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

TcpProxy::~TcpProxy() {
  impl_->call([impl = impl_.get()] {
    impl->stopping = true;
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    impl->accepting.open();
    auto links = std::move(impl->links);
    for (auto& [id, link] : links) link->close();
  });
  impl_->work.reset();
  impl_->thread.join();
}

std::size_t TcpProxy::accepted() const {
  return impl_->call([impl = impl_.get()] { return static_cast<std::size_t>(impl->next - 1); });
}

std::vector<TcpProxy::Connection> TcpProxy::open() const {
  return impl_->call([impl = impl_.get()] {
    std::vector<Connection> out;
    for (const auto& [id, link] : impl->links) out.push_back(id);
    return out;
  });
}

void TcpProxy::cut() {
  impl_->call([impl = impl_.get()] {
    auto links = std::move(impl->links);
    impl->links.clear();
    for (auto& [id, link] : links) link->close();
  });
}

void TcpProxy::cut(Connection c) {
  impl_->call([impl = impl_.get(), c] {
    if (auto* link = impl->find(c)) impl->drop(*link);
  });
}

void TcpProxy::freeze() {
  impl_->call([impl = impl_.get()] {
    impl->freeze_all = true;
    for (auto& [id, link] : impl->links) link->frozen = true;
  });
}

void TcpProxy::freeze(Connection c) {
  impl_->call([impl = impl_.get(), c] {
    if (auto* link = impl->find(c)) link->frozen = true;
  });
}

void TcpProxy::throttle(std::size_t bytes_per_second) {
  impl_->call([impl = impl_.get(), bytes_per_second] { impl->rate = bytes_per_second; });
}

void TcpProxy::refuse() {
  impl_->call([impl = impl_.get()] { impl->set_refusing(true); });
}

void TcpProxy::resume() {
  impl_->call([impl = impl_.get()] {
    impl->freeze_all = false;
    impl->set_refusing(false);
    for (auto& [id, link] : impl->links) {
      link->frozen = false;
      link->gate.open();
    }
  });
}

void TcpProxy::resume(Connection c) {
  impl_->call([impl = impl_.get(), c] {
    if (auto* link = impl->find(c)) {
      link->frozen = false;
      link->gate.open();
    }
  });
}

}  // namespace vyr_core::testing
