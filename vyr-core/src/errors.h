#pragma once
// The error value of every fallible operation: a cause and the contexts that callers
// wrapped around it, rendered outermost first as "context: cause", and the cause's kind.
// Callers that act on what failed test the kind of our own errors, never their text; a
// peer's error stays text (it is the peer's words).

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vyr_core {

// What an error means to a caller that acts on it. A context keeps the cause's kind.
enum class ErrorKind {
  kOther,
  kStopping,  // the work was given up: its task was aborted, or its wait cancelled
  kTimedOut,  // a time limit ran out (runtime::timeout)
  kTooLarge,  // the data is past a limit that it can never fit (an inner frame over 1 MiB)
};

class Error {
 public:
  explicit Error(std::string cause);
  Error(ErrorKind kind, std::string cause);

  // Wraps the error in one more context: renders "what: <before>".
  Error context(std::string what) &&;
  Error context(std::string what) const&;

  // "outer: inner: cause".
  std::string render() const;
  // The outermost text alone (the cause when there is no context).
  const std::string& message() const;
  // The innermost text.
  const std::string& cause() const;
  // Cause first, outermost last.
  const std::vector<std::string>& chain() const { return chain_; }
  ErrorKind kind() const { return kind_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  ErrorKind kind_ = ErrorKind::kOther;
  std::vector<std::string> chain_;  // cause first
};

template <class T = void>
using Result = std::expected<T, Error>;

// An unexpected value holding a new error; for `return fail("...")`.
inline std::unexpected<Error> fail(std::string cause) {
  return std::unexpected(Error(std::move(cause)));
}
template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> fail(ErrorKind kind, std::string cause) {
  return std::unexpected(Error(kind, std::move(cause)));
}

// The result of a wait around a fallible operation as one result: the wait's own error
// (its kind tells why it ended: kStopping, kTimedOut) or the operation's.
template <class T>
Result<T> flatten(Result<Result<T>> waited) {
  if (!waited) return std::unexpected(std::move(waited.error()));
  return std::move(*waited);
}

// An error from an operating-system error code: its message, as the system words it.
Error error_from(std::error_code ec);
inline std::unexpected<Error> fail(std::error_code ec) { return std::unexpected(error_from(ec)); }

// Adds a context to a failing result and passes a success through unchanged:
//   return with_context(read_file(p), fmt::format("read {}", p.string()));
template <class T>
Result<T> with_context(Result<T> r, std::string what) {
  if (!r) return std::unexpected(std::move(r.error()).context(std::move(what)));
  return r;
}

// The same, with the context computed only on failure.
template <class T, class F>
requires std::is_invocable_r_v<std::string, F> Result<T> with_context_fn(Result<T> r, F&& what) {
  if (!r) return std::unexpected(std::move(r.error()).context(std::forward<F>(what)()));
  return r;
}

}  // namespace vyr_core

template <>
struct fmt::formatter<vyr_core::Error> : fmt::formatter<std::string_view> {
  auto format(const vyr_core::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.render(), ctx);
  }
};
