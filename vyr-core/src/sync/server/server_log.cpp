#include "sync/server/server_log.h"

#include "log.h"

namespace vyr_core::sync {

spdlog::logger& server_log() { return log::logger(kServerLogTarget); }

}  // namespace vyr_core::sync
