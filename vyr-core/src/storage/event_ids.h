#pragma once
// The set of the event identifiers the store knows. Identifiers in the usual form of a
// UUID (36 characters: lower-case hexadecimal digits in groups of 8-4-4-4-12 joined by '-')
// are kept as their 16 bytes in one flat table, so that a million of them take no
// allocation each; any other text, upper-case UUIDs included, is kept as it is in a table
// of its own. Either way an identifier is one exact text: no two texts are ever taken for
// the same identifier. Not synchronised: its owner guards it (EventLog::known_event_ids).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vyr_core::storage {

class EventIdSet {
 public:
  // A UUID-form identifier's 16 bytes, the first eight in `high`.
  struct Uuid {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    friend bool operator==(const Uuid&, const Uuid&) = default;
  };
  // The 16 bytes of an identifier in UUID form; none for any other text.
  static std::optional<Uuid> uuid_of(std::string_view id);

  bool contains(std::string_view id) const;
  // True when the identifier was not in the set before.
  bool insert(std::string_view id);
  // True when the identifier was in the set.
  bool erase(std::string_view id);
  // Adds many UUID-form identifiers at once, as fast as the table allows.
  void insert_all(std::span<const Uuid> ids);
  // Room for `n` identifiers in all without growing.
  void reserve(std::size_t n);
  std::size_t size() const { return uuid_count_ + others_.size(); }
  bool empty() const { return size() == 0; }

  // The same identifiers, whatever their form.
  friend bool operator==(const EventIdSet& a, const std::unordered_set<std::string>& b);

 private:
  std::size_t slot_of(const Uuid& id) const;
  bool insert_uuid(const Uuid& id);
  void grow_to(std::size_t slots);

  // Open addressing with linear probing; `used_` marks the taken slots. A power of two of
  // slots, at most half of them taken.
  std::vector<Uuid> slots_;
  std::vector<std::uint8_t> used_;
  std::size_t uuid_count_ = 0;
  int shift_ = 64;  // a hash's top bits pick its slot
  // Looked up by a view, without a copy.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_set<std::string, TextHash, std::equal_to<>> others_;
};

}  // namespace vyr_core::storage
