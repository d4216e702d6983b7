/*
 * Gives a data folder a stable application id, and finds and words who holds the folder when it is
 * taken. The holder's process id is read from the lock file and its command line from /proc; the
 * result, or none, goes into the dialog's message.
 */
#include "shell/second_launch.h"

#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "os/files.h"
#include "profile/data_dir_lock.h"
#include "text/terminal_text.h"

namespace vyr_desktop {
namespace {

// Long enough for any command line of ours; a longer one is not ours to show whole.
constexpr std::size_t kMaxShownCommand = 200;

}  // namespace

std::string desktop_instance_id(std::string_view identifier,
                                const std::filesystem::path& data_dir) {
  std::error_code ec;
  // Resolving links and ".." makes different spellings of one folder hash alike, and the weak form
  // also accepts a folder that does not exist yet.
  std::filesystem::path folder = std::filesystem::weakly_canonical(data_dir, ec);
  if (ec) folder = data_dir;
  // FNV-1a: stable across processes and runs, unlike the standard library's hashes.
  std::uint64_t digest = 14695981039346656037ull;
  for (unsigned char c : folder.string()) {
    digest ^= c;
    digest *= 1099511628211ull;
  }
  // An element of an application id may not start with a digit.
  return fmt::format("{}.f{:016x}", identifier, digest);
}

std::optional<std::string> folder_holder_command(const std::filesystem::path& data_dir) {
  auto text = vyr_core::files::read_file(vyr_core::data_dir_lock_path(data_dir));
  if (!text) return std::nullopt;
  std::string pid = *text;
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  // Only digits may become a path element under /proc, so "12ab" yields no holder.
  if (pid.empty() || pid.size() > 10 || pid.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  auto cmdline = vyr_core::files::read_file(std::filesystem::path("/proc") / pid / "cmdline");
  if (!cmdline || cmdline->empty()) return std::nullopt;
  std::string shown;
  std::size_t at = 0;
  while (at < cmdline->size()) {
    // Arguments are separated by NUL bytes: "/usr/bin/x\0sync\0" is shown as "x sync".
    std::size_t end = cmdline->find('\0', at);
    if (end == std::string::npos) end = cmdline->size();
    std::string arg = cmdline->substr(at, end - at);
    if (shown.empty()) arg = std::filesystem::path(arg).filename().string();
    if (!shown.empty()) shown += ' ';
    shown += arg;
    at = end + 1;
  }
  if (shown.size() > kMaxShownCommand) {
    // `shown[cut]` is the first byte dropped. If a two-byte letter fills bytes 199 and 200, the
    // cut moves back to 199 and drops it whole.
    std::size_t cut = kMaxShownCommand;
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xc0) == 0x80) --cut;
    shown = shown.substr(0, cut) + "\u2026";
  }
  return vyr_core::escape_terminal_controls(shown);
}

FolderInUseMessage folder_in_use_message(std::string_view refusal,
                                         const std::optional<std::string>& holder) {
  FolderInUseMessage m;
  m.headline = "Another Vyr program is using this data folder";
  m.details = std::string(refusal) + ".";
  if (holder) m.details += fmt::format("\n\nIt is held by: {}", *holder);
  m.details += "\n\nEnd that program, then start Vyr again.";
  return m;
}

}  // namespace vyr_desktop
