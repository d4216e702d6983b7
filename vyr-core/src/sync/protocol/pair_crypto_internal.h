#pragma once
// For tests: the safety-code arithmetic on its own.

#include <string>

#include "bytes.h"

namespace vyr_core::sync {

// Four bytes read big-endian, modulo 1,000,000, as exactly six digits.
std::string pair_safety_code(ByteView four);

}  // namespace vyr_core::sync
