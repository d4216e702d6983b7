/*
 * Runs a child with three coroutines joined by &&: a reader for each output pipe and a waiter that
 * enforces the limit. They share the pipes, the text buffers and the Waited result, which live in
 * the frame of run_captured until the join completes. The blocking variant drives the same
 * coroutine on an io_context of its own.
 */
#include "os/process_capture.h"

#include <array>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vyr_core::process {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Reads to the end of the stream or until the pipe is closed under it; errors end the
// read quietly, since the output only ever feeds messages.
asio::awaitable<void> read_capped(Pipe& pipe, std::string& into, std::size_t cap) {
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] =
        co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // With a cap of 10 and 8 bytes held, a read of 5 appends 2. Reading goes on past the cap, or
    // the child would block on a full pipe.
    if (n > 0 && into.size() < cap) into.append(buf.data(), std::min(n, cap - into.size()));
    if (ec) co_return;
  }
}

// Carries the outcome out of wait_or_kill: an error, none for a passed limit, or the exit status.
struct Waited {
  Result<std::optional<ExitStatus>> status = std::optional<ExitStatus>();
};

asio::awaitable<void> wait_or_kill(Child& child, std::chrono::steady_clock::duration limit,
                                   Pipe& out, Pipe& err, Waited& waited) {
  waited.status = co_await child.wait_for(limit);
  // Only a passed limit leads to the kill. The status reaped afterwards is dropped, so
  // waited.status stays none and the caller can tell a timeout from an exit.
  if (waited.status && !*waited.status) {
    (void)child.kill();
    auto reaped = co_await child.wait();
    (void)reaped;
  }
  // After a kill, whatever still holds the pipes is not ours to wait for.
  if (!waited.status || !*waited.status) {
    // Closing makes the pending reads fail, which ends both readers and lets the join finish.
    boost::system::error_code ignored;
    out.close(ignored);
    err.close(ignored);
  }
}

}  // namespace

asio::awaitable<Result<std::optional<CapturedRun>>> run_captured(
    Command command, std::chrono::steady_clock::duration limit, std::size_t cap) {
  command.stdin_mode = Stdio::kNull;
  command.stdout_mode = Stdio::kPiped;
  command.stderr_mode = Stdio::kPiped;
  auto ex = co_await asio::this_coro::executor;
  auto child = spawn(ex, command);
  if (!child) co_return std::unexpected(std::move(child.error()));
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  CapturedRun run;
  Waited waited;
  // The readers have to run beside the waiter: a child blocked on a full pipe would otherwise
  // never exit within its limit.
  co_await (read_capped(*out, run.out, cap) && read_capped(*err, run.err, cap) &&
            wait_or_kill(*child, limit, *out, *err, waited));
  if (!waited.status) co_return std::unexpected(std::move(waited.status.error()));
  if (!*waited.status) co_return std::optional<CapturedRun>();
  run.exit = **waited.status;
  co_return std::optional<CapturedRun>(std::move(run));
}

Result<std::optional<CapturedRun>> run_captured_blocking(Command command,
                                                         std::chrono::steady_clock::duration limit,
                                                         std::size_t cap) {
  asio::io_context io;
  std::optional<Result<std::optional<CapturedRun>>> result;
  asio::co_spawn(io, run_captured(std::move(command), limit, cap),
                 [&](std::exception_ptr e, Result<std::optional<CapturedRun>> r) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& x) {
                       result.emplace(fail("run {}", x.what()));
                     }
                   } else {
                     result.emplace(std::move(r));
                   }
                 });
  // Returns when no work is left, by which time the completion handler has filled `result`.
  io.run();
  return std::move(*result);
}

}  // namespace vyr_core::process
