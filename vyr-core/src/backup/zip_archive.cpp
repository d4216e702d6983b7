/*
 * Writes backup ZIP archives to a descriptor and reads them back, in both directions piece by
 * piece through libarchive. When writing, content passes from the caller's producer through a sink
 * that counts it, into the library, and out through `write_output`, which keeps the first failed
 * write in `Output` for the writer to report. `finish` has to come last: it closes the archive,
 * then goes back into the file to correct timestamps, so the descriptor must be readable and
 * seekable. When reading, `open` fetches the first header ahead to recognise the format, `next`
 * hands that one out before fetching more, and `read` streams the entry that `next` returned last.
 */
#include "backup/zip_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vyr_core::backup {
namespace {

constexpr std::size_t kZipPieceBytes = 64 * 1024;

std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown archive error";
}

std::tm fields_of(const DosTime& t) {
  std::tm fields{};
  // tm counts years from 1900 and months from 0, so 2024-03-01 becomes tm_year 124 and tm_mon 2.
  fields.tm_year = t.year - 1900;
  fields.tm_mon = t.month - 1;
  fields.tm_mday = t.day;
  fields.tm_hour = t.hour;
  fields.tm_min = t.minute;
  fields.tm_sec = t.second;
  // A negative value lets mktime work out whether daylight saving applies on that date; a fixed 0
  // would shift summer stamps in zones that have it.
  fields.tm_isdst = -1;
  return fields;
}

// The archive library turns an entry's time into DOS fields through the local time zone.
// Handing it the instant whose local time reads as the wanted UTC fields makes the stored
// fields the UTC ones under any TZ.
std::time_t local_instant_of(const DosTime& t) {
  std::tm fields = fields_of(t);
  return std::mktime(&fields);
}

