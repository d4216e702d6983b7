/*
 * Splits a file into lines: next_line searches the buffer for a line feed, refills it through
 * read_more and gathers in carry_ a line that spans reads. The view returned points into the
 * buffer or carry_, so it holds only until the next call. The end of input or an error ends the
 * reader for good.
 */
#include "storage/line_reader.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "text/utf8.h"

namespace vyr_core::storage {

Result<std::optional<std::string_view>> LineReader::finish_line(std::string_view line,
                                                                bool check_utf8) {
  ++line_number_;
  // A cut line goes out as it is: the cut may fall inside a character, so a UTF-8 check could
  // reject a valid line.
  if (line_cut()) return line;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (check_utf8 && !utf8_is_valid(line)) {
    done_ = true;
    return fail(std::string(kNotUtf8));
  }
  return line;
}

Result<std::size_t> LineReader::read_more() {
  auto buf = std::span(reinterpret_cast<std::uint8_t*>(buffer_.data()), buffer_.size());
  Result<std::size_t> got;
  if (ranged_) {
    // Zero reads as end of file to next_line.
    if (next_read_ >= end_offset_) return 0;
    buf = buf.first(
        static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), end_offset_ - next_read_)));
    got = file_.read_some_at(buf, next_read_);
  } else {
    got = file_.read_some(buf);
  }
  if (got) next_read_ += *got;
  return got;
}

void LineReader::carry(const char* bytes, std::size_t n) {
  line_bytes_ += n;
  // Counts every byte but keeps at most max_line_: with a limit of 10 and 8 held, 5 more bytes add
  // 2, while line_bytes_ becomes 13.
  if (carry_.size() < max_line_) carry_.append(bytes, std::min(n, max_line_ - carry_.size()));
}

Result<std::optional<std::string_view>> LineReader::next_line(bool check_utf8) {
  if (done_) return std::nullopt;
  carry_.clear();
  line_bytes_ = 0;
  while (true) {
    if (begin_ < end_) {
      const char* start = buffer_.data() + begin_;
      const void* lf = std::memchr(start, '\n', end_ - begin_);
      if (lf != nullptr) {
        auto len = static_cast<std::size_t>(static_cast<const char*>(lf) - start);
        begin_ += len + 1;
        if (line_bytes_ == 0 && len <= max_line_) {
          line_bytes_ = len;
          return finish_line(std::string_view(start, len), check_utf8);
        }
        carry(start, len);
        return finish_line(carry_, check_utf8);
      }
      carry(start, end_ - begin_);
    }
    begin_ = end_ = 0;
    auto got = read_more();
    if (!got) {
      done_ = true;
      return std::unexpected(std::move(got.error()));
    }
    if (*got == 0) {
      done_ = true;
      // Input ending in a line feed yields no extra empty line; an unterminated last line is still
      // returned.
      if (line_bytes_ == 0) return std::nullopt;
      return finish_line(carry_, check_utf8);
    }
    end_ = *got;
  }
}

}  // namespace vyr_core::storage
