/*
 * Keeps an append-only file of arrivals in which an entry's line number plus the header's base
 * gives its sequence, with an in-memory mirror of the file's extent and a sparse index of offsets.
 * open scans the file, repairs or restarts it and loads the peers' positions. From then on append
 * writes lines as unsettled, settle releases them once the event logs are written, settled_end
 * tells how far a reader may go, and advance with save_positions records what a peer has and frees
 * old entries. One mutex guards this state; helpers ending in _locked expect it to be held.
 */
#include "storage/arrival_journal.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "crypto/secret.h"
#include "json/read.h"
#include "json/value.h"
#include "json/write.h"
#include "log.h"
#include "storage/line_reader.h"

namespace vyr_core::storage {
namespace {

namespace stdfs = std::filesystem;

// An offset is kept for one entry in 4096, so finding a sequence walks past at most 4095 lines,
// while 1,000,000 entries need just 245 offsets.
constexpr std::uint64_t kArrivalIndexStep = 4096;

spdlog::logger& arrivals_logger() { return log::logger("vyr_core::storage::arrivals"); }

ByteView journal_bytes(std::string_view s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

std::string new_journal_identity() {
  Bytes raw = crypto::random_bytes(16);
  std::string out;
  out.reserve(32);
  for (std::uint8_t b : raw) out += fmt::format("{:02x}", b);
  return out;
}

std::string journal_header_line(std::string_view identity, std::uint64_t base) {
  return fmt::format("{{\"arrivals\":1,\"identity\":\"{}\",\"base\":{}}}\n", identity, base);
}

struct JournalHeader {
  std::string identity;
  std::uint64_t base = 0;
};

std::optional<JournalHeader> parse_journal_header(std::string_view line) {
  auto value = json::parse_json(line);
  if (!value || !value->is_object()) return std::nullopt;
  const json::Value* version = value->find("arrivals");
  const json::Value* identity = value->find("identity");
  const json::Value* base = value->find("base");
  if (!version || version->kind() != json::Kind::kU64 || version->as_u64() != 1) return {};
  if (!identity || !identity->is_string() || identity->as_string().size() != 32) return {};
  if (!base || base->kind() != json::Kind::kU64) return {};
  return JournalHeader{identity->as_string(), base->as_u64()};
}

// seq comes from the caller, since a line does not hold its own number. A line that passed the
// bracket test at open can still fail here, for example [1,2], and read passes over it alone.
std::optional<ArrivalEntry> parse_journal_entry(std::string_view line, std::uint64_t seq) {
  auto value = json::parse_json(line);
  if (!value || !value->is_array() || value->as_array().size() != 3) return std::nullopt;
  const auto& a = value->as_array();
  if (!a[0].is_string() || !a[1].is_string() || !a[2].is_string()) return std::nullopt;
  return ArrivalEntry{seq, a[0].as_string(), a[1].as_string(), a[2].as_string()};
}

// The cheap test of a line at open: every entry line is a JSON array written whole.
bool looks_like_entry(std::string_view line) {
  return line.size() >= 2 && line.front() == '[' && line.back() == ']';
}

// What the open found in the journal file.
struct JournalScan {
  std::optional<JournalHeader> header;
  std::uint64_t header_bytes = 0;
  std::uint64_t entries = 0;
  std::vector<std::uint64_t> index;
  std::uint64_t whole_bytes = 0;  // up to the end of the last whole line
  std::uint64_t size = 0;
  bool damaged = false;  // a line mid-file is not an entry
};

// Walks the file once to count entries, index them and find where the last whole line ends. Damage
// is a result, not an error, so that open can tell a journal to restart from one it could not
// read.
Result<JournalScan> scan_journal(const stdfs::path& path) {
  JournalScan scan;
  auto file = files::FileHandle::open_read(path);
  if (!file) return std::unexpected(std::move(file.error()));
  auto size = file->size();
  if (!size) return std::unexpected(std::move(size.error()));
  scan.size = *size;
  LineReader lines(std::move(*file), 0, *size);
  for (;;) {
    const std::uint64_t at = lines.offset();
    auto line = lines.next_unchecked();
    if (!line) return std::unexpected(std::move(line.error()));
    if (!*line) break;
    // A last line without its line feed is torn: cut off.
    if (lines.offset() == *size && (*size == 0 || at + (*line)->size() == *size)) break;
    if (!scan.header) {
      scan.header = parse_journal_header(**line);
      if (!scan.header) {
        scan.damaged = true;
        return scan;
      }
      scan.header_bytes = lines.offset();
    } else {
      if (!looks_like_entry(**line)) {
        scan.damaged = true;
        return scan;
      }
      if (scan.entries % kArrivalIndexStep == 0) scan.index.push_back(at);
      ++scan.entries;
    }
    scan.whole_bytes = lines.offset();
  }
  // An empty file, or one holding just a torn header, ends up here.
  if (!scan.header) scan.damaged = true;
  return scan;
}

}  // namespace

ArrivalJournal::~ArrivalJournal() = default;

Result<std::unique_ptr<ArrivalJournal>> ArrivalJournal::open(const stdfs::path& data_dir,
                                                             std::uint64_t cap) {
  std::unique_ptr<ArrivalJournal> j(new ArrivalJournal());
  j->path_ = data_dir / kArrivalJournalName;
  j->positions_path_ = data_dir / kArrivalPositionsName;
  // A cap of 0 would let a trim drop the entry just appended; 1 keeps the newest.
  j->cap_ = std::max<std::uint64_t>(cap, 1);
  std::lock_guard lock(j->mutex_);

  if (auto text = files::read_file(j->positions_path_)) {
    auto value = json::parse_json(*text);
    const json::Value* all = value && value->is_object() ? value->find("positions") : nullptr;
    if (!all || !all->is_object()) {
      arrivals_logger().warn(
          "arrival positions {} cannot be read; every peer gets the whole store once",
          j->positions_path_.string());
    } else {
      for (const auto& [key, p] : all->members()) {
        const json::Value* identity = p.find("identity");
        const json::Value* seq = p.find("seq");
        if (!identity || !identity->is_string() || !seq || seq->kind() != json::Kind::kU64)
          continue;
        j->positions_.emplace(key, ArrivalPosition{identity->as_string(), seq->as_u64()});
      }
    }
  }

  std::error_code ec;
  const bool exists = stdfs::exists(j->path_, ec);
  // An error is returned rather than taken for a missing file, which would replace a journal that
  // may still exist.
  if (ec) return std::unexpected(Error(ec.message()).context(j->path_.string()));
  if (!exists) {
    if (auto r = j->create_locked(0); !r) return std::unexpected(std::move(r.error()));
    return j;
  }
  auto scan = scan_journal(j->path_);
  if (!scan) return std::unexpected(std::move(scan.error()).context(j->path_.string()));
  if (scan->damaged) {
    arrivals_logger().warn(
        "arrival journal {} is damaged; it starts again and every peer gets the "
        "whole store once",
        j->path_.string());
    // The new journal starts after the entries counted before the damage: base 100 with 40 good
    // entries gives 140. Without a readable header it starts at 0.
    const std::uint64_t base = scan->header ? scan->header->base + scan->entries : 0;
    if (auto r = j->create_locked(base); !r) return std::unexpected(std::move(r.error()));
    return j;
  }
  auto file = files::FileHandle::open_append(j->path_);
  if (!file) return std::unexpected(std::move(file.error()).context(j->path_.string()));
  // Cut before the first append, or the new entry would join the torn fragment on one line and
  // later lines would be numbered wrongly.
  if (scan->whole_bytes != scan->size) {
    if (auto r = file->truncate(scan->whole_bytes); !r)
      return std::unexpected(std::move(r.error()).context(j->path_.string()));
  }
  j->file_ = std::make_shared<files::FileHandle>(std::move(*file));
  j->identity_ = scan->header->identity;
  j->base_ = scan->header->base;
  j->end_ = j->base_ + scan->entries;
  j->header_bytes_ = scan->header_bytes;
  j->index_ = std::move(scan->index);
  j->bytes_ = scan->whole_bytes;

  std::optional<std::uint64_t> lowest;
  for (const auto& [key, p] : j->positions_) {
    if (p.identity == j->identity_) lowest = std::min(lowest.value_or(p.seq), p.seq);
  }
  // With no position against this identity the journal is emptied, since a peer without a position
  // gets the whole store anyway.
  std::uint64_t keep_from = lowest ? *lowest + 1 : j->end_ + 1;
  // The cap overrides the slowest peer: base 0, end 1,000,010 and a cap of 1,000,000 give a
  // keep_from of at least 11.
  if (j->end_ - j->base_ > j->cap_) keep_from = std::max(keep_from, j->end_ - j->cap_ + 1);
  if (keep_from > j->base_ + 1) {
    if (auto r = j->trim_below_locked(keep_from); !r)
      arrivals_logger().warn("arrival journal not trimmed: {}", r.error());
  }
  return j;
}

// Starts an empty journal under a new identity, so positions recorded before stop counting without
// being erased here. base becomes both base_ and end_, which makes the next entry base + 1.
Result<> ArrivalJournal::create_locked(std::uint64_t base) {
  identity_ = new_journal_identity();
  const std::string header = journal_header_line(identity_, base);
  if (auto r =
          files::write_file_atomic(path_, header, {.mode = files::kOwnerOnlyFile, .flush = true});
      !r)
    return std::unexpected(std::move(r.error()).context(path_.string()));
  auto file = files::FileHandle::open_append(path_);
  if (!file) return std::unexpected(std::move(file.error()).context(path_.string()));
  file_ = std::make_shared<files::FileHandle>(std::move(*file));
  base_ = end_ = base;
  header_bytes_ = bytes_ = header.size();
  index_.clear();
  unsettled_.clear();
  return {};
}

std::string ArrivalJournal::identity() const {
  std::lock_guard lock(mutex_);
  return identity_;
}

std::uint64_t ArrivalJournal::end() const {
  std::lock_guard lock(mutex_);
  return end_;
}

std::uint64_t ArrivalJournal::settled_end() const {
  std::lock_guard lock(mutex_);
  // The map is ordered, so the oldest open append decides. With 10-12 and 13-14 written and 13
  // settled first, the result stays 9 until 10 is settled too.
  return unsettled_.empty() ? end_ : unsettled_.begin()->first - 1;
}

std::uint64_t ArrivalJournal::first_kept() const {
  std::lock_guard lock(mutex_);
  return base_ + 1;
}

// Builds the lines in one buffer and writes them together. end_, bytes_ and the index move on
// after the write succeeded, so a failed append uses up no sequence numbers.
Result<std::uint64_t> ArrivalJournal::append(std::span<const ArrivalRecord> records) {
  std::lock_guard lock(mutex_);
  line_.clear();
  std::vector<std::uint64_t> starts;
  for (const ArrivalRecord& r : records) {
    starts.push_back(bytes_ + line_.size());
    line_ += '[';
    json::write_json_string(r.chat_id, line_);
    line_ += ',';
    json::write_json_string(r.event_id, line_);
    line_ += ',';
    json::write_json_string(r.source, line_);
    line_ += "]\n";
  }
  if (auto w = file_->write_all(journal_bytes(line_)); !w) {
    // A part written would shift every later line's sequence: cut it off again.
    (void)file_->truncate(bytes_);
    return std::unexpected(std::move(w.error()).context(fmt::format("write {}", path_.string())));
  }
  const std::uint64_t first = end_ + 1;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if ((end_ + i - base_) % kArrivalIndexStep == 0) index_.push_back(starts[i]);
  }
  end_ += records.size();
  bytes_ += line_.size();
  if (!records.empty()) unsettled_[first] = records.size();
  // Past the cap by a sixteenth, so that the rewrite comes once per many appends.
  if (end_ - base_ > cap_ + cap_ / 16) {
    if (auto r = trim_below_locked(end_ - cap_ + 1); !r)
      arrivals_logger().warn("arrival journal past its cap not trimmed: {}", r.error());
  }
  return first;
}

Result<> ArrivalJournal::sync() {
  // A trim meanwhile wrote the lines it kept to a new file and flushed it: syncing the
  // handle that was current when the call began covers every line written before it.
  std::shared_ptr<files::FileHandle> file;
  {
    std::lock_guard lock(mutex_);
    file = file_;
  }
  if (auto r = file->sync_data(); !r)
    return std::unexpected(std::move(r.error()).context(fmt::format("sync {}", path_.string())));
  return {};
}

void ArrivalJournal::settle(std::uint64_t first, std::size_t count) {
  std::lock_guard lock(mutex_);
  // An append of no records returns the sequence the next append will also start with, so a settle
  // with count 0 must not erase that one's mark.
  if (count > 0) unsettled_.erase(first);
}

Result<std::vector<ArrivalEntry>> ArrivalJournal::read(std::uint64_t after, std::uint64_t upto,
                                                       std::size_t max) const {
  std::lock_guard lock(mutex_);
  std::vector<ArrivalEntry> out;
  const std::uint64_t from = std::max(after + 1, base_ + 1);
  const std::uint64_t last = std::min(upto, end_);
  // This return also keeps k within the index: past it, the entry numbered from exists.
  if (from > last || max == 0) return out;
  // Base 100 and after 5000 give from 5001 and k = 4900 / 4096 = 1; reading starts at entry 4197
  // and skips 804 lines.
  const std::uint64_t k = (from - base_ - 1) / kArrivalIndexStep;
  auto file = files::FileHandle::open_read(path_);
  if (!file) return std::unexpected(std::move(file.error()));
  LineReader lines(std::move(*file), index_[k], bytes_);
  std::uint64_t seq = base_ + 1 + k * kArrivalIndexStep;
  for (; seq <= last && out.size() < max; ++seq) {
    auto line = lines.next_unchecked();
    if (!line) return std::unexpected(std::move(line.error()).context(path_.string()));
    if (!*line) break;
    if (seq < from) continue;
    auto entry = parse_journal_entry(**line, seq);
    if (!entry) {
      arrivals_logger().warn("arrival journal {}: entry {} cannot be read, passed over",
                             path_.string(), seq);
      continue;
    }
    out.push_back(std::move(*entry));
  }
  return out;
}

// Rewrites the file as a new header plus the kept lines, under the same identity, so sequences and
// positions keep their meaning. The kept lines are held in memory meanwhile.
Result<> ArrivalJournal::trim_below_locked(std::uint64_t keep_from) {
  keep_from = std::min(keep_from, end_ + 1);
  if (keep_from <= base_ + 1) return {};
  // The offset of the first entry kept.
  const std::uint64_t k = (keep_from - base_ - 1) / kArrivalIndexStep;
  std::uint64_t offset = bytes_;
  std::string tail;
  {
    auto file = files::FileHandle::open_read(path_);
    if (!file) return std::unexpected(std::move(file.error()));
    // k can equal the index size when nothing is kept: base 0, end 4096 and keep_from 4097 give k
    // = 1 with one offset stored, so reading starts at the end.
    LineReader lines(std::move(*file), k < index_.size() ? index_[k] : bytes_, bytes_);
    std::uint64_t seq = base_ + 1 + k * kArrivalIndexStep;
    for (; seq < keep_from; ++seq) {
      auto line = lines.next_unchecked();
      if (!line) return std::unexpected(std::move(line.error()));
      if (!*line) break;
    }
    offset = lines.offset();
    tail.resize(bytes_ - offset);
    auto rest = std::move(lines).take_file();
    if (!tail.empty()) {
      if (auto r = rest.read_exact_at(
              std::span(reinterpret_cast<std::uint8_t*>(tail.data()), tail.size()), offset);
          !r)
        return std::unexpected(std::move(r.error()));
    }
  }
  const std::uint64_t base = keep_from - 1;
  std::string text = journal_header_line(identity_, base);
  const std::uint64_t header_bytes = text.size();
  text += tail;
  // Renamed over the old journal, never truncated in place: a crash leaves one or the other.
  if (auto r =
          files::write_file_atomic(path_, text, {.mode = files::kOwnerOnlyFile, .flush = true});
      !r)
    return r;
  auto file = files::FileHandle::open_append(path_);
  if (!file) return std::unexpected(std::move(file.error()));
  // The old handle refers to the replaced file, so appends need this one; a sync still under way
  // holds its own share of the old.
  file_ = std::make_shared<files::FileHandle>(std::move(*file));
  base_ = base;
  header_bytes_ = header_bytes;
  bytes_ = text.size();
  // Offsets are found anew, because the lines moved and the header's base may have gained digits.
  // Counting line feeds works because JSON escapes those inside strings.
  index_.clear();
  std::uint64_t at = header_bytes;
  std::uint64_t n = 0;
  for (std::size_t i = header_bytes; i < text.size(); ++i) {
    if (n % kArrivalIndexStep == 0 && i == at) index_.push_back(at);
    if (text[i] == '\n') {
      ++n;
      at = i + 1;
    }
  }
  return {};
}

Result<> ArrivalJournal::reset() {
  std::lock_guard lock(mutex_);
  // Restarting at end_ gives later appends higher sequences than earlier ones, so a late settle
  // from before the reset cannot match a new append.
  if (auto r = create_locked(end_); !r) return r;
  positions_.clear();
  return write_positions_locked();
}

// With base_ at 500, a position of 499 gives none because entry 500 is gone, while 500 still
// stands: the next entry it needs is 501.
std::optional<std::uint64_t> ArrivalJournal::position(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = positions_.find(key);
  if (it == positions_.end() || it->second.identity != identity_) return std::nullopt;
  // Entries after it were cut: the peer lacks what no entry names any more.
  if (it->second.seq < base_) return std::nullopt;
  return it->second.seq;
}

void ArrivalJournal::advance(const std::string& key, std::uint64_t seq, bool replace) {
  std::lock_guard lock(mutex_);
  ArrivalPosition& p = positions_[key];
  // An acknowledgement arriving late or twice does not lower a position. One from another identity
  // is overwritten whatever its seq, since the two numberings cannot be compared.
  if (!replace && p.identity == identity_ && p.seq >= seq) return;
  p = {identity_, seq};
  positions_dirty_ = true;
}

Result<> ArrivalJournal::drop_positions(const std::function<bool(std::string_view)>& drop) {
  std::lock_guard lock(mutex_);
  const std::size_t erased =
      std::erase_if(positions_, [&](const auto& p) { return drop(p.first); });
  if (erased == 0) return {};
  return write_positions_locked();
}

Result<> ArrivalJournal::write_positions_locked() {
  json::Value all = json::Value::object();
  for (const auto& [key, p] : positions_) {
    json::Value one = json::Value::object();
    one.put("identity", p.identity);
    one.put("seq", p.seq);
    all.put(key, std::move(one));
  }
  json::Value doc = json::Value::object();
  doc.put("positions", std::move(all));
  if (auto r = files::write_file_atomic(positions_path_, json::to_json_text(doc),
                                        {.mode = files::kOwnerOnlyFile, .flush = true});
      !r)
    return std::unexpected(std::move(r.error()).context(positions_path_.string()));
  // Cleared after the write succeeded, so a failed save is tried again by the next one.
  positions_dirty_ = false;
  return {};
}

Result<> ArrivalJournal::save_positions() {
  std::lock_guard lock(mutex_);
  if (!positions_dirty_) return {};
  // Positions against another identity can never count again.
  std::erase_if(positions_, [&](const auto& p) { return p.second.identity != identity_; });
  // The positions reach disk before the trim. In the other order, a crash in between could leave a
  // saved position below the new base, and that peer would get the whole store again.
  if (auto r = write_positions_locked(); !r) return r;
  std::optional<std::uint64_t> lowest;
  for (const auto& [key, p] : positions_) lowest = std::min(lowest.value_or(p.seq), p.seq);
  // With base_ at 0, a lowest position of 65,536 leaves the file alone; 65,537 trims it, and base_
  // becomes 65,537.
  if (lowest && *lowest > base_ + kArrivalTrimStep) {
    if (auto r = trim_below_locked(*lowest + 1); !r)
      arrivals_logger().warn("arrival journal not trimmed: {}", r.error());
  }
  return {};
}

std::map<std::string, ArrivalPosition, std::less<>> ArrivalJournal::positions() const {
  std::lock_guard lock(mutex_);
  return positions_;
}

}  // namespace vyr_core::storage