// The instant whose UTC fields are `t`.
std::time_t utc_instant_of(const DosTime& t) {
  std::tm fields = fields_of(t);
  return ::timegm(&fields);
}

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
// Each byte is widened to 32 unsigned bits before the shift, so a high top byte cannot reach an
// int's sign bit. The bytes 50 4b 05 06 read as 0x06054b50.
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// Fills the whole of `into` or fails. pread may return fewer bytes than asked, so the span and the
// offset move on together until nothing is left.
Result<> read_at(int fd, std::span<std::uint8_t> into, std::uint64_t offset) {
  while (!into.empty()) {
    const ssize_t n = ::pread(fd, into.data(), into.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::error_code(errno, std::system_category()));
    if (n == 0) return fail("finish zip archive: the archive ends early");
    into = into.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

// Sets the modification time of each extended-timestamp ("UT") field in `extra`, found at
// `offset` in the file, to `instant`.
Result<> patch_extra(int fd, std::span<const std::uint8_t> extra, std::uint64_t offset,
                     std::uint32_t instant) {
  // A field is a 2-byte id, a 2-byte size and then `size` bytes of data; the loop stops when fewer
  // than 4 bytes remain.
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const std::uint16_t id = le16(&extra[at]);
    const std::uint16_t size = le16(&extra[at + 2]);
    // The data begins with a flag byte whose bit 0 says that a modification time follows, so 5
    // bytes are the least that hold both, and the time sits at `at` + 4 + 1. Other fields are
    // stepped over untouched.
    if (id == 0x5455 && size >= 5 && at + 4 + size <= extra.size() && (extra[at + 4] & 1)) {
      const std::uint8_t bytes[4] = {
          static_cast<std::uint8_t>(instant), static_cast<std::uint8_t>(instant >> 8),
          static_cast<std::uint8_t>(instant >> 16), static_cast<std::uint8_t>(instant >> 24)};
      if (::pwrite(fd, bytes, 4, static_cast<off_t>(offset + at + 5)) != 4)
        return fail(std::error_code(errno, std::system_category()));
    }
    at += 4 + std::size_t{size};
  }
  return {};
}

// The archive library stamps each entry twice from the one time it is given: as DOS fields
// through the local zone, and as a UTC instant in an extended-timestamp field. It is given
// the instant that makes the DOS fields read as UTC, so the extended fields are set
// afterwards, from the central directory, to the true instant. The archive has no comment,
// so its end record is its last 22 bytes.
Result<> patch_extended_times(int fd, std::uint32_t instant) {
  // The offsets in the end record count from the archive's first byte and are used here as file
  // offsets, so the archive has to begin at the start of the file, with nothing after it.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(std::error_code(errno, std::system_category()));
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  std::array<std::uint8_t, 22> end{};
  if (file_size < end.size()) return fail("finish zip archive: no end record");
  if (auto r = read_at(fd, end, file_size - end.size()); !r) return r;
  if (le32(end.data()) != 0x06054b50) return fail("finish zip archive: no end record");
  const std::uint64_t cd_size = le32(&end[12]);
  const std::uint64_t cd_offset = le32(&end[16]);
  // Both values come from 32-bit fields, so their 64-bit sum cannot wrap. The check also bounds
  // the allocation below by the file's size.
  if (cd_offset + cd_size > file_size) return fail("finish zip archive: bad central directory");
  std::vector<std::uint8_t> cd(cd_size);
  if (auto r = read_at(fd, cd, cd_offset); !r) return r;
  // A central header is 46 fixed bytes followed by name, extra data and comment. With a 9-byte
  // name, 24 bytes of extra data and no comment, the extra data starts at `at` + 55 and the next
  // header at `at` + 79.
  for (std::size_t at = 0; at + 46 <= cd.size();) {
    if (le32(&cd[at]) != 0x02014b50) return fail("finish zip archive: bad central directory");
    const std::size_t name = le16(&cd[at + 28]), extra = le16(&cd[at + 30]),
                      comment = le16(&cd[at + 32]);
    const std::uint64_t local = le32(&cd[at + 42]);
    if (at + 46 + name + extra + comment > cd.size())
      return fail("finish zip archive: bad central directory");
    const std::span<const std::uint8_t> cd_extra(&cd[at + 46 + name], extra);
    if (auto r = patch_extra(fd, cd_extra, cd_offset + at + 46 + name, instant); !r) return r;

    std::array<std::uint8_t, 30> header{};
    if (auto r = read_at(fd, header, local); !r) return r;
    if (le32(header.data()) != 0x04034b50) return fail("finish zip archive: bad local header");
    // The local header carries its own lengths, which may differ from the central ones, so its
    // extra data is located with these.
    const std::size_t local_name = le16(&header[26]), local_extra = le16(&header[28]);
    std::vector<std::uint8_t> local_extra_bytes(local_extra);
    if (auto r = read_at(fd, local_extra_bytes, local + 30 + local_name); !r) return r;
    if (auto r = patch_extra(fd, local_extra_bytes, local + 30 + local_name, instant); !r) return r;
    at += 46 + name + extra + comment;
  }
  return {};
}

struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

}  // namespace

// Drops the milliseconds and splits the seconds as UTC: 1700000000000 gives 2023-11-14 22:13:20.
DosTime dos_time_utc(std::int64_t unix_ms) {
  const std::time_t seconds = static_cast<std::time_t>(unix_ms / 1000);
  std::tm fields{};
  if (unix_ms < 0 || !gmtime_r(&seconds, &fields)) return {};
  const int year = fields.tm_year + 1900;
  if (year < 1980 || year > 2107) return {};
  return {year, fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec};
}

// Where the archive's bytes go. A failed write is kept here and reported by the writer with
// the system's text; the archive library is told every write succeeded, so it never enters
// its fatal state, in which it could no longer end the entry or release its compressor.
struct ZipWriter::Output {
  int fd = -1;
  std::optional<std::error_code> failed;
};

namespace {

// After the first failure the loop no longer runs, and later bytes are dropped while still being
// reported as written. The writer can learn of it only through `output_failure`, so that has to
// follow the steps that may write.
la_ssize_t write_output(archive*, void* data, const void* buffer, std::size_t length) {
  auto* out = static_cast<ZipWriter::Output*>(data);
  const auto* at = static_cast<const std::uint8_t*>(buffer);
  for (std::size_t left = length; left > 0 && !out->failed;) {
    const ssize_t n = ::write(out->fd, at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so EIO is used rather than a stale value.
      out->failed = std::error_code(n < 0 ? errno : EIO, std::system_category());
      break;
    }
    at += n;
    left -= static_cast<std::size_t>(n);
  }
  return static_cast<la_ssize_t>(length);
}

}  // namespace

