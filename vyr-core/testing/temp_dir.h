#pragma once
// A fresh folder under the system's temporary directory, removed with its contents
// when the object dies. One per test: tests never share files.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vyr_core::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Test helpers for small files.
void write_text(const std::filesystem::path& path, std::string_view text);
std::string read_text(const std::filesystem::path& path);

// Sets a file's last modification time, in milliseconds since the Unix epoch.
void set_modified_unix_ms(const std::filesystem::path& path, std::int64_t ms);

// The names of a folder's entries, sorted.
std::vector<std::string> list_names(const std::filesystem::path& dir);

// The public test suites kept under tests/testdata (VYR_TESTDATA), or empty when unset.
std::filesystem::path testdata_dir();

}  // namespace vyr_core::testing
