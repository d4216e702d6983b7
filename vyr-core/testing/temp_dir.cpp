/*
 * Gives a test its own scratch folder and the small file helpers it needs. Failing to create the
 * folder, or to write or open a file, throws at once, while cleanup in the destructor ignores
 * errors.
 */
#include "temp_dir.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vyr_core::testing {

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and tmpl holds
  // the real name only after success.
  std::string tmpl = (std::filesystem::temp_directory_path() / "vyr-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken the owner's rights away from the folder, and remove_all could not empty
  // it without them.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) throw std::runtime_error("write_text failed: " + path.string());
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("read_text failed: " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> list_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  // directory_iterator gives no fixed order.
  std::sort(names.begin(), names.end());
  return names;
}

std::filesystem::path testdata_dir() {
  if (const char* env = std::getenv("VYR_TESTDATA")) return env;
  return {};
}

}  // namespace vyr_core::testing
