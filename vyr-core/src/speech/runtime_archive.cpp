/*
 * Takes a list of wanted file names out of an in-memory ZIP in two passes. The first walks the
 * archive once and unpacks each wanted entry under a temporary name; the second sets modes and
 * renames the temporaries into place. Two vectors parallel to the name list carry the state: which
 * names were found, and which temporaries exist and must go on failure.
 */
#include "speech/runtime_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "os/file_handle.h"

namespace vyr_core::speech {

namespace {

namespace stdfs = std::filesystem;

// Owns the libarchive handle, so the early returns below need no release of their own.
struct Reader {
  archive* a = archive_read_new();
  ~Reader() { archive_read_free(a); }
};

Error archive_error(archive* a) {
  const char* text = archive_error_string(a);
  return Error(text ? text : "damaged archive");
}

stdfs::path installing_path(const stdfs::path& dir, std::string_view name) {
  return dir / fmt::format("{}.installing", name);
}

void remove_quietly(const stdfs::path& p) {
  std::error_code ignored;
  stdfs::remove(p, ignored);
}

// Copies the current entry's data into `to`.
Result<> extract_entry(archive* a, const stdfs::path& to, bool& created) {
  auto file = files::FileHandle::create_write(to);
  if (!file) return std::unexpected(std::move(file.error()).context("create Whisper runtime file"));
  // Set as soon as the file exists, before the first write: a later failure then still tells the
  // caller that there is a partial file to remove.
  created = true;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n < 0) return std::unexpected(archive_error(a).context("extract Whisper runtime file"));
    if (n == 0) break;
    auto w = file->write_all({buf.data(), static_cast<std::size_t>(n)});
    if (!w) return std::unexpected(std::move(w.error()).context("extract Whisper runtime file"));
  }
  // Closing can report a write error that came late, so its result decides whether the entry
  // counts as extracted.
  return with_context(file->close(), "extract Whisper runtime file");
}

}  // namespace

std::string_view archive_entry_file_name(std::string_view path) {
  auto cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

bool archive_entry_path_is_safe(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  if (path.front() == '/' || path.front() == '\\') return false;
  if (path.size() >= 2 && path[1] == ':') return false;  // a drive letter
  std::size_t start = 0;
  // Whole components are compared: "a/../b" yields "a", then ".." and is refused, while "a/..b"
  // passes. For "a/", start becomes 2, equal to the size; the last part is empty and the loop
  // ends.
  while (start <= path.size()) {
    auto end = path.find_first_of("/\\", start);
    auto part =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part == "..") return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

Result<> install_runtime_files(ByteView bytes, const stdfs::path& dir,
                               std::span<const std::string_view> names,
                               bool (*is_program)(std::string_view)) {
  Reader r;
  archive_read_support_format_zip(r.a);
  if (archive_read_open_memory(r.a, bytes.data(), bytes.size()) != ARCHIVE_OK)
    return std::unexpected(archive_error(r.a).context("open Whisper runtime archive"));

  std::vector<bool> found(names.size(), false);
  std::vector<bool> created(names.size(), false);
  auto clean_up = [&] {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (created[i]) remove_quietly(installing_path(dir, names[i]));
  };

  archive_entry* entry = nullptr;
  for (;;) {
    int h = archive_read_next_header(r.a, &entry);
    if (h == ARCHIVE_EOF) break;
    if (h == ARCHIVE_FATAL) {
      clean_up();
      return std::unexpected(archive_error(r.a).context("read Whisper runtime entry"));
    }
    // Worse results lie below ARCHIVE_WARN, so an entry with a mere warning is still used and one
    // whose header failed is skipped. If it was wanted, the check after the loop reports it
    // missing.
    if (h < ARCHIVE_WARN) continue;
    const char* stored = archive_entry_pathname(entry);
    if (!stored || archive_entry_filetype(entry) != AE_IFREG) continue;
    std::string_view path(stored);
    if (!archive_entry_path_is_safe(path)) continue;
    auto name = archive_entry_file_name(path);
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (found[i] || names[i] != name) continue;
      bool made = false;
      auto extracted = extract_entry(r.a, installing_path(dir, names[i]), made);
      created[i] = created[i] || made;
      if (!extracted) {
        clean_up();
        return extracted;
      }
      found[i] = true;
      break;
    }
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!found[i]) {
      clean_up();
      return fail("Whisper runtime archive is missing {}", names[i]);
    }
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto from = installing_path(dir, names[i]);
    std::error_code ec;
    // Modes are set on the temporary, so a program is already executable when it appears under its
    // final name. If this fails, ec also keeps the rename from running.
    stdfs::permissions(from, is_program(names[i]) ? stdfs::perms(0755) : stdfs::perms(0644),
                       stdfs::perm_options::replace, ec);
    // Renaming over the installed file replaces it in one step: there is no moment
    // without a runtime file of that name.
    if (!ec) stdfs::rename(from, dir / names[i], ec);
    if (ec) {
      clean_up();
      return std::unexpected(error_from(ec).context("install Whisper runtime file"));
    }
  }
  return {};
}

}  // namespace vyr_core::speech