void ZipWriter::Free::operator()(archive* a) const { archive_write_free(a); }

ZipWriter::ZipWriter(std::unique_ptr<Output> out, archive* a, DosTime stamp)
    : out_(std::move(out)), archive_(a), stamp_(stamp) {}
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;
ZipWriter::~ZipWriter() = default;

Result<> ZipWriter::output_failure() const {
  if (out_->failed) return fail(*out_->failed);
  return {};
}

Result<ZipWriter> ZipWriter::start(int fd, DosTime stamp) {
  auto out = std::make_unique<Output>();
  out->fd = fd;
  // The library keeps this raw pointer as its callback data. `Output` lives on the heap, so the
  // address stays good when the ZipWriter is moved.
  Output* sink = out.get();
  archive* a = archive_write_new();
  if (!a) return fail("start zip archive: out of memory");
  // The writer takes the handle before any option is set, so the early return below frees it.
  ZipWriter writer(std::move(out), a, stamp);
  // The format comes first because the zip options apply to it. A null value switches zip64 off,
  // and a last block of 1 byte keeps the library from padding the file, which would move the end
  // record away from the last 22 bytes.
  if (archive_write_set_format_zip(a) != ARCHIVE_OK ||
      archive_write_zip_set_compression_deflate(a) != ARCHIVE_OK ||
      archive_write_set_format_option(a, "zip", "zip64", nullptr) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a, 1) != ARCHIVE_OK ||
      archive_write_open2(a, sink, nullptr, write_output, nullptr, nullptr) != ARCHIVE_OK)
    return fail(fmt::format("start zip archive: {}", archive_text(a)));
  return writer;
}

Result<> ZipWriter::add_entry(std::string_view name, std::uint64_t size,
                              const std::function<Result<>(const Sink&)>& produce) {
  if (size > kMaxZipEntryBytes)
    return fail(fmt::format("{}: {} bytes is over the 4 GiB that a ZIP entry holds", name, size));
  std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
  if (!entry) return fail("zip entry: out of memory");
  const std::string path(name);
  archive_entry_set_pathname(entry.get(), path.c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0644);
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
  archive_entry_set_mtime(entry.get(), local_instant_of(stamp_), 0);
  archive* a = archive_.get();
  // Result codes grow more negative with severity, so warnings pass and only failed or fatal
  // results stop here.
  if (archive_write_header(a, entry.get()) < ARCHIVE_WARN)
    return fail(fmt::format("{}: {}", name, archive_text(a)));

  std::uint64_t written = 0;
  const Sink sink = [&](ByteView piece) -> Result<> {
    // `written` never exceeds `size`, so the subtraction cannot wrap. With size 10 and 8 bytes
    // written, a 3-byte piece is refused before any of it reaches the archive.
    if (piece.size() > size - written)
      return fail(fmt::format("{}: content grew while being written", name));
    const la_ssize_t n = archive_write_data(a, piece.data(), piece.size());
    if (n < 0 || static_cast<std::size_t>(n) != piece.size())
      return fail(fmt::format("{}: {}", name, archive_text(a)));
    written += piece.size();
    // Lets `produce` stop once a write has failed, since archive_write_data itself still reports
    // success.
    return output_failure();
  };
  if (auto produced = produce(sink); !produced) return produced;
  // Too much content is caught in the sink, but too little can be seen only after `produce`
  // returns.
  if (written != size) return fail(fmt::format("{}: content shrank while being written", name));
  if (archive_write_finish_entry(a) < ARCHIVE_WARN)
    return fail(fmt::format("{}: {}", name, archive_text(a)));
  return output_failure();
}

Result<> ZipWriter::add_entry(std::string_view name, ByteView content) {
  return add_entry(name, content.size(), [&](const Sink& sink) { return sink(content); });
}

Result<> ZipWriter::finish() {
  archive* a = archive_.get();
  // Closing writes the central directory and end record, which `patch_extended_times` reads back,
  // so the order is fixed. The output check sits between them because closing succeeds even when
  // its bytes did not reach the file.
  if (archive_write_close(a) != ARCHIVE_OK)
    return fail(fmt::format("finish zip archive: {}", archive_text(a)));
  if (auto r = output_failure(); !r) return r;
  return patch_extended_times(out_->fd, static_cast<std::uint32_t>(utc_instant_of(stamp_)));
}

