#pragma once
// The pairings file, pairings.json: the pairing slots this installation has issued. A slot
// is an invitation for one other device to connect to this device's sync server with the
// slot's shared secret; the first device that authenticates with it claims it (phoneId).
//
//   {
//     "pairings": [
//       {
//         "id": "6f1e...-...",
//         "label": "Phone",
//         "secretB64": "<44 characters>",
//         "phoneId": null,
//         "phoneName": null,
//         "createdAt": 1700000000000,
//         "lastSeenAt": null,
//         "lastSentToPhoneHlc": {
//           "physicalMs": 1700000000000,
//           "logical": 0,
//           "nodeId": "..."
//         }
//       }
//     ]
//   }
// Every slot key is always written, an absent value as null; no list gives
// {"pairings": []} (pretty). Read: id, label, secretB64 and createdAt are required, the
// others may be missing or null. In the array form a slot is 7 or 8 values (only
// lastSentToPhoneHlc may be left off) and the document [<list>]. Values are not judged.
//
// The file holds secrets: it is 0600, rewritten whole through a temporary file, and no
// secret reaches a log or an error text.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "json/read.h"
#include "json/record.h"
#include "json/write.h"
#include "records/hlc.h"

namespace vyr_core {

struct Pairing {
  std::string id;                      // v4 UUID; kept by a re-issue
  std::string label;                   // kept by a re-issue
  std::string secretB64;               // generate_secret_b64
  std::optional<std::string> phoneId;  // the claiming device; none while unused
  std::optional<std::string> phoneName;
  std::int64_t createdAt = 0;  // ms since the epoch
  std::optional<std::int64_t> lastSeenAt;
  std::optional<HlcTimestamp> lastSentToPhoneHlc;  // acknowledged by the claimant

  friend bool operator==(const Pairing&, const Pairing&) = default;
};

constexpr auto json_record(json::Tag<Pairing>) {
  using P = Pairing;
  return json::record<P>(
      "Pairing", json::required("id", &P::id), json::required("label", &P::label),
      json::required("secretB64", &P::secretB64), json::optional("phoneId", &P::phoneId),
      json::optional("phoneName", &P::phoneName), json::required("createdAt", &P::createdAt),
      json::optional("lastSeenAt", &P::lastSeenAt),
      json::optional("lastSentToPhoneHlc", &P::lastSentToPhoneHlc, std::nullopt));
}

struct PairingFile {
  std::vector<Pairing> pairings;

  friend bool operator==(const PairingFile&, const PairingFile&) = default;
};

constexpr auto json_record(json::Tag<PairingFile>) {
  return json::record<PairingFile>("PairingFile",
                                   json::defaulted("pairings", &PairingFile::pairings));
}

// The slots in `path`, in file order. An absent or empty file gives none. A file that does
// not hold a valid document (one bad slot is enough) gives none too, after a warning, with
// its bytes kept as "pairings.json.unreadable-<ms>" so that the next save loses nothing.
// A file that exists but cannot be read is moved to that name (with a warning) and its
// read error returned, which callers at start-up turn into an empty list.
Result<std::vector<Pairing>> load_pairing_file(const std::filesystem::path& path);
// The file's text for the whole list, exactly as the save writes it.
std::string pairing_file_to_json(const std::vector<Pairing>& list);
// Replaces the file with the whole list; the bare I/O error.
Result<> save_pairing_file(const std::filesystem::path& path, const std::vector<Pairing>& list);
// The list in the text of a document, or the reader's error (for an empty or blank text
// too), its found strings left out so that it may be logged.
Result<std::vector<Pairing>> pairing_file_from_json_str(std::string_view text);

// A new unused slot: fresh id and secret, `label` as given, created now; it is not stored.
Pairing new_pairing_slot(std::string_view label);
// A new secret for the slot, which becomes unused again: phoneId, phoneName, lastSeenAt
// and lastSentToPhoneHlc cleared; id, label and createdAt kept. The caller saves.
void reissue_pairing_secret(Pairing& pairing);

// One slot inside the document, written at the writer's depth / read at the reader.
void pairing_write_json_pretty(const Pairing& pairing, json::PrettyWriter& w);
bool pairing_visit_json(json::TextReader& r, Pairing& out);

}  // namespace vyr_core
