#pragma once
// The two small records a message carries in lists: the items of a checklist and the
// attached files. Plain values; nothing is checked beyond the JSON types (empty or repeated
// identifiers, a `file` naming no blob and a negative size are kept as given).
//
// JSON forms (the record rules of json/record.h):
//   ChecklistItem   id, text (required), checked (default false)
//   FileAttachment  file, name (required), mimeType, sizeBytes (optional: null or missing
//                   is absent, and the array form may stop before either)
// Written as text, all keys in that order (absent values as null); built as a value, the
// keys come out sorted: checked, id, text and file, mimeType, name, sizeBytes. An array
// form shorter than two elements fails with "invalid length n, expected struct
// ChecklistItem with 3 elements" (or "struct FileAttachment with 4 elements").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "json/value.h"

namespace vyr_core {

struct ChecklistItem {
  std::string id;  // unique within its message when made here: a random UUID
  std::string text;
  bool checked = false;
  friend bool operator==(const ChecklistItem&, const ChecklistItem&) = default;
};

constexpr auto json_record(json::Tag<ChecklistItem>) {
  return json::record<ChecklistItem>("ChecklistItem", json::required("id", &ChecklistItem::id),
                                     json::required("text", &ChecklistItem::text),
                                     json::defaulted("checked", &ChecklistItem::checked));
}

struct FileAttachment {
  std::string file;  // blob file name: "files/", the 64-hex hash, ".bin"
  std::string name;  // the name shown for the file
  std::optional<std::string> mimeType;
  // Signed as stored by peers; the blob bookkeeping trusts only a non-negative value.
  std::optional<std::int64_t> sizeBytes;
  friend bool operator==(const FileAttachment&, const FileAttachment&) = default;
};

constexpr auto json_record(json::Tag<FileAttachment>) {
  using F = FileAttachment;
  return json::record<F>("FileAttachment", json::required("file", &F::file),
                         json::required("name", &F::name),
                         json::optional("mimeType", &F::mimeType, std::nullopt),
                         json::optional("sizeBytes", &F::sizeBytes, std::nullopt));
}

// Put under `key` of an object being built: an array of the elements' objects.
void json_value_put_checklist_items(json::Value& object, std::string_view key,
                                    const std::vector<ChecklistItem>& items);
void json_value_put_file_attachments(json::Value& object, std::string_view key,
                                     const std::vector<FileAttachment>& attachments);

}  // namespace vyr_core
