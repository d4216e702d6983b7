#pragma once
// The log target of the sync server and its sessions.

#include <string_view>

namespace spdlog {
class logger;
}

namespace vyr_core::sync {

inline constexpr std::string_view kServerLogTarget = "vyr_core::sync::server";
// The logger of that target.
spdlog::logger& server_log();

}  // namespace vyr_core::sync
