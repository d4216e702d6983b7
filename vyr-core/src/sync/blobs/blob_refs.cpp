#include "sync/blobs/blob_refs.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "crypto/aes_gcm.h"
#include "json/read.h"
#include "runtime/runtime.h"
#include "storage/eventlog.h"
#include "storage/protection.h"
#include "storage/tombstones.h"
#include "sync/blobs/blob.h"
#include "sync/blobs/blob_internal.h"
#include "text/utf8.h"

namespace vyr_core::sync {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kVoice = "voice";
constexpr std::string_view kImage = "image";
constexpr std::string_view kFile = "file";

// A reference borrowing its hash from the payload; BlobRef's order.
struct RefView {
  std::string_view hash;
  std::string_view media_type;
  std::optional<std::uint64_t> size;

  auto operator<=>(const RefView&) const = default;
};

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using HashSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

void add_text_ref(const json::Value* text, std::string_view media_type,
                  std::optional<std::uint64_t> size, std::vector<RefView>& out) {
  if (text == nullptr || !text->is_string()) return;
  // Only a valid hash leaves here, so what later forms a path is never a record's raw text.
  if (auto hash = blob_hash_from_file_name(text->as_string()))
    out.push_back(RefView{*hash, media_type, size});
}

const json::Value::Array* array_at(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v != nullptr && v->is_array() ? &v->as_array() : nullptr;
}

// Appends the payload's references, sorted and without duplicates, to an empty `out`.
// `find` answers nullptr for a value that is not an object, so wrong shapes fall through.
void collect_refs(const json::Value& payload, std::vector<RefView>& out) {
  if (!payload.is_object()) return;
  add_text_ref(payload.find("voiceFile"), kVoice, std::nullopt, out);
  if (const auto* images = array_at(payload, "imageFiles"))
    for (const json::Value& image : *images) add_text_ref(&image, kImage, std::nullopt, out);
  if (const auto* files = array_at(payload, "fileAttachments")) {
    for (const json::Value& file : *files) {
      std::optional<std::uint64_t> size;
      const json::Value* declared = file.find("sizeBytes");
      if (declared != nullptr && declared->kind() == json::Kind::kU64) size = declared->as_u64();
      add_text_ref(file.find("file"), kFile, size, out);
    }
  }
  if (const auto* blocks = array_at(payload, "content")) {
    for (const json::Value& block : *blocks) {
      const auto* spans = array_at(block, "spans");
      if (spans == nullptr) continue;
      for (const json::Value& span : *spans)
        add_text_ref(span.find("inlineImage"), kImage, std::nullopt, out);
    }
  }
  add_text_ref(payload.find("avatarFile"), kImage, std::nullopt, out);
  add_text_ref(payload.find("backgroundFile"), kImage, std::nullopt, out);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// The message an event names for the graveyard test, whatever its kind: the payload's
// "id", or when it has none its "messageId"; only text counts.
std::optional<std::string_view> payload_message_id(const json::Value& payload) {
  const json::Value* id = payload.find("id");
  if (id == nullptr) id = payload.find("messageId");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  return std::string_view(id->as_string());
}

// The deleted messages by chat, borrowing from `keys`.
using DeletedByChat = std::unordered_map<std::string_view, std::unordered_set<std::string_view>>;

DeletedByChat index_by_chat(const MessageKeySet& keys) {
  DeletedByChat out;
  for (const auto& [chat, message] : keys) out[chat].insert(message);
  return out;
}

// Adds the hashes that one chat's live events name; false when some of its content cannot
// be read, in which case the hashes of what could be read are still added.
bool add_chat_hashes(storage::EventLog& log, const std::string& chat_id,
                     const storage::ProtectionKeystore& keystore,
                     const std::unordered_set<std::string_view>* deleted, HashSet& referenced,
                     std::vector<RefView>& refs) {
  auto events = storage::event_log_read_chat(log, chat_id);
  if (!events) return false;
  auto add = [&](const json::Value& payload) {
    refs.clear();
    collect_refs(payload, refs);
    for (const RefView& r : refs)
      if (!referenced.contains(r.hash)) referenced.emplace(r.hash);
  };
  bool readable = true;
  bool key_fetched = false;
  std::optional<crypto::Aes256Gcm> cipher;
  for (const ChatEventWire& event : *events) {
    if (deleted != nullptr) {
      auto message = payload_message_id(event.payload);
      if (message && deleted->contains(*message)) continue;
    }
    if (!storage::is_encrypted_payload(event.payload)) {
      add(event.payload);
      continue;
    }
    // One key copy and one key schedule per chat rather than per event.
    if (!key_fetched) {
      key_fetched = true;
      if (auto key = storage::protection_keystore_get(keystore, chat_id))
        if (auto keyed = crypto::Aes256Gcm::create(key->bytes())) cipher.emplace(std::move(*keyed));
    }
    std::optional<Bytes> plaintext;
    if (cipher) plaintext = storage::decrypt_protected_payload(event.payload, *cipher);
    if (!plaintext) {
      readable = false;
      continue;
    }
    auto value = json::parse_json(as_chars(*plaintext));
    if (!value) {
      readable = false;
      continue;
    }
    add(*value);
  }
  return readable;
}

struct Candidate {
  stdfs::path path;
  std::uint64_t size = 0;
};

// Counts the blob folder's files into `stats` and gives the unreferenced ones, blobs and
// markers, last modified at or before `newest_collectable`.
std::vector<Candidate> list_candidates(const stdfs::path& blob_dir, const HashSet& referenced,
                                       std::optional<std::int64_t> newest_collectable,
                                       BlobCollectionStats& stats) {
  // A file written moments ago may belong to a message whose event is not stored yet.
  auto collectable = [&](std::string_view stem, const stdfs::directory_entry& entry) {
    if (!blob_hash_is_valid(stem) || referenced.contains(stem) || !newest_collectable) return false;
    auto modified = detail::modified_unix_ms(entry);
    return modified && *modified <= *newest_collectable;
  };
  std::vector<Candidate> candidates;
  std::error_code ec;
  stdfs::directory_iterator it(blob_dir, ec);
  for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    const stdfs::directory_entry& entry = *it;
    std::error_code entry_ec;
    if (!entry.is_regular_file(entry_ec)) continue;
    const std::string name = entry.path().filename().native();
    if (!utf8_is_valid(name) || name.starts_with(kIncomingPrefix)) continue;
    if (name.ends_with(kEvictedSuffix)) {
      std::string_view stem = std::string_view(name).substr(0, name.size() - kEvictedSuffix.size());
      if (collectable(stem.substr(0, stem.find('.')), entry))
        candidates.push_back(Candidate{entry.path(), 0});
      continue;
    }
    const std::uintmax_t size = entry.file_size(entry_ec);
    if (entry_ec) continue;
    ++stats.scanned;
    stats.totalBytes = saturating_add(stats.totalBytes, size);
    if (collectable(std::string_view(name).substr(0, name.find('.')), entry))
      candidates.push_back(Candidate{entry.path(), size});
  }
  return candidates;
}

}  // namespace

