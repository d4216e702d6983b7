#pragma once
// For tests: puts a channel's counters where a long-lived connection would have them.

#include <cstdint>

#include "sync/protocol/secure.h"

namespace vyr_core::sync {

void set_secure_channel_counters(SecureChannel& channel, std::uint64_t send_seq,
                                 std::uint64_t recv_seq);

}  // namespace vyr_core::sync
