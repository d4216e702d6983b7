#pragma once
// Line-by-line reading of the event store's text files (chat logs, graveyards) through an
// 8 KiB buffer, so that a long log is never held whole in memory.
//
// A line ends at a line feed, which is not part of it; a carriage return just before the
// line feed is dropped too. A last line without a line feed is a line. A failed read is an
// error, after which the reader gives nothing more; so is a line that is not UTF-8, unless
// the caller takes the lines unchecked and judges each itself.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors.h"
#include "os/file_handle.h"

namespace vyr_core::storage {

// The cause of the error for a line that is not UTF-8.
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

class LineReader {
 public:
  static constexpr std::size_t kBufferBytes = 8192;

  explicit LineReader(files::FileHandle file) : file_(std::move(file)) {}
  // Reads only the bytes [from, to) of the file, at those offsets whatever the file's
  // position; a line cut at `to` ends there. Bytes appended past `to` meanwhile stay unread.
  LineReader(files::FileHandle file, std::uint64_t from, std::uint64_t to)
      : file_(std::move(file)), ranged_(true), next_read_(from), end_offset_(to) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line, valid until the next call; none at the end of the file.
  Result<std::optional<std::string_view>> next() { return next_line(true); }
  // As next(), but a line that is not UTF-8 is returned like any other and reading goes on
  // after it: for readers that skip a damaged line and keep the lines after it.
  Result<std::optional<std::string_view>> next_unchecked() { return next_line(false); }
  // Lines longer than `bytes` are not held whole (a line of any length then costs at most
  // that much memory): next() and next_unchecked() give only their first `bytes` bytes,
  // unchecked for UTF-8 (the cut may split a character), line_cut() is true, and reading
  // goes on after them. No limit by default.
  void limit_line(std::size_t bytes) { max_line_ = bytes; }
  // Whether the last line returned was cut at the limit.
  bool line_cut() const { return line_bytes_ > max_line_; }
  // The whole length of the last line returned, its line feed left out.
  std::uint64_t line_bytes() const { return line_bytes_; }
  // The number of the line last returned, counting from 1 (0 before the first).
  std::size_t line_number() const { return line_number_; }
  // Hands the file back; the reader gives nothing more.
  files::FileHandle take_file() && {
    done_ = true;
    return std::move(file_);
  }
  // The offset in the file just after the last line returned and its line end.
  std::uint64_t offset() const { return next_read_ - (end_ - begin_); }

 private:
  Result<std::optional<std::string_view>> next_line(bool check_utf8);
  Result<std::optional<std::string_view>> finish_line(std::string_view line, bool check_utf8);

  Result<std::size_t> read_more();
  void carry(const char* bytes, std::size_t n);

  files::FileHandle file_;
  bool ranged_ = false;
  std::uint64_t next_read_ = 0;  // the file offset of the next read
  std::uint64_t end_offset_ = 0;
  std::array<char, kBufferBytes> buffer_;
  std::size_t begin_ = 0;  // the unread part of buffer_ is [begin_, end_)
  std::size_t end_ = 0;
  std::string carry_;  // the start of a line that did not fit in one buffer
  std::size_t line_number_ = 0;
  std::size_t max_line_ = static_cast<std::size_t>(-1);
  std::uint64_t line_bytes_ = 0;
  bool done_ = false;
};

}  // namespace vyr_core::storage
