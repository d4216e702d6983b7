#pragma once
// Tagged messages: a std::variant of records, each declared with `variant_record` under the
// name "Message::Variant" (record.h). The variant's name is its tag text.
//
// Written as one compact object: "{", the member "type" with the tag text, then the
// record's members as its table writes them, "}".
//
// Read from JSON text in one of two forms:
//   object  the member whose key is exactly "type" is the tag, wherever it stands; it is
//           judged as soon as it is read. Every other member is kept, in arrival order and
//           number, as buffered content, and the variant's record is read from that object.
//   array   the first element is the tag; the other elements, kept in order, are the
//           record's array form.
// The nesting limit of the text reader covers the whole message. Errors found while the
// text is read carry the reader's position suffix: syntax errors, "recursion limit
// exceeded", "invalid type: <found>, expected internally tagged enum <Message>" for another
// kind of value, "missing field `type`" (no tag member, an empty array), "duplicate field
// `type`", "invalid type: <found>, expected variant identifier" for a tag that is not a
// string, and the unknown-variant error listing every name in variant order. Errors of the
// record read from the buffered members (record.h, buffered content) carry none.

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "errors.h"
#include "json/read.h"
#include "json/record.h"

namespace vyr_core::json {

inline constexpr std::string_view kTagKey = "type";

namespace detail {

constexpr std::string_view variant_tag_of(std::string_view qualified) {
  return qualified.substr(qualified.rfind("::") + 2);
}
constexpr std::string_view message_name_of(std::string_view qualified) {
  return qualified.substr(0, qualified.rfind("::"));
}

// Reads the tag and buffers what follows it (tagged.cpp): `rest` becomes the object of the
// other members, or the array of the other elements. Errors stay in `r`.
bool read_tagged_text(TextReader& r, std::span<const std::string_view> names,
                      std::string_view message_name, std::size_t& index, Content& rest);
void write_tag(std::string_view tag, std::string& out);

}  // namespace detail

template <class V>
struct TaggedMessage;

template <JsonRecord... Rs>
struct TaggedMessage<std::variant<Rs...>> {
  using Variant = std::variant<Rs...>;
  static constexpr std::array<std::string_view, sizeof...(Rs)> kNames = {
      detail::variant_tag_of(kRecordTable<Rs>.name)...};
  static constexpr std::string_view kMessageName =
      detail::message_name_of(kRecordTable<std::variant_alternative_t<0, Variant>>.name);
  static_assert(((kRecordTable<Rs>.variant &&
                  detail::message_name_of(kRecordTable<Rs>.name) == kMessageName) &&
                 ...),
                "every alternative is a variant_record of one message");

  static void write(const Variant& m, std::string& out) {
    detail::write_tag(kNames[m.index()], out);
    std::visit(
        [&out]<class R>(const R& record) {
          bool first = false;
          detail::RecordWriter<R>::write_members(record, out, first);
        },
        m);
    out += '}';
  }

  static Result<Variant> read(TextReader& r) {
    std::size_t index = 0;
    Content rest;
    if (!detail::read_tagged_text(r, kNames, kMessageName, index, rest))
      return std::unexpected(r.error());
    Variant out;
    std::string error;
    if (!kReaders[index](rest, out, error)) return fail(std::move(error));
    return out;
  }

 private:
  template <std::size_t I>
  static bool read_alternative(const Content& rest, Variant& out, std::string& error) {
    using R = std::variant_alternative_t<I, Variant>;
    return Codec<R>::read(rest, out.template emplace<I>(), error);
  }
  using Reader = bool (*)(const Content&, Variant&, std::string&);
  static constexpr auto kReaders = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Reader, sizeof...(I)>{&read_alternative<I>...};
  }
  (std::index_sequence_for<Rs...>{});
};

// The alternative's index for a tag text, or the unknown-variant error.
template <class V>
Result<std::size_t> tagged_index_from_name(std::string_view name) {
  const auto& names = TaggedMessage<V>::kNames;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return fail(unknown_variant_message(name, names));
}

// The tag text of the alternative a message holds.
template <class V>
std::string_view tagged_name(const V& m) {
  return TaggedMessage<V>::kNames[m.index()];
}

template <class V>
void write_tagged(const V& m, std::string& out) {
  TaggedMessage<V>::write(m, out);
}

// One message at the reader's position; the caller decides what may follow it.
template <class V>
Result<V> read_tagged(TextReader& r) {
  return TaggedMessage<V>::read(r);
}

// One whole document: after the message only white space ("trailing characters").
template <class V>
Result<V> tagged_from_text(std::string_view text) {
  TextReader r(text);
  auto m = TaggedMessage<V>::read(r);
  if (m && !r.finish()) return std::unexpected(r.error());
  return m;
}

}  // namespace vyr_core::json
