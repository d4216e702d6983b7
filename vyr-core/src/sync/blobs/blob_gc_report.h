#pragma once
// The reply of `collect_unused_blobs`: the outcome of one collection of unused blobs.
// The reply is written once as compact text, keys in table order, absent values as
// null, and never read back.

#include <cstdint>
#include <string>
#include <vector>

#include "json/record.h"

namespace vyr_core {

// The outcome of one collection of unused blobs (reply of `collect_unused_blobs`).
struct BlobGcReport {
  std::uint64_t scanned = 0;
  std::uint64_t referenced = 0;
  std::uint64_t deleted = 0;
  std::uint64_t reclaimedBytes = 0;
  std::uint64_t totalBytes = 0;
  std::vector<std::string> lockedChats;

  friend bool operator==(const BlobGcReport&, const BlobGcReport&) = default;
};

constexpr auto json_record(json::Tag<BlobGcReport>) {
  using B = BlobGcReport;
  return json::record<B>(
      "BlobGcReport", json::required("scanned", &B::scanned),
      json::required("referenced", &B::referenced), json::required("deleted", &B::deleted),
      json::required("reclaimedBytes", &B::reclaimedBytes),
      json::required("totalBytes", &B::totalBytes), json::required("lockedChats", &B::lockedChats));
}

inline std::string blob_gc_report_reply(const BlobGcReport& report) {
  std::string out;
  json::write(report, out);
  return out;
}

}  // namespace vyr_core
