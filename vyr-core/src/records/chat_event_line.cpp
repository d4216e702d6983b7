#include "records/chat_event_line.h"

#include "json/read.h"
#include "json/read_internal.h"

namespace vyr_core {
namespace {

// A cursor over the line; every step consumes what it matched or reports false.
class LineScan {
 public:
  explicit LineScan(std::string_view line) : rest_(line) {}

  bool literal(std::string_view text) {
    if (!rest_.starts_with(text)) return false;
    rest_.remove_prefix(text.size());
    return true;
  }

  // The bytes of a string up to its closing quotation mark, which is consumed; the opening
  // one was matched with the key before it. A string with an escape is not taken.
  bool text(std::string_view& out) {
    const std::size_t n = json::unescaped_string_prefix(rest_);
    if (n == rest_.size() || rest_[n] != '"') return false;
    out = rest_.substr(0, n);
    rest_.remove_prefix(n + 1);
    return true;
  }

  // A run of at most `max_digits` digits without a leading zero: always within the field's
  // range, so that the full reader takes it as the same number.
  template <class T>
  bool digits(std::size_t max_digits, T& out) {
    std::size_t n = 0;
    std::uint64_t value = 0;
    while (n < rest_.size() && rest_[n] >= '0' && rest_[n] <= '9') {
      value = value * 10 + static_cast<std::uint64_t>(rest_[n] - '0');
      if (++n > max_digits) return false;
    }
    if (n == 0 || (n > 1 && rest_[0] == '0')) return false;
    out = static_cast<T>(value);
    rest_.remove_prefix(n);
    return true;
  }

  // A canonical value one level below the top, as the payload of the line's object.
  bool payload(std::string_view& out) {
    json::TextReader r(rest_);
    // White space before the value is not the writer's form.
    if (!r.enter() || !r.read_canonical(out) || out.data() != rest_.data()) return false;
    rest_.remove_prefix(out.size());
    return true;
  }

  bool at_end() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// The version, type and identifier that open the writer's form.
bool scan_head(LineScan& s, ChatEventLineView& out) {
  return s.literal(R"({"v":)") && s.digits(9, out.v) && s.literal(R"(,"type":")") &&
         s.text(out.type) && s.literal(R"(,"eventId":")") && s.text(out.eventId);
}

}  // namespace

std::optional<ChatEventLineView> chat_event_line_scan(std::string_view line) {
  ChatEventLineView out;
  LineScan s(line);
  // Runs of 9, 18 and 9 digits stay within the u32, i64 and i32 fields.
  const bool ok =
      scan_head(s, out) && s.literal(R"(,"hlc":{"physicalMs":)") && s.digits(18, out.physicalMs) &&
      s.literal(R"(,"logical":)") && s.digits(9, out.logical) && s.literal(R"(,"nodeId":")") &&
      s.text(out.nodeId) && s.literal(R"(},"originDevice":")") && s.text(out.originDevice) &&
      s.literal(R"(,"chatId":")") && s.text(out.chatId) && s.literal(R"(,"profileId":")") &&
      s.text(out.profileId) && s.literal(R"(,"profileName":")") && s.text(out.profileName) &&
      s.literal(R"(,"payload":)") && s.payload(out.payload) && s.literal("}") && s.at_end();
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::string_view> chat_event_line_head_id(std::string_view line) {
  ChatEventLineView out;
  LineScan s(line);
  if (!scan_head(s, out)) return std::nullopt;
  return out.eventId;
}

void chat_event_wire_assign(const ChatEventLineView& line, ChatEventWire& out) {
  out.v = line.v;
  out.type.assign(line.type);
  out.eventId.assign(line.eventId);
  out.hlc.physicalMs = line.physicalMs;
  out.hlc.logical = line.logical;
  out.hlc.nodeId.assign(line.nodeId);
  out.originDevice.assign(line.originDevice);
  out.chatId.assign(line.chatId);
  out.profileId.assign(line.profileId);
  out.profileName.assign(line.profileName);
  out.payload.assign_canonical_text(line.payload);
}

}  // namespace vyr_core
