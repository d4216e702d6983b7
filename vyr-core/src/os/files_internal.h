#pragma once
// What the file helpers' sources share.

#include <cerrno>
#include <expected>
#include <system_error>

#include "errors.h"

namespace vyr_core::files::detail {

// The failure that errno names.
inline std::unexpected<Error> fail_errno() {
  return fail(std::error_code(errno, std::system_category()));
}

}  // namespace vyr_core::files::detail
