#pragma once
// ZIP archives for backups, written and read through the one archive library of the
// project. Writing: Deflate at the default level, no folder entries, no comment, never a
// large-file (ZIP64) extension, every entry stamped with one UTC moment as a DOS date and
// time (and, as the library adds one, an extended timestamp of the same moment). Reading: the
// central directory first, each entry streamed in pieces.
//
// Neither class is copyable; each owns its archive handle and file, both released by the
// destructor (a writer released before `finish` leaves a readable but incomplete archive).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bytes.h"
#include "errors.h"

struct archive;

namespace vyr_core::backup {

// Entries of 4 GiB or more need ZIP64, which backups never write.
inline constexpr std::uint64_t kMaxZipEntryBytes = (std::uint64_t{1} << 32) - 1;

// The DOS date and time fields that stamp entries written at `unix_ms` (UTC), or
// 1980-01-01 00:00:00 outside what DOS dates hold (1980 to 2107).
struct DosTime {
  int year = 1980, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  friend bool operator==(const DosTime&, const DosTime&) = default;
};
DosTime dos_time_utc(std::int64_t unix_ms);

class ZipWriter {
 public:
  // Starts an archive on the descriptor `fd`, open for reading and writing (not taken
  // over), with every entry stamped `stamp`.
  static Result<ZipWriter> start(int fd, DosTime stamp);
  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;
  ~ZipWriter();

  // One entry of exactly `size` bytes whose content `produce` hands over in pieces through
  // the sink it is given; fails before anything is written when `size` is over
  // kMaxZipEntryBytes, and when `produce` hands over more or fewer bytes than `size`.
  using Sink = std::function<Result<>(ByteView)>;
  Result<> add_entry(std::string_view name, std::uint64_t size,
                     const std::function<Result<>(const Sink&)>& produce);
  Result<> add_entry(std::string_view name, ByteView content);
  // Writes the central directory. The archive is complete only after this.
  Result<> finish();

  // Where the bytes go (opaque).
  struct Output;

 private:
  ZipWriter(std::unique_ptr<Output> out, archive* a, DosTime stamp);
  Result<> output_failure() const;
  struct Free {
    void operator()(archive* a) const;
  };
  // Declared before the archive: freeing the archive still writes through it.
  std::unique_ptr<Output> out_;
  std::unique_ptr<archive, Free> archive_;
  DosTime stamp_;
};

class ZipReader {
 public:
  // Opens `path` for reading. Errors: "open <path>: <system text>", or "not a valid backup
  // zip: <reader text>" when the file is not a ZIP archive.
  static Result<ZipReader> open(const std::filesystem::path& path);
  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  struct Entry {
    std::string name;
    std::optional<std::uint64_t> size;  // as the archive declares it
  };
  // The next entry, none at the end; the reader's error when it cannot be fetched.
  Result<std::optional<Entry>> next();
  // Streams the current entry's content to `sink` in pieces; a damaged stream or checksum
  // mismatch is the reader's error. An entry not read is skipped by the next `next`.
  Result<> read(const std::function<Result<>(ByteView)>& sink);

 private:
  struct State;
  explicit ZipReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vyr_core::backup
