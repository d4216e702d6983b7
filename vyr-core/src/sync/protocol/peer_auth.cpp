#include "sync/protocol/peer_auth.h"

#include <algorithm>
#include <array>

#include "text/utf8.h"

namespace vyr_core::sync {
namespace {

constexpr std::size_t kDeviceNameMaxCodePoints = 80;

// Some of these come from the peer's Error frames and from the key derivation, so their
// wording is matched, not just their codes.
constexpr std::array<std::string_view, 7> kPermanentMarkers = {
    "identity_collision", "identity_mismatch", "pairing_revoked",       "bad_auth",
    "auth_failed",        "hmac mismatch",     "invalid pairing secret"};

// A refusal of a device that the server still counts as connected shares the cloned
// identity's code, yet it passes once the old session is gone (a device back by another
// path): retrying must go on.
constexpr std::string_view kDuplicateLiveIdentity =
    "another live connection is already using this device id";

constexpr std::string_view kRepairAdvice =
    "Pairing credential was revoked or changed. Remove this device and pair again.";

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool event_needed_by_peer(const ChatEventWire& event, std::string_view peer_device_id,
                          const std::optional<HlcTimestamp>& since) {
  return event_needed_by_peer_allow_echo(event, peer_device_id, since, false);
}

bool event_needed_by_peer_allow_echo(const ChatEventWire& event, std::string_view peer_device_id,
                                     const std::optional<HlcTimestamp>& since, bool allow_echo) {
  if (!allow_echo && event.originDevice == peer_device_id) return false;
  return !since || hlc_timestamp_compare(event.hlc, *since) > 0;
}

std::optional<std::string> trim_device_name_80(std::string_view name) {
  std::string_view trimmed = trim_white_space(name);
  if (trimmed.empty()) return std::nullopt;
  return std::string(utf8_prefix(trimmed, kDeviceNameMaxCodePoints));
}

Result<> check_peer_identity(std::string_view local_device_id, std::string_view expected_peer_id,
                             std::string_view received_device_id) {
  if (received_device_id == local_device_id)
    return fail("identity_collision: peer is using this installation's device ID");
  if (received_device_id == expected_peer_id) return {};
  return fail("identity_mismatch: expected peer {}, received {}", expected_peer_id,
              received_device_id);
}

bool is_permanent_auth_failure(std::string_view error) {
  std::string folded(error);
  std::transform(folded.begin(), folded.end(), folded.begin(), ascii_lower);
  if (contains(folded, kDuplicateLiveIdentity)) return false;
  return std::any_of(kPermanentMarkers.begin(), kPermanentMarkers.end(),
                     [&](std::string_view marker) { return contains(folded, marker); });
}

std::string describe_peer_auth_failure(std::string_view error) {
  if (!is_permanent_auth_failure(error) || contains(error, "identity_collision") ||
      contains(error, "identity_mismatch"))
    return std::string(error);
  return std::string(kRepairAdvice);
}

Error malformed_secure_envelope_error(Error /*reading_error*/) {
  return Error("malformed secure envelope");
}

}  // namespace vyr_core::sync
