/*
 * Loads, saves and parses the outbound peers list through the shared JSON helpers, and resets sync
 * positions in memory. A caller that clears the cursors has to save both lists itself.
 */
#include "profile/peers.h"

#include "json/error_texts.h"
#include "profile/data_dir.h"

namespace vyr_core {
namespace {

// Returns 1 only if a value was there, so the results add up to a count.
template <class T>
std::size_t clear(std::optional<T>& v) {
  if (!v) return 0;
  v.reset();
  return 1;
}

}  // namespace

Result<std::vector<OutboundPeer>> load_peer_file(const std::filesystem::path& path) {
  auto file = load_kept_json_file<PeerFile>(path, "vyr_core::peers", "starting with no peers");
  if (!file) return std::unexpected(std::move(file.error()));
  // An empty inner optional is no error: there was no usable document, and the list starts empty.
  if (!*file) return std::vector<OutboundPeer>{};
  return std::move((*file)->peers);
}

Result<> save_peer_file(const std::filesystem::path& path, const std::vector<OutboundPeer>& list) {
  return write_json_member_file(path, "peers", list);
}

Result<std::vector<OutboundPeer>> peer_file_from_json_str(std::string_view text) {
  auto file = json::from_text<PeerFile>(text);
  // The reader's message may quote a string from the text, which could be a secret.
  if (!file) return fail(json::redact_found_strings(file.error().render()));
  return std::move(file->peers);
}

std::size_t clear_sync_cursors(std::vector<Pairing>& pairings, std::vector<OutboundPeer>& peers) {
  std::size_t cleared = 0;
  for (Pairing& p : pairings) cleared += clear(p.lastSentToPhoneHlc);
  for (OutboundPeer& p : peers) cleared += clear(p.lastSentHlc) + clear(p.lastReceivedHlc);
  return cleared;
}

bool outbound_peer_visit_json(json::TextReader& r, OutboundPeer& out) {
  return json::Codec<OutboundPeer>::read(r, out);
}

}  // namespace vyr_core
