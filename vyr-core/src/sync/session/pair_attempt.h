#pragma once
// The pairing requests the sync server recorded, as `list_pair_attempts` replies with them.
// The reply is written once as compact text, keys in table order, absent values as
// null, and never read back.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"

namespace vyr_core {

// One pairing request as the sync server recorded it (`list_pair_attempts`).
struct PairAttempt {
  std::int64_t timestampMs = 0;
  std::string sourceIp;
  std::optional<std::string> phoneId;
  std::optional<std::string> phoneName;
  std::string outcome;  // "accepted", "rejected", "timeout", "cancelled", "server-error", ...

  friend bool operator==(const PairAttempt&, const PairAttempt&) = default;
};

constexpr auto json_record(json::Tag<PairAttempt>) {
  using P = PairAttempt;
  return json::record<P>(
      "PairAttempt", json::required("timestampMs", &P::timestampMs),
      json::required("sourceIp", &P::sourceIp), json::optional("phoneId", &P::phoneId),
      json::optional("phoneName", &P::phoneName), json::required("outcome", &P::outcome));
}

inline std::string pair_attempts_reply(const std::vector<PairAttempt>& attempts) {
  std::string out;
  json::write(attempts, out);
  return out;
}

}  // namespace vyr_core
