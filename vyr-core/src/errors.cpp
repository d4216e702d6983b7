/*
 * Builds an error's chain of texts, stored cause first, so that a new context is appended and
 * render walks backwards to print the outermost first.
 */
#include "errors.h"

namespace vyr_core {

Error::Error(std::string cause) { chain_.push_back(std::move(cause)); }

Error::Error(ErrorKind kind, std::string cause) : kind_(kind) {
  chain_.push_back(std::move(cause));
}

Error Error::context(std::string what) && {
  chain_.push_back(std::move(what));
  return std::move(*this);
}

// Wraps a copy, so the original keeps its chain.
Error Error::context(std::string what) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(what));
}

std::string Error::render() const {
  std::string out;
  for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
    if (!out.empty()) out += ": ";
    out += *it;
  }
  return out;
}

// Both constructors add a cause, so the chain has an entry unless the error was moved from.
const std::string& Error::message() const { return chain_.back(); }
const std::string& Error::cause() const { return chain_.front(); }

Error error_from(std::error_code ec) { return Error(ec.message()); }

}  // namespace vyr_core
