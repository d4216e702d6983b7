/*
 * Each call to next() first uses the bytes an earlier read left between begin_ and end_, and reads
 * the pipe only when they hold no line feed. A line longer than the buffer grows piece by piece in
 * a local string. Calls share the buffer and the end flag, so they must not overlap.
 */
#include "sync/pear/line_reader.h"

#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "text/utf8.h"

namespace vyr_core::sync::pear {

namespace asio = boost::asio;

asio::awaitable<Result<std::optional<std::string>>> LineReader::next() {
  std::string line;
  // Tells a last line without a line feed, which is still returned, from a stream that has simply
  // ended.
  bool any = false;
  while (true) {
    if (begin_ < end_) {
      any = true;
      const char* start = buffer_.data() + begin_;
      const void* lf = std::memchr(start, '\n', end_ - begin_);
      if (lf) {
        std::size_t n = static_cast<const char*>(lf) - start;
        line.append(start, n);
        begin_ += n + 1;
        break;
      }
      line.append(start, end_ - begin_);
      begin_ = end_ = 0;
    }
    if (eof_) {
      if (!any) co_return std::optional<std::string>();
      break;
    }
    auto [ec, n] =
        co_await pipe_.async_read_some(asio::buffer(buffer_), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    begin_ = 0;
    end_ = n;
    // Not an error yet: the loop goes round once more to hand out what was gathered.
    if (ec == asio::error::eof) {
      eof_ = true;
    } else if (ec) {
      co_return std::unexpected(error_from(ec));
    }
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!utf8_is_valid(line)) co_return fail("stream did not contain valid UTF-8");
  co_return std::optional<std::string>(std::move(line));
}

}  // namespace vyr_core::sync::pear
