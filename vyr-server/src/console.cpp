/*
 * Reads commands from standard input and runs them inside the daemon's event loop. Bytes pass from
 * a blocking thread through a pipe to run_server_console, which cuts them into lines and hands
 * each to handle_console_line. Commands that change pairings work from the configuration and are
 * followed by a reload, which brings the live registry into step. The daemon stops as soon as
 * run_server_console returns, so when input ends or fails the console idles instead.
 */
#include "console.h"

#include <cstdio>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "admin.h"
#include "log.h"
#include "sync/blobs/blob.h"
#include "text/utf8.h"

namespace vyr_server {
namespace {

namespace asio = boost::asio;

// Standard input may be a file or /dev/null, which the event loop cannot wait on, and a
// blocked read cannot be abandoned. A thread copies it into a pipe that the loop can wait
// on; the thread blocks in read() for as long as the process lives or until end of input.
int stdin_relay_fd() {
  int fds[2];
  // Close-on-exec keeps both ends out of programs the daemon starts; an inherited write end would
  // hold back the end of input.
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  std::thread([out = fds[1]] {
    char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // End of input and a failed read are treated alike: closing the write end lets the loop read
      // what is left in the pipe and then see its end.
      if (n <= 0) break;
      // A pipe may take only part of the data, so writing goes on from `done` until all n bytes
      // are through.
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          ::close(out);
          return;
        }
        done += w;
      }
    }
    ::close(out);
  }).detach();
  return fds[0];
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // Bytes outside A to Z, including those of multi-byte UTF-8 characters, pass through unchanged.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void print_error(const vyr_core::Error& e) {
  const std::string line = fmt::format("error: {}\n", e.render());
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

asio::awaitable<void> idle_forever() {
  // The expiry is never reached, so only cancellation ends the wait; as_tuple returns it as an
  // error code instead of throwing.
  asio::steady_timer never(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  (void)co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<Result<>> reload_after(std::shared_ptr<ConsoleContext> ctx, Result<> done) {
  // A failed command is passed on without a reload.
  if (!done) co_return done;
  co_return co_await reload_pairing_registry(ctx->pairings_path, ctx->registry, ctx->writer);
}

}  // namespace

void print_console_help() {
  std::fputs(
      "Server commands:\n"
      "  pair [name]       Create and activate a pairing, then print JSON and QR\n"
      "  pairings          List pairing slots without secrets\n"
      "  peers             List outbound peer diagnostics\n"
      "  download <hash>   Download a deferred file from a connected device\n"
      "  replace <id>      Replace an unused pairing invitation\n"
      "  revoke <id>       Revoke and remove a pairing credential\n"
      "  stop              Shut down the server\n",
      stdout);
  std::fflush(stdout);
}

Result<> request_deferred_file_download(
    std::string_view hash,
    vyr_core::runtime::BroadcastSender<vyr_core::sync::BlobDownloadRequest>& requests) {
  if (hash.empty()) return vyr_core::fail("usage: download <file-hash>");
  if (!vyr_core::sync::blob_hash_is_valid(hash)) {
    return vyr_core::fail("usage: download <64-character-lowercase-hash>");
  }
  vyr_core::sync::BlobDownloadRequest request{std::string(hash), "file", false};
  // Sending fails when the channel has no receiver. Success means only that the request was handed
  // over, not that the file has arrived.
  if (!requests.send(std::move(request))) {
    return vyr_core::fail("no connected device can provide the file");
  }
  return {};
}

asio::awaitable<bool> handle_console_line(std::shared_ptr<ConsoleContext> ctx, std::string line) {
  // The views below point into `line`, which the coroutine owns by value, so they stay valid
  // across each co_await.
  const std::string_view trimmed = vyr_core::trim_white_space(line);
  if (trimmed.empty()) co_return false;
  std::string_view word = trimmed;
  std::string_view arg;
  // Splits at the first white space: "Pair  My phone" gives the word "Pair" and the argument "My
  // phone". Without any white space the whole text is the word and the argument stays empty.
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    const std::size_t ws = vyr_core::white_space_length(trimmed.substr(i));
    if (ws > 0) {
      word = trimmed.substr(0, i);
      arg = vyr_core::trim_white_space(trimmed.substr(i));
      break;
    }
  }
  // Only the command word is lowered; names, ids and hashes keep their case.
  const std::string command = ascii_lower(word);
  Result<> result;
  if (command == "?" || command == "help") {
    print_console_help();
  } else if (command == "pair") {
    auto name = arg.empty() ? std::nullopt : std::optional<std::string>(arg);
    Result<> done = create_pairing_command(ctx->config, std::move(name));
    result = co_await reload_after(ctx, std::move(done));
  } else if (command == "pairings") {
    list_pairings_command(ctx->config);
  } else if (command == "peers") {
    print_outbound_peers(ctx->config);
  } else if (command == "replace" || command == "rotate") {
    // No co_await inside a conditional expression: g++ 12 frees its temporaries early.
    if (arg.empty()) {
      result = vyr_core::fail("usage: replace <pairing-id>");
    } else {
      Result<> done = replace_pairing_command(ctx->config, std::string(arg));
      result = co_await reload_after(ctx, std::move(done));
    }
  } else if (command == "revoke") {
    if (arg.empty()) {
      result = vyr_core::fail("usage: revoke <pairing-id>");
    } else {
      Result<> done = revoke_pairing_command(ctx->config, std::string(arg));
      result = co_await reload_after(ctx, std::move(done));
    }
  } else if (command == "download") {
    result = request_deferred_file_download(arg, ctx->blob_requests);
  } else if (command == "stop" || command == "quit" || command == "exit") {
    co_return true;
  } else {
    result = vyr_core::fail("unknown command '{}'; type 'help'", word);
  }
  // Errors from every branch meet here and are only printed, so a failed command leaves the
  // console running.
  if (!result) print_error(result.error());
  co_return false;
}

asio::awaitable<void> run_server_console(std::shared_ptr<ConsoleContext> ctx) {
  // Static, so a second run shares the same pipe instead of starting another thread that would
  // compete for the input.
  static const int input = stdin_relay_fd();
  if (input < 0) {
    vyr_core::log::logger(kDaemonLogTarget)
        .warn("interactive console unavailable: cannot read standard input");
    co_await idle_forever();
    co_return;
  }
  // The stream closes its descriptor when destroyed, so it gets a duplicate and the shared read
  // end stays open.
  asio::posix::stream_descriptor in(co_await asio::this_coro::executor,
                                    ::fcntl(input, F_DUPFD_CLOEXEC, 0));
  asio::streambuf buffer;
  for (;;) {
    // n counts the bytes up to and including the line feed, but the buffer may hold more. With
    // "peers\nstop\n" n is 6, and "stop\n" waits in the buffer for the next round.
    auto [ec, n] =
        co_await asio::async_read_until(in, buffer, '\n', asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    std::string line;
    if (ec) {
      // End of input: a last line without its line feed still counts.
      line.assign(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
      buffer.consume(buffer.size());
      if (line.empty()) break;
    } else {
      line.assign(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n);
      buffer.consume(n);
      line.pop_back();
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The check comes before the line is parsed; a bad line ends command reading for good, while
    // the daemon runs on.
    if (!vyr_core::utf8_is_valid(line)) {
      vyr_core::log::logger(kDaemonLogTarget)
          .warn("interactive console unavailable: stream did not contain valid UTF-8");
      break;
    }
    if (co_await handle_console_line(ctx, std::move(line))) co_return;
    // The unterminated last line has been run by now, and there is nothing more to read.
    if (ec) break;
  }
  co_await idle_forever();
}

}  // namespace vyr_server
