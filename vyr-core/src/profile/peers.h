#pragma once
// The outbound peers file, peers.json: the devices this installation dials to sync, each
// with the secret that device issued, its endpoints and the sync client's state.
//
//   {
//     "peers": [
//       {
//         "id": "<the peer's device id>",
//         "label": "Desk",
//         "authenticatedName": "Desk",
//         "host": "192.168.1.20",
//         "port": 8765,
//         "pearPublicKey": "<64 hex digits>",
//         "availability": "foreground",
//         "disabled": false,
//         "secretB64": "<44 characters>",
//         "createdAt": 1700000000000,
//         "lastSeenAt": null,
//         "lastDiscoveredAt": null,
//         "lastAuthenticatedAt": null,
//         "lastAuthenticatedHost": null,
//         "lastAuthenticatedPort": null,
//         "lastError": null,
//         "nextRetryAt": null,
//         "lastSentHlc": null,
//         "lastReceivedHlc": null
//       }
//     ]
//   }
// authenticatedName, pearPublicKey and availability are left out when absent; the other
// optional values are written as null. Read: id, label, host, port, secretB64 and
// createdAt are required, a missing disabled is false, the optional keys may be missing
// or null. In the array form an entry is 10 to 19 values (the last nine may be left off)
// and the document [<list>]. Values are not judged.
//
// The file holds secrets: it is 0600, rewritten whole through a temporary file, and no
// secret reaches a log or an error text.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "json/read.h"
#include "json/record.h"
#include "profile/pairings.h"
#include "records/hlc.h"

namespace vyr_core {

struct OutboundPeer {
  std::string id;  // the peer's device identifier, unique in the list
  std::string label;
  std::optional<std::string> authenticatedName;  // announced in its last handshake
  std::string host;                              // "" for a peer reached over Pear only
  std::uint16_t port = 0;
  std::optional<std::string> pearPublicKey;
  std::optional<std::string> availability;  // "foreground" is the one meaningful value
  bool disabled = false;                    // the user's pause switch
  std::string secretB64;                    // issued by the peer
  std::int64_t createdAt = 0;               // ms since the epoch, as the times below
  std::optional<std::int64_t> lastSeenAt;
  std::optional<std::int64_t> lastDiscoveredAt;
  std::optional<std::int64_t> lastAuthenticatedAt;
  std::optional<std::string> lastAuthenticatedHost;
  std::optional<std::uint16_t> lastAuthenticatedPort;
  std::optional<std::string> lastError;  // at most 240 characters
  std::optional<std::int64_t> nextRetryAt;
  std::optional<HlcTimestamp> lastSentHlc;      // acknowledged by the peer
  std::optional<HlcTimestamp> lastReceivedHlc;  // applied from the peer

  friend bool operator==(const OutboundPeer&, const OutboundPeer&) = default;
};

constexpr auto json_record(json::Tag<OutboundPeer>) {
  using P = OutboundPeer;
  constexpr auto none = std::nullopt;
  return json::record<P>(
      "OutboundPeer", json::required("id", &P::id), json::required("label", &P::label),
      json::optional("authenticatedName", &P::authenticatedName).omit_when_empty(),
      json::required("host", &P::host), json::required("port", &P::port),
      json::optional("pearPublicKey", &P::pearPublicKey).omit_when_empty(),
      json::optional("availability", &P::availability).omit_when_empty(),
      json::defaulted("disabled", &P::disabled), json::required("secretB64", &P::secretB64),
      json::required("createdAt", &P::createdAt),
      json::optional("lastSeenAt", &P::lastSeenAt, none),
      json::optional("lastDiscoveredAt", &P::lastDiscoveredAt, none),
      json::optional("lastAuthenticatedAt", &P::lastAuthenticatedAt, none),
      json::optional("lastAuthenticatedHost", &P::lastAuthenticatedHost, none),
      json::optional("lastAuthenticatedPort", &P::lastAuthenticatedPort, none),
      json::optional("lastError", &P::lastError, none),
      json::optional("nextRetryAt", &P::nextRetryAt, none),
      json::optional("lastSentHlc", &P::lastSentHlc, none),
      json::optional("lastReceivedHlc", &P::lastReceivedHlc, none));
}

struct PeerFile {
  std::vector<OutboundPeer> peers;

  friend bool operator==(const PeerFile&, const PeerFile&) = default;
};

constexpr auto json_record(json::Tag<PeerFile>) {
  return json::record<PeerFile>("PeerFile", json::defaulted("peers", &PeerFile::peers));
}

// The peers in `path`, in file order, loaded as load_pairing_file loads pairings: none for
// an absent or empty file; none after a warning, the bytes kept as
// "peers.json.unreadable-<ms>", for a file that holds no valid document; the read error,
// the file moved to that name, for one that exists but cannot be read.
Result<std::vector<OutboundPeer>> load_peer_file(const std::filesystem::path& path);
// Replaces the file with the whole list; the bare I/O error.
Result<> save_peer_file(const std::filesystem::path& path, const std::vector<OutboundPeer>& list);
// The list in the text of a document, or the reader's error, its found strings left out.
Result<std::vector<OutboundPeer>> peer_file_from_json_str(std::string_view text);

// Clears every watermark: each pairing's lastSentToPhoneHlc, then each peer's lastSentHlc
// and lastReceivedHlc. Returns how many were set. Saves nothing.
std::size_t clear_sync_cursors(std::vector<Pairing>& pairings, std::vector<OutboundPeer>& peers);

// One entry inside the document, read at the reader.
bool outbound_peer_visit_json(json::TextReader& r, OutboundPeer& out);

}  // namespace vyr_core