std::vector<BlobRef> blob_refs_in_json(const json::Value& payload) {
  std::vector<RefView> views;
  collect_refs(payload, views);
  std::vector<BlobRef> out;
  out.reserve(views.size());
  for (const RefView& r : views)
    out.push_back(BlobRef{std::string(r.hash), std::string(r.media_type), r.size});
  return out;
}

std::vector<BlobRef> blob_refs_in_payload(const json::Payload& payload) {
  if (const std::string* text = payload.text()) {
    // A key is written as "<key>": (escaped quotes inside strings never form that), so a
    // text without any of these keys has no reference field at any depth; nor has one
    // whose every such key holds null or an empty list, as a message's lists mostly do.
    // One pass over the quotes, since this runs for every event a session stores.
    static constexpr std::string_view kKeys[] = {
        "voiceFile\":",   "imageFiles\":", "fileAttachments\":",
        "inlineImage\":", "avatarFile\":", "backgroundFile\":"};
    const std::string_view t(*text);
    bool may_refer = false;
    for (std::size_t at = t.find('"'); at != t.npos && !may_refer; at = t.find('"', at + 1)) {
      const std::string_view rest = t.substr(at + 1);
      for (std::string_view key : kKeys) {
        if (rest.empty() || rest[0] != key[0] || !rest.starts_with(key)) continue;
        const std::string_view value = rest.substr(key.size());
        may_refer = !value.starts_with("null") && !value.starts_with("[]");
        break;
      }
    }
    if (!may_refer) return {};
  }
  return blob_refs_in_json(payload.value());
}

