#pragma once
// The operator's commands on the data directory's files, run one-shot from the command
// line or from the running daemon's console. Results meant for programs (the pairing JSON,
// the listings, the purge count) go to standard output; the credential warning, the QR
// code and the notes go to standard error, so that `pair > payload.json` captures only the
// JSON. None of them talks to a running daemon: it picks pairings.json changes up itself.
//
// Text from other devices (device names, labels, peer errors) is printed with its control
// characters escaped.

#include <optional>
#include <string>
#include <string_view>

#include "config.h"
#include "profile/pairings.h"

namespace vyr_server {

// The Pear public key for new payloads: none in localOnly mode, else the trimmed content of
// <data_dir>/pear-public-key.txt (64 lower-case hex digits). Errors: "Pear public key is not
// available yet; ..." (no readable file), "stored Pear public key is invalid; ...".
Result<std::optional<std::string>> read_stored_pear_public_key(const Config& config);

// Prints the credential warning on stderr, then the slot's payload (sorted keys, pretty) on
// stdout, then the slot's line, note, QR code and reload note on stderr, each stream flushed
// before the next one writes. `verb` is "Registered" or "Replaced".
Result<> print_pairing_payload(const Config& config, const std::string& server_device_id,
                               const vyr_core::Pairing& slot, std::string_view verb);

// pair: a new slot labelled `name` (or "Phone"). Refuses to save over a pairings.json that
// exists but does not parse.
Result<> create_pairing_command(const Config& config, std::optional<std::string> name);
// pairings: one "id\tlabel\tclaim" line a slot, or "No pairings.".
void list_pairings_command(const Config& config);
// peers: a table of outbound peers with their diagnostics, or "No outbound peers.".
void print_outbound_peers(const Config& config);
// replace (rotate): a fresh secret for an unclaimed slot.
Result<> replace_pairing_command(const Config& config, const std::string& id);
// revoke: removes every slot with the id.
Result<> revoke_pairing_command(const Config& config, const std::string& id);
// purge-tombstones: forgets every deletion record, only when `confirmed`.
Result<> purge_tombstones_command(const Config& config, bool confirmed);

// A stable short tag of a device id: its first 8 ASCII letters and digits, lower-cased,
// or "unknown".
std::string device_tag(std::string_view phone_id);

}  // namespace vyr_server
