/*
 * Implements the object side of the JSON tree, where an object is a flat vector of key and value
 * pairs. For the sorted policy, building from members sorts and removes repeats, and lookup and
 * insertion then depend on that order for binary search. For the arrival-order policy, members
 * stay untouched and lookup is a linear scan. Converting buffered content walks the tree
 * recursively and hands each object's members to the sorting constructor function.
 */
#include "json/value.h"

#include <algorithm>

namespace vyr_core::json {
namespace {

// Equal neighbours count as out of order, so a list with a repeated key still goes through the
// full sort and removal. Lists of zero or one member pass at once.
template <class Object>
bool keys_strictly_ascending(const Object& m) {
  for (std::size_t i = 1; i < m.size(); ++i) {
    if (!(m[i - 1].first < m[i].first)) return false;
  }
  return true;
}

// Sorts the members by key bytes and keeps, of each repeated key, the member that came last.
template <class Object>
void sort_keep_last(Object& m) {
  // Objects read from text that this system wrote are already sorted.
  if (keys_strictly_ascending(m)) return;
  auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (m.size() <= 16) {
    // Insertion sort: stable, and no temporary buffer for the small objects that dominate.
    for (std::size_t i = 1; i < m.size(); ++i) {
      for (std::size_t j = i; j > 0 && by_key(m[j], m[j - 1]); --j) std::swap(m[j], m[j - 1]);
    }
  } else {
    std::stable_sort(m.begin(), m.end(), by_key);
  }
  // The sort was stable, so repeats now stand side by side in arrival order and only the last of
  // each run survives. For k:1, a:2, k:3 the sorted list is a:2, k:1, k:3; k:1 is skipped, k:3
  // moves into slot 1 and the tail is erased.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (i + 1 < m.size() && m[i].first == m[i + 1].first) continue;
    // The test avoids moving a member onto itself, which could empty its string.
    if (kept != i) m[kept] = std::move(m[i]);
    ++kept;
  }
  m.erase(m.begin() + static_cast<std::ptrdiff_t>(kept), m.end());
}

}  // namespace

template <class P>
BasicValue<P> BasicValue<P>::object(Object members) {
  if constexpr (!P::kKeepsRepeats) sort_keep_last(members);
  BasicValue v;
  v.data_ = std::move(members);
  return v;
}

template <class P>
const BasicValue<P>* BasicValue<P>::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const Object& m = members();
  if constexpr (P::kKeepsRepeats) {
    for (const Member& e : m) {
      if (e.first == key) return &e.second;
    }
    return nullptr;
  } else {
    auto it = std::lower_bound(m.begin(), m.end(), key,
                               [](const Member& e, std::string_view k) { return e.first < k; });
    return it != m.end() && it->first == key ? &it->second : nullptr;
  }
}

template <class P>
BasicValue<P>& BasicValue<P>::put(std::string_view key, BasicValue v) requires(!P::kKeepsRepeats) {
  if (is_null()) data_ = Object{};
  // Throws std::bad_variant_access when the value is neither null nor an object.
  Object& m = std::get<Object>(data_);
  auto it = std::lower_bound(m.begin(), m.end(), key,
                             [](const Member& e, std::string_view k) { return e.first < k; });
  if (it != m.end() && it->first == key) {
    it->second = std::move(v);
    return it->second;
  }
  // Inserting at the lower bound keeps the order that find relies on. The returned reference
  // points into the vector, so a later put may invalidate it.
  return m.emplace(it, std::string(key), std::move(v))->second;
}

// The header declares these two instantiations extern, so the member functions defined here are
// emitted for other translation units to link against.
template class BasicValue<SortedKeys>;
template class BasicValue<ArrivalOrder>;

namespace {

Value convert(const Content& c) {
  switch (c.kind()) {
    case Kind::kNull:
      return Value();
    case Kind::kBool:
      return Value(c.as_bool());
    case Kind::kU64:
      return Value(c.as_u64());
    case Kind::kI64:
      return Value(c.as_i64());
    case Kind::kDouble:
      return Value(c.as_double());
    case Kind::kString:
      return Value(c.as_string());
    case Kind::kArray: {
      Value::Array items;
      items.reserve(c.as_array().size());
      for (const Content& e : c.as_array()) items.push_back(convert(e));
      return Value(std::move(items));
    }
    case Kind::kObject:
      break;
  }
  Value::Object members;
  members.reserve(c.members().size());
  for (const auto& e : c.members()) members.emplace_back(e.first, convert(e.second));
  return Value::object(std::move(members));
}

}  // namespace

Value content_to_value(const Content& c) { return convert(c); }

}  // namespace vyr_core::json
