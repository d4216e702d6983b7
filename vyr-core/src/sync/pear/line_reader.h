#pragma once
// Lines of a worker's output stream: bytes up to a line feed, without it and without one
// carriage return right before it; bytes that end the stream without a line feed form a
// last line. A line must be UTF-8, else the read fails with "stream did not contain valid
// UTF-8". Reads through an 8 KiB buffer; a line may be longer.

#include <array>
#include <cstring>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "errors.h"
#include "os/process.h"

namespace vyr_core::sync::pear {

class LineReader {
 public:
  explicit LineReader(process::Pipe pipe) : pipe_(std::move(pipe)) {}
  // The next line, none at the end of the stream, or the read error.
  boost::asio::awaitable<Result<std::optional<std::string>>> next();
  // Whether a whole line is buffered, so that next() yields it without reading.
  bool has_buffered_line() const {
    return begin_ < end_ && std::memchr(buffer_.data() + begin_, '\n', end_ - begin_) != nullptr;
  }

 private:
  process::Pipe pipe_;
  std::array<char, 8192> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

}  // namespace vyr_core::sync::pear
