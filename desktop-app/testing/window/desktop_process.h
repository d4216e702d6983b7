#pragma once
// The real desktop binary as a child of a window test: a home folder of the test's own
// (never the real sync port), waits that run the test's main loop, and an end by pid.
#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace vyr_desktop::testing {

// Runs the loop until `done` or `limit`.
template <class F>
bool spin_until(F done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The data folder the desktop uses under `home`.
inline std::filesystem::path desktop_data(const std::filesystem::path& home) {
  return home / "share" / "com.vyr.desktop" / "vyr";
}

// Starts the desktop with `home` as its home and data folders and the extra "NAME=value"
// entries; its standard output and error go to `log` when one is named.
inline pid_t start_desktop(const std::filesystem::path& home,
                           const std::vector<std::string>& extra_env,
                           const std::optional<std::filesystem::path>& log = std::nullopt) {
  // Never the real sync port: tests run beside each other and beside a real desktop.
  auto data = desktop_data(home);
  std::filesystem::create_directories(data);
  vyr_core::testing::write_text(data / "settings.json", R"({"port":0,"deviceName":"Test"})");
  pid_t pid = fork();
  if (pid == 0) {
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "share").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    for (const auto& e : extra_env) putenv(const_cast<char*>(e.c_str()));
    if (log) {
      int fd = ::open(log->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) _exit(127);
    }
    execl(VYR_DESKTOP_EXE, VYR_DESKTOP_EXE, static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// The exit status, or none while it still runs after `limit`; -1 when a signal ended it.
inline std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

inline void end_by_pid(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace vyr_desktop::testing
