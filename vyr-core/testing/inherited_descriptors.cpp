#include "inherited_descriptors.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace vyr_core::testing {
namespace {

Descriptors descriptors_in(const std::filesystem::path& folder) {
  Descriptors out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    int number = -1;
    try {
      number = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    std::error_code link_ec;
    auto target = std::filesystem::read_symlink(entry.path(), link_ec);
    // Gone meanwhile (the listing's own descriptor is one such).
    if (!link_ec) out.emplace(number, target.string());
  }
  if (ec) throw std::runtime_error("list " + folder.string() + ": " + ec.message());
  return out;
}

}  // namespace

Descriptors descriptors_of_this_process() { return descriptors_in("/proc/self/fd"); }

Descriptors descriptors_a_spawned_child_inherits(const Descriptors& baseline) {
  char program[] = "/bin/sleep";
  char seconds[] = "600";
  char* argv[] = {program, seconds, nullptr};
  pid_t pid = -1;
  if (int e = ::posix_spawn(&pid, program, nullptr, nullptr, argv, environ); e != 0)
    throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(e));
  // posix_spawn returns once the program is executing: descriptors marked close-on-exec are
  // gone by now, and every other one is still there.
  const Descriptors child = descriptors_in("/proc/" + std::to_string(pid) + "/fd");
  const Descriptors ours = descriptors_of_this_process();
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  // The sanitizers' memory probe opens and at once closes a pipe on whichever thread it
  // runs; one caught open at the spawn is not a descriptor this process keeps. A kept one is
  // still here, the same pipe or socket, after the child is gone.
  const Descriptors ours_after = descriptors_of_this_process();
  const auto still_ours = [&](int number, const std::string& target) {
    auto mine = ours.find(number);
    auto later = ours_after.find(number);
    return mine != ours.end() && mine->second == target && later != ours_after.end() &&
           later->second == target;
  };
  Descriptors inherited;
  for (const auto& [number, target] : child) {
    if (number <= 2) continue;
    // The loader's own files, opened by the child after the exec, are not ours.
    if (!still_ours(number, target)) continue;
    auto before = baseline.find(number);
    if (before != baseline.end() && before->second == target) continue;
    inherited.emplace(number, target);
  }
  return inherited;
}

std::string describe(const Descriptors& descriptors) {
  std::string out;
  for (const auto& [number, target] : descriptors) {
    if (!out.empty()) out += ", ";
    out += std::to_string(number) + " -> " + target;
  }
  return out.empty() ? "none" : out;
}

}  // namespace vyr_core::testing