std::vector<MissingBlob> blob_store_missing_refs(storage::EventLog& log,
                                                 const stdfs::path& blob_dir,
                                                 std::uint64_t download_limit, std::size_t max) {
  std::vector<MissingBlob> found;
  if (max == 0) return found;
  auto chats = storage::event_log_list_chat_ids(log);
  if (!chats) return found;
  HashSet reported;
  std::vector<RefView> refs;
  for (const std::string& chat : *chats) {
    auto events = storage::event_log_read_chat(log, chat);
    if (!events) continue;
    for (const ChatEventWire& event : *events) {
      refs.clear();
      collect_refs(event.payload, refs);
      for (const RefView& r : refs) {
        if (found.size() >= max) return found;
        if (r.size && *r.size > download_limit) continue;
        // Before the file tests: they cost a system call each.
        if (reported.contains(r.hash)) continue;
        if (blob_store_contains(blob_dir, r.hash, r.media_type) ||
            blob_store_is_evicted(blob_dir, r.hash, r.media_type))
          continue;
        reported.emplace(r.hash);
        found.push_back(MissingBlob{std::string(r.hash), std::string(r.media_type)});
      }
    }
    if (found.size() >= max) break;
  }
  return found;
}

boost::asio::awaitable<Result<std::vector<MissingBlob>>> missing_blob_scan_task(
    std::shared_ptr<storage::EventLog> log, std::shared_ptr<const stdfs::path> blob_dir,
    std::uint64_t download_limit) {
  MissingBlobScan scan{std::move(log), std::move(blob_dir), download_limit};
  co_return co_await runtime::run_blocking(std::move(scan));
}

void collect_message_keys_of_events(std::span<const ChatEventWire> events, MessageKeySet& keys) {
  for (const ChatEventWire& event : events)
    if (auto message = payload_message_id(event.payload))
      keys.emplace(event.chatId, std::string(*message));
}

Result<BlobCollectionStats> blob_store_collect_unused(storage::EventLog& log,
                                                      const stdfs::path& blob_dir,
                                                      const storage::ProtectionKeystore& keystore,
                                                      bool dry_run, const Clock& clock) {
  // An unreadable graveyard only keeps more blobs alive.
  MessageKeySet deleted;
  if (auto records = storage::message_graveyard_read(log.events_dir()))
    collect_message_keys_of_events(storage::graveyard_records_to_events(std::move(*records)),
                                   deleted);
  const DeletedByChat deleted_by_chat = index_by_chat(deleted);

  auto chats = storage::event_log_list_chat_ids(log);
  if (!chats) return std::unexpected(std::move(chats.error()));

  BlobCollectionStats stats;
  HashSet referenced;
  std::vector<RefView> refs;
  for (const std::string& chat : *chats) {
    auto it = deleted_by_chat.find(chat);
    const auto* deleted_here = it == deleted_by_chat.end() ? nullptr : &it->second;
    if (!add_chat_hashes(log, chat, keystore, deleted_here, referenced, refs))
      stats.lockedChats.push_back(chat);
  }
  stats.referenced = referenced.size();

  const std::vector<Candidate> candidates = list_candidates(
      blob_dir, referenced, detail::unix_ms_before(clock.wall_ms(), kCollectionGracePeriod), stats);

  // A chat that cannot be read may name any of the candidates.
  if (!stats.lockedChats.empty()) return stats;
  for (const Candidate& c : candidates) {
    if (!dry_run) {
      std::error_code remove_ec;
      if (!stdfs::remove(c.path, remove_ec) || remove_ec) continue;
    }
    ++stats.deleted;
    stats.reclaimedBytes = saturating_add(stats.reclaimedBytes, c.size);
  }
  return stats;
}

}  // namespace vyr_core::sync
