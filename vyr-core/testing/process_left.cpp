#include "process_left.h"

#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <fmt/format.h>

namespace vyr_core::testing {

namespace {

// Empty when the process is gone: one that exits while its entry is read makes the read
// fail (ESRCH), which the stream buffer reports by throwing.
std::string read_proc_file(const std::filesystem::path& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

// The state letter of /proc/<pid>/stat, after the parenthesised name (which may itself
// hold spaces and parentheses); 0 when the entry is gone.
char process_state(const std::filesystem::path& proc) {
  const std::string stat = read_proc_file(proc / "stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

}  // namespace

bool no_children_left() { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

std::string process_left(pid_t pid, std::string_view needle) {
  std::string left;
  const std::filesystem::path own = "/proc/" + std::to_string(pid);
  // A zombie keeps its entry but has an empty command line, so the scan below misses it.
  if (process_state(own) == 'Z') left += fmt::format("pid {} is a zombie; ", pid);
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = read_proc_file(it->path() / "cmdline");
    if (cmdline.find(needle) != std::string::npos) {
      left += fmt::format("pid {} still runs ({}); ", name, process_state(it->path()));
    }
  }
  return left;
}

std::string process_left_within(pid_t pid, std::string_view needle,
                                std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    std::string left = process_left(pid, needle);
    if (left.empty() || std::chrono::steady_clock::now() >= deadline) return left;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace vyr_core::testing
