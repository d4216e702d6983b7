#pragma once
// One HTTPS download streamed into a temporary file, then read back and hashed.
//
// Only https is spoken, on the first request and on every redirect (at most 10 in a row);
// establishing a connection is bounded (30 s), the transfer as a whole is not: a large
// file may take as long as it takes, but a body that delivers no byte for `stall_limit`
// fails. The temporary file is created (truncated) when the first byte of a 2xx body
// arrives, or at the end for an empty one, and each chunk is written whole before the
// next is taken.
//
// Blocks the calling thread for the whole transfer (run it on the blocking pool).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "errors.h"

namespace vyr_core::speech {

// The outermost texts of each way a download fails; the cause lies beneath them except
// for `status`, which stands alone as "<status> <code> <reason phrase>".
struct DownloadTexts {
  std::string_view start;   // no response head (connection, TLS, redirects)
  std::string_view status;  // a format with one placeholder, e.g. "model download HTTP {}"
  std::string_view open;
  std::string_view chunk;  // the body broke off or stalled
  std::string_view write;
  std::string_view read_back;
};

struct DownloadOptions {
  // Trusted certificates (PEM) in place of the system's; tests pass their own CA.
  std::optional<std::filesystem::path> ca_file;
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds stall_limit{120'000};
};

// Called after each written chunk with the bytes written so far and the declared length
// (0 when none was declared).
using ChunkObserver = std::function<void(std::uint64_t written, std::uint64_t total)>;

// Downloads `url` into `temp_file` and returns the SHA-256 of the file as read back, in
// lower-case hex.
Result<std::string> download_to_file(const std::string& url, const std::filesystem::path& temp_file,
                                     const DownloadTexts& texts, const DownloadOptions& options,
                                     const ChunkObserver& on_chunk);

// "<code> <reason phrase>", or "<code> <unknown status code>".
std::string http_status_text(long code);

}  // namespace vyr_core::speech
