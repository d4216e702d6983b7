#pragma once
// Backup archives made by hand for tests, as another device or another tool would write
// them (the given entries, in order, each stamped with one moment), and the output of the
// standard tools that check them.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backup/zip_archive.h"

namespace vyr_core::testing {

struct ArchiveEntry {
  std::string name;
  std::string content;
};

// `size` bytes that Deflate cannot shrink (xorshift noise, the same on every call).
inline std::string incompressible_bytes(std::size_t size) {
  std::string out(size, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (char& c : out) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  return out;
}

// What `command` writes to standard output (run by the shell); "" when it cannot start.
inline std::string command_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

inline void write_archive(const std::filesystem::path& path,
                          const std::vector<ArchiveEntry>& entries,
                          std::int64_t stamp_ms = 1'700'000'000'000) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  auto zip = backup::ZipWriter::start(fd, backup::dos_time_utc(stamp_ms));
  ASSERT_TRUE(zip);
  for (const ArchiveEntry& e : entries) ASSERT_TRUE(zip->add_entry(e.name, as_bytes(e.content)));
  ASSERT_TRUE(zip->finish());
  ::close(fd);
}

}  // namespace vyr_core::testing
