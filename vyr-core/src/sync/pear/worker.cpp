#include "sync/pear/worker.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <span>
#include <utility>
#include <vector>

#include "log.h"
#include "runtime/time.h"
#include "sync/pear/batch_send.h"
#include "sync/pear/line_reader.h"

namespace vyr_core::sync::pear {

namespace asio = boost::asio;

PearWorker::PearWorker(process::Pipe stdin_end, std::optional<process::Child> child_process)
    : executor(stdin_end.get_executor()),
      stdin_pipe(std::move(stdin_end)),
      child(std::move(child_process)),
      keep_status_(status.subscribe()),
      keep_outcome_(start_outcome.subscribe()) {
  // A write to a worker that has gone must come back as an error, not end the process,
  // also when the pipe was not made by spawn.
  process::ignore_sigpipe();
}

void PearWorker::attach_router(runtime::QueueSender<PearEvent> feed) {
  std::lock_guard lock(feed_mutex_);
  feed_.emplace(std::move(feed));
}

std::optional<runtime::QueueSender<PearEvent>> PearWorker::router_feed() {
  std::lock_guard lock(feed_mutex_);
  return feed_;
}

void PearWorker::close_router_feed() {
  std::lock_guard lock(feed_mutex_);
  feed_.reset();
}

void PearWorker::set_status(PearWorkerStatus s) {
  // One writer at a time, so the outcome is the first change the status went through.
  std::lock_guard lock(outcome_mutex_);
  set_status_locked(std::move(s));
}

void PearWorker::set_status_locked(PearWorkerStatus s) {
  if (!std::exchange(outcome_set_, true)) start_outcome.send(s);
  status.send(std::move(s));
}

void PearWorker::mark_stopping() {
  std::lock_guard lock(outcome_mutex_);
  stopping_ = true;
}

void PearWorker::set_output_ended(std::string text) {
  std::lock_guard lock(outcome_mutex_);
  if (stopping_ || std::holds_alternative<status::Stopped>(status.value())) return;
  set_status_locked(status::Failed{std::move(text)});
}

asio::awaitable<Result<>> write_pear_command_line(std::shared_ptr<PearWorker> worker,
                                                  PearCommand command) {
  std::string line;
  serialize_pear_command_to(command, line);
  line += '\n';
  auto pipe = co_await worker->stdin_pipe.lock();
  auto [ec, n] =
      co_await asio::async_write(*pipe, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return std::unexpected(error_from(ec));
  co_return Result<>();
}

namespace {

// The status an event brings, if any; set before the event is published, so that whoever
// receives it and then reads the status sees the change.
void apply_status(PearWorker& worker, const PearEvent& e) {
  if (auto* ready = std::get_if<event::Ready>(&e)) {
    worker.set_status(status::Ready{ready->publicKey});
  } else if (auto* error = std::get_if<event::Error>(&e)) {
    worker.set_status(status::Failed{error->message});
  } else if (std::holds_alternative<event::Stopped>(e)) {
    worker.set_status(status::Stopped{});
  }
}

// Frames read from one buffer of output, bound for the router together.
struct HeldFrames {
  std::optional<runtime::QueueSender<PearEvent>> feed;
  std::vector<PearEvent> frames;
};

// Hands the held frames to the router in order, waiting for room: the router's
// back-pressure reaches the pipe, nothing is dropped.
asio::awaitable<void> feed_held_frames(HeldFrames& held) {
  if (held.feed) co_await send_batch(*held.feed, std::span<PearEvent>(held.frames));
  held.feed.reset();
  held.frames.clear();
}

}  // namespace

asio::awaitable<void> run_pear_stdout_reader(process::Pipe out,
                                             std::shared_ptr<PearWorker> worker) {
  LineReader lines(std::move(out));
  // The frames of lines already buffered go to the router at once, before the next read
  // or the next other event: one wake-up of the router for a buffer, not one a frame.
  HeldFrames held;
  while (true) {
    if (!held.frames.empty() && !lines.has_buffered_line()) co_await feed_held_frames(held);
    auto line = co_await lines.next();
    if (!held.frames.empty() && (!line || !*line)) co_await feed_held_frames(held);
    if (!line) {
      std::string text = "read Pear sidecar output: " + line.error().render();
      worker->set_status(status::Failed{std::move(text)});
      break;
    }
    if (!*line) {
      worker->set_output_ended("Pear sidecar exited unexpectedly");
      break;
    }
    auto e = pear_event_from_owned_json_line(std::move(**line));
    // Whatever else a line brings comes after the frames read before it.
    const bool frame = e && std::holds_alternative<event::Frame>(*e);
    if (!frame && !held.frames.empty()) co_await feed_held_frames(held);
    if (!e) {
      std::string text = "invalid Pear sidecar response: " + e.error().render();
      worker->set_status(status::Failed{std::move(text)});
      continue;
    }
    apply_status(*worker, *e);
    // The frames of one buffer go to the feed the first of them found.
    auto feed = frame && held.feed ? std::nullopt : worker->router_feed();
    if (feed || held.feed) {
      // Observers get a copy only when there are any: a frame's data may be megabytes.
      if (worker->events.receiver_count() != 0) worker->events.send(*e);
      if (frame) {
        if (!held.feed) held.feed.emplace(std::move(*feed));
        held.frames.push_back(std::move(*e));
      } else if (!feed->try_send(*e)) {
        // Waits for room, as the held frames do.
        co_await feed->send(std::move(*e));
      }
    } else {
      worker->events.send(std::move(*e));
    }
  }
  worker->close_router_feed();
}

asio::awaitable<void> run_pear_stderr_reader(process::Pipe err) {
  LineReader lines(std::move(err));
  auto& log = log::logger(kPearLogTarget);
  while (true) {
    auto line = co_await lines.next();
    if (!line || !*line) co_return;
    log.warn("{}", **line);
  }
}

asio::awaitable<Result<std::string>> await_pear_worker_ready(
    runtime::WatchReceiver<PearWorkerStatus> status) {
  while (true) {
    PearWorkerStatus now = status.value();
    if (auto* ready = std::get_if<status::Ready>(&now)) co_return ready->publicKey;
    if (auto* failed = std::get_if<status::Failed>(&now)) co_return fail(failed->message);
    if (std::holds_alternative<status::Stopped>(now)) {
      co_return fail("Pear worker stopped during startup");
    }
    auto changed = co_await status.changed();
    if (!changed) co_return std::unexpected(std::move(changed.error()));
  }
}

asio::awaitable<void> stop_pear_worker(std::shared_ptr<PearWorker> worker, PearTimings timings) {
  // One limit for the write and the exit: a worker that stopped reading its input holds
  // the write up, and must not then get the whole limit again to exit.
  const auto deadline = std::chrono::steady_clock::now() + timings.stop;
  worker->mark_stopping();
  PearCommand stop = command::Stop{};
  auto write = write_pear_command_line(worker, std::move(stop));
  auto wrote = co_await runtime::timeout(timings.stop, std::move(write));
  (void)wrote;
  {
    auto child = co_await worker->child.lock();
    if (*child) {
      const auto left = std::max(deadline - std::chrono::steady_clock::now(),
                                 std::chrono::steady_clock::duration::zero());
      auto exited = co_await (*child)->wait_for(left);
      if (exited && !*exited && (*child)->kill()) co_await (*child)->wait();
    }
    worker->set_status(status::Stopped{});
  }
}

}  // namespace vyr_core::sync::pear
