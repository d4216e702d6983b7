#pragma once
// Records that interface commands hand back as their reply. They are written once as
// compact text, keys in table order, absent values as null, and never read back.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"

namespace vyr_core {

// The state of speech transcription on this device (reply of `transcription_status`).
struct TranscriptionStatus {
  bool cliPresent = false;
  std::optional<std::string> runtimeVersion;
  bool modelPresent = false;
  std::optional<std::uint64_t> modelSizeBytes;
  std::string modelId;
  std::string modelLabel;
  std::vector<std::string> cachedModelIds;
  std::uint64_t unusedModelBytes = 0;
  std::string dir;
  bool ffmpegPresent = false;
};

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

// One pairing request as the sync server recorded it (`list_pair_attempts`).
struct PairAttempt {
  std::int64_t timestampMs = 0;
  std::string sourceIp;
  std::optional<std::string> phoneId;
  std::optional<std::string> phoneName;
  std::string outcome;  // "accepted", "rejected", "timeout", "cancelled", "server-error", ...

  friend bool operator==(const PairAttempt&, const PairAttempt&) = default;
};

constexpr auto json_record(json::Tag<TranscriptionStatus>) {
  using T = TranscriptionStatus;
  return json::record<T>(
      "TranscriptionStatus", json::required("cliPresent", &T::cliPresent),
      json::optional("runtimeVersion", &T::runtimeVersion),
      json::required("modelPresent", &T::modelPresent),
      json::optional("modelSizeBytes", &T::modelSizeBytes), json::required("modelId", &T::modelId),
      json::required("modelLabel", &T::modelLabel),
      json::required("cachedModelIds", &T::cachedModelIds),
      json::required("unusedModelBytes", &T::unusedModelBytes), json::required("dir", &T::dir),
      json::required("ffmpegPresent", &T::ffmpegPresent));
}

constexpr auto json_record(json::Tag<BlobGcReport>) {
  using B = BlobGcReport;
  return json::record<B>(
      "BlobGcReport", json::required("scanned", &B::scanned),
      json::required("referenced", &B::referenced), json::required("deleted", &B::deleted),
      json::required("reclaimedBytes", &B::reclaimedBytes),
      json::required("totalBytes", &B::totalBytes), json::required("lockedChats", &B::lockedChats));
}

constexpr auto json_record(json::Tag<PairAttempt>) {
  using P = PairAttempt;
  return json::record<P>(
      "PairAttempt", json::required("timestampMs", &P::timestampMs),
      json::required("sourceIp", &P::sourceIp), json::optional("phoneId", &P::phoneId),
      json::optional("phoneName", &P::phoneName), json::required("outcome", &P::outcome));
}

// The replies, each a fresh one-line JSON text.
std::string transcription_status_reply(const TranscriptionStatus& status);
std::string blob_gc_report_reply(const BlobGcReport& report);
std::string pair_attempts_reply(const std::vector<PairAttempt>& attempts);

}  // namespace vyr_core
