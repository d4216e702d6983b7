#pragma once
// The message of the process's blob download channel, from the interface's download and
// cancel commands to every live session of either side.

#include <string>

namespace vyr_core::sync {

// A user's request to fetch (cancel false) or stop fetching (cancel true) one blob; every
// live session receives every request.
struct BlobDownloadRequest {
  std::string hash;
  std::string mediaType;
  bool cancel = false;
};

}  // namespace vyr_core::sync
