#pragma once
// The identifiers of the events a session has sent, so that an event both read by the
// catch-up and heard on the local bus goes out once. A catch-up of the whole store puts
// every identifier here, so the set is kept small: an identifier in the form this system
// writes (a hyphenated UUID in lowercase hex) is held as its 16 bytes, any other text as
// itself. Both forms answer exactly: no two texts share an entry.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

namespace vyr_core::sync {

class SentEventIds {
 public:
  void insert(std::string_view event_id);
  bool contains(std::string_view event_id) const;

 private:
  struct Uuid {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    bool operator==(const Uuid&) const = default;
  };
  struct UuidHash {
    std::size_t operator()(const Uuid& u) const noexcept;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  std::unordered_set<Uuid, UuidHash> uuids_;
  std::unordered_set<std::string, TextHash, std::equal_to<>> others_;

  static bool parse(std::string_view text, Uuid& out);
};

}  // namespace vyr_core::sync
