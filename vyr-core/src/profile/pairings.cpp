/*
 * Loads, saves and edits the list of pairing slots. Loading, saving and the text form go through
 * shared JSON helpers, while creating or re-issuing a slot changes only the Pairing in memory.
 * Both of those draw the secret from the same generator.
 */
#include "profile/pairings.h"

#include "json/error_texts.h"
#include "profile/data_dir.h"
#include "wall_clock.h"

namespace vyr_core {
namespace {

constexpr std::string_view kPairingsLogTarget = "vyr_core::pairings";

}  // namespace

Result<std::vector<Pairing>> load_pairing_file(const std::filesystem::path& path) {
  auto file =
      load_kept_json_file<PairingFile>(path, kPairingsLogTarget, "starting with no pairings");
  if (!file) return std::unexpected(std::move(file.error()));
  // Success without a document becomes an empty list, kept apart from the read error above.
  if (!*file) return std::vector<Pairing>{};
  return std::move((*file)->pairings);
}

std::string pairing_file_to_json(const std::vector<Pairing>& list) {
  return json_member_file_text("pairings", list);
}

Result<> save_pairing_file(const std::filesystem::path& path, const std::vector<Pairing>& list) {
  return write_json_member_file(path, "pairings", list);
}

Result<std::vector<Pairing>> pairing_file_from_json_str(std::string_view text) {
  auto file = json::from_text<PairingFile>(text);
  // The reader's messages can quote strings it found, and here one could be a secret.
  if (!file) return fail(json::redact_found_strings(file.error().render()));
  return std::move(file->pairings);
}

Pairing new_pairing_slot(std::string_view label) {
  Pairing p;
  p.id = new_uuid_v4();
  p.label = std::string(label);
  p.secretB64 = generate_secret_b64();
  p.createdAt = now_unix_ms();
  return p;
}

void reissue_pairing_secret(Pairing& pairing) {
  pairing.secretB64 = generate_secret_b64();
  // These describe the device that claimed the old secret and must not carry over to the next one.
  pairing.phoneId.reset();
  pairing.phoneName.reset();
  pairing.lastSeenAt.reset();
  pairing.lastSentToPhoneHlc.reset();
}

void pairing_write_json_pretty(const Pairing& pairing, json::PrettyWriter& w) {
  json::Codec<Pairing>::write_pretty(pairing, w);
}

bool pairing_visit_json(json::TextReader& r, Pairing& out) {
  return json::Codec<Pairing>::read(r, out);
}

}  // namespace vyr_core
