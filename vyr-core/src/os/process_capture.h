#pragma once
// Running a program to its end with its output collected: both output streams are read
// at the same time (a child that fills one pipe never stalls on it), each kept up to a cap
// and the rest read and dropped, standard input is /dev/null, and a run that passes its
// limit is killed. For the transcriber and the decoder program, whose output is only read
// for messages.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "errors.h"
#include "os/process.h"

namespace vyr_core::process {

inline constexpr std::size_t kCaptureCapBytes = std::size_t{1} << 20;

struct CapturedRun {
  ExitStatus exit;
  std::string out;  // at most the cap; the bytes as the child wrote them
  std::string err;
};

// Spawns `command` (its stdin set to /dev/null, both outputs piped) and waits for it and
// for the end of both outputs. None when it ran longer than `limit`: it was then killed,
// reaped and its pipes closed (a grandchild holding them cannot keep the wait going).
// A spawn failure is spawn's error.
boost::asio::awaitable<Result<std::optional<CapturedRun>>> run_captured(
    Command command, std::chrono::steady_clock::duration limit, std::size_t cap = kCaptureCapBytes);

// The same on the calling thread, which it blocks (a blocking-pool thread: the child is
// tied to the thread that spawned it, which must outlive it).
Result<std::optional<CapturedRun>> run_captured_blocking(Command command,
                                                         std::chrono::steady_clock::duration limit,
                                                         std::size_t cap = kCaptureCapBytes);

}  // namespace vyr_core::process
