#include "profile/data_dir_lock.h"

#include <string>
#include <utility>

#include <unistd.h>

#include <fmt/format.h>

#include "bytes.h"

namespace vyr_core {
namespace {

// The holder's id as it wrote it: digits only, else nothing (a holder that has the lock
// but has not written yet, or a file from an older holder being rewritten).
std::string holder_pid(files::FileHandle& file) {
  std::uint8_t buf[32];
  auto n = file.read_some_at(buf, 0);
  if (!n || *n == 0) return {};
  std::string text(reinterpret_cast<const char*>(buf), *n);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return {};
  return text;
}

}  // namespace

std::filesystem::path data_dir_lock_path(const std::filesystem::path& root) {
  return root / "vyr.lock";
}

Result<DataDirLock> DataDirLock::acquire(const std::filesystem::path& root) {
  const std::filesystem::path path = data_dir_lock_path(root);
  // Never truncated on open: the file names the holder while it runs.
  auto file = files::FileHandle::open_append(path);
  if (!file) return std::unexpected(std::move(file.error()).context(path.string()));
  auto locked = file->try_lock_exclusive();
  if (!locked) {
    return std::unexpected(
        std::move(locked.error()).context(fmt::format("lock {}", path.string())));
  }
  if (!*locked) {
    const std::string pid = holder_pid(*file);
    return fail("data folder {} is in use by another Vyr process{}", root.string(),
                pid.empty() ? std::string() : fmt::format(" (pid {})", pid));
  }
  // The id is a courtesy for the refusal's text; a lock whose file cannot be written is
  // still held. Appends land at the start of the emptied file.
  const std::string text = fmt::format("{}\n", ::getpid());
  if (file->truncate(0)) {
    (void)file->write_all(as_bytes(text));
  }
  return DataDirLock(std::move(*file));
}

}  // namespace vyr_core
