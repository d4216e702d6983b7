/*
 * Finds the blobs that event payloads name and works out which of them are worth asking a peer
 * for. blob_refs_in_json reads one payload; blob_store_missing_refs runs it over the events of
 * each readable chat and drops what the folder already holds or has marked as evicted.
 * filter_requestable_blob_refs narrows a candidate list by the session state passed to it, and
 * reads neither logs nor disk.
 */
#include "sync/blob_refs.h"

#include <algorithm>

#include "storage/eventlog.h"
#include "sync/blob.h"

namespace vyr_core::sync {
namespace {

// Takes the pointer that find returns, so an absent key needs no test at the call. The hash is a
// view into the text and is copied here, which lets the result outlive the payload.
void add_ref(std::vector<BlobRef>& out, const json::Value* text, std::string_view media_type,
             std::optional<std::uint64_t> size = std::nullopt) {
  if (!text || !text->is_string()) return;
  auto hash = blob_hash_from_file_name(text->as_string());
  if (!hash) return;
  out.push_back(BlobRef{std::string(*hash), std::string(media_type), size});
}

const json::Value::Array* array_at(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v && v->is_array() ? &v->as_array() : nullptr;
}

}  // namespace

std::vector<BlobRef> blob_refs_in_json(const json::Value& payload) {
  std::vector<BlobRef> refs;
  if (!payload.is_object()) return refs;
  add_ref(refs, payload.find("voiceFile"), "voice");
  if (auto* images = array_at(payload, "imageFiles")) {
    for (const auto& image : *images) add_ref(refs, &image, "image");
  }
  if (auto* files = array_at(payload, "fileAttachments")) {
    for (const auto& file : *files) {
      if (!file.is_object()) continue;
      std::optional<std::uint64_t> size;
      // Any other kind, such as -1, keeps the reference but leaves its size absent, and then no
      // download limit applies to it.
      if (const json::Value* s = file.find("sizeBytes"); s && s->kind() == json::Kind::kU64) {
        size = s->as_u64();
      }
      add_ref(refs, file.find("file"), "file", size);
    }
  }
  if (auto* blocks = array_at(payload, "content")) {
    for (const auto& block : *blocks) {
      if (!block.is_object()) continue;
      auto* spans = array_at(block, "spans");
      if (!spans) continue;
      for (const auto& span : *spans) {
        if (span.is_object()) add_ref(refs, span.find("inlineImage"), "image");
      }
    }
  }
  add_ref(refs, payload.find("avatarFile"), "image");
  add_ref(refs, payload.find("backgroundFile"), "image");
  // unique drops only neighbouring duplicates, so the sort must come first. Size takes part in the
  // comparison: one file named with no size and again with size 12 stays as two entries.
  std::sort(refs.begin(), refs.end());
  refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
  return refs;
}

std::vector<MissingBlob> blob_store_missing_refs(storage::EventLog& log,
                                                 const std::filesystem::path& blob_dir,
                                                 std::uint64_t file_download_limit,
                                                 std::size_t max) {
  std::vector<MissingBlob> missing;
  if (max == 0) return missing;
  auto chats = storage::event_log_list_chat_ids(log);
  if (!chats) return missing;
  std::unordered_set<std::string> reported;
  for (const auto& chat : *chats) {
    auto events = storage::event_log_read_chat(log, chat);
    if (!events) continue;
    for (const auto& event : *events) {
      for (auto& ref : blob_refs_in_json(event.payload)) {
        if (missing.size() >= max) return missing;
        // With a limit of 100, a size of 100 passes and 101 is skipped.
        if (ref.mediaType == "file" && ref.sizeBytes && *ref.sizeBytes > file_download_limit) {
          continue;
        }
        if (blob_store_contains(blob_dir, ref.hash, ref.mediaType) ||
            blob_store_is_evicted(blob_dir, ref.hash, ref.mediaType)) {
          continue;
        }
        // Recorded only after the tests above, so a hash skipped for its size can still be
        // reported through a later reference that gives no size.
        if (!reported.insert(ref.hash).second) continue;
        missing.push_back(MissingBlob{std::move(ref.hash), std::move(ref.mediaType)});
      }
    }
  }
  return missing;
}

std::vector<MissingBlob> filter_requestable_blob_refs(std::vector<MissingBlob> candidates,
                                                      const BlobTransfers& in_flight,
                                                      const BlobHashSet& peer_missing,
                                                      const BlobHashSet& user_cancelled,
                                                      const BlobFetchBackoff& backoff,
                                                      std::size_t limit) {
  std::vector<MissingBlob> passed;
  for (auto& candidate : candidates) {
    if (passed.size() >= limit) break;
    const std::string& h = candidate.hash;
    // A rejected candidate uses up none of the limit. h refers into the candidate, so it must not
    // be read after the move below.
    if (in_flight.contains(h) || peer_missing.contains(h) || user_cancelled.contains(h) ||
        !blob_fetch_backoff_allows(backoff, h)) {
      continue;
    }
    passed.push_back(std::move(candidate));
  }
  return passed;
}

}  // namespace vyr_core::sync