struct ZipReader::State {
  // The library reads through `fd` without owning it, so the archive is released first and the
  // descriptor closed here.
  ~State() {
    if (a) archive_read_free(a);
    if (fd >= 0) ::close(fd);
  }
  archive* a = nullptr;
  int fd = -1;
  // The first header is read at opening, since only it tells a ZIP file from another.
  std::optional<Entry> pending;
  // Set while `pending` is empty, it means that the end was already found at opening.
  bool pending_set = false;
  bool ended = false;
  std::array<std::uint8_t, kZipPieceBytes> buffer;
};

ZipReader::ZipReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

namespace {

Result<std::optional<ZipReader::Entry>> read_header(archive* a) {
  archive_entry* entry = nullptr;
  const int status = archive_read_next_header(a, &entry);
  if (status == ARCHIVE_EOF) return std::optional<ZipReader::Entry>();
  if (status < ARCHIVE_WARN) return fail(archive_text(a));
  ZipReader::Entry out;
  const char* name = archive_entry_pathname(entry);
  out.name = name ? name : "";
  if (archive_entry_size_is_set(entry))
    out.size = static_cast<std::uint64_t>(archive_entry_size(entry));
  return std::optional<ZipReader::Entry>(std::move(out));
}

// The reader recognises no format in a ZIP file of no entries (an end record alone), which
// is what a backup of an empty installation is.
bool is_empty_zip(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size != 22) return false;
  std::array<unsigned char, 22> end{};
  if (::pread(fd, end.data(), end.size(), 0) != 22) return false;
  // The 18 bytes not listed are zero, so only an end record with zero counts and sizes and no
  // comment matches.
  static constexpr std::array<unsigned char, 22> kEmpty = {'P', 'K', 5, 6};
  return end == kEmpty;
}

}  // namespace

Result<ZipReader> ZipReader::open(const std::filesystem::path& path) {
  auto state = std::make_unique<State>();
  state->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (state->fd < 0)
    return fail(fmt::format("open {}: {}", path.string(),
                            std::error_code(errno, std::system_category()).message()));
  state->a = archive_read_new();
  if (!state->a) return fail("read zip archive: out of memory");
  // The handle stays unopened in this case, so `next` has to report the end from the state alone,
  // without calling the library.
  if (is_empty_zip(state->fd)) {
    state->pending_set = true;  // none: the end
    return ZipReader(std::move(state));
  }
  if (archive_read_support_format_zip_seekable(state->a) != ARCHIVE_OK ||
      archive_read_open_fd(state->a, state->fd, kZipPieceBytes) != ARCHIVE_OK)
    return fail(fmt::format("not a valid backup zip: {}", archive_text(state->a)));
  auto first = read_header(state->a);
  if (!first) return std::unexpected(std::move(first.error()).context("not a valid backup zip"));
  state->pending = std::move(*first);
  state->pending_set = true;
  return ZipReader(std::move(state));
}

Result<std::optional<ZipReader::Entry>> ZipReader::next() {
  if (state_->ended) return std::optional<Entry>();
  Result<std::optional<Entry>> out = std::optional<Entry>();
  // The flag decides, not `pending` itself: moving out of an optional leaves it engaged, so it
  // would not show that the first entry was handed out.
  if (state_->pending_set) {
    state_->pending_set = false;
    out = std::move(state_->pending);
  } else {
    out = read_header(state_->a);
  }
  if (out && !*out) state_->ended = true;
  return out;
}

Result<> ZipReader::read(const std::function<Result<>(ByteView)>& sink) {
  for (;;) {
    // The buffer is reused for the following piece, so `sink` must copy whatever it keeps beyond
    // its call.
    const la_ssize_t n = archive_read_data(state_->a, state_->buffer.data(), state_->buffer.size());
    if (n == 0) return {};
    if (n < 0) return fail(archive_text(state_->a));
    if (auto sent = sink(ByteView(state_->buffer.data(), static_cast<std::size_t>(n))); !sent)
      return sent;
  }
}

}  // namespace vyr_core::backup
