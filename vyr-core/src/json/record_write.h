#pragma once
// The record writers: compact text, pretty text and the value form (included by record.h).

#include <string>
#include <utility>

#include "json/record_fields.h"

namespace vyr_core::json::detail {

template <JsonRecord R>
struct RecordWriter {
  using F = RecordFields<R>;

  static void write(const R& r, std::string& out) {
    out += '{';
    bool first = true;
    write_members(r, out, first);
    out += '}';
  }

  // The members alone, each after a comma unless it is the first: for writers that put
  // members of their own before them (tagged messages).
  static void write_members(const R& r, std::string& out, bool& first) {
    std::apply([&](const auto&... f) { (write_member(f, r, out, first), ...); }, F::kTable.fields);
  }

  static void write_pretty(const R& r, PrettyWriter& w) {
    bool first = true;
    std::apply([&](const auto&... f) { (pretty_member(f, r, w, first), ...); }, F::kTable.fields);
    if (first) {
      w.out += "{}";
    } else {
      pretty_json_end_object(w);
    }
  }

  static Value to_value(const R& r) {
    Value::Object members;
    members.reserve(F::kSize);
    std::apply(
        [&](const auto&... f) {
          (void)((f.omit_empty && member_is_empty(r.*f.member)
                      ? void()
                      : void(
                            members.emplace_back(std::string(f.key), json::to_value(r.*f.member)))),
                 ...);
        },
        F::kTable.fields);
    return Value::object(std::move(members));
  }

  template <class F>
  static void write_member(const F& f, const R& r, std::string& out, bool& first) {
    const auto& m = r.*f.member;
    if (f.omit_empty && member_is_empty(m)) return;
    if (!first) out += ',';
    first = false;
    write_json_string(f.key, out);
    out += ':';
    Codec<typename F::Member>::write(m, out);
  }

  template <class F>
  static void pretty_member(const F& f, const R& r, PrettyWriter& w, bool& first) {
    const auto& m = r.*f.member;
    if (f.omit_empty && member_is_empty(m)) return;
    if (first) pretty_json_begin_object(w);
    pretty_json_key(w, f.key, first);
    first = false;
    Codec<typename F::Member>::write_pretty(m, w);
  }
};

}  // namespace vyr_core::json::detail
