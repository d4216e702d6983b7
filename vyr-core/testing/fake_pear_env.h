#pragma once
// The environment through which a test steers tests/fake_pear_worker.mjs.

#include <cstdlib>
#include <filesystem>

namespace vyr_core::testing {

// The fake worker's mode and pid file for the life of one test: both are unset when it is
// made and again when it goes, so that no test inherits another's.
class FakePearEnv {
 public:
  FakePearEnv() { clear(); }
  ~FakePearEnv() { clear(); }
  FakePearEnv(const FakePearEnv&) = delete;
  FakePearEnv& operator=(const FakePearEnv&) = delete;

  // FAKE_PEAR_MODE: how the workers started from now on behave.
  void mode(const char* m) { ::setenv("FAKE_PEAR_MODE", m, 1); }
  // FAKE_PEAR_PID: where the workers started from now on write their process id.
  void pid_file(const std::filesystem::path& path) { ::setenv("FAKE_PEAR_PID", path.c_str(), 1); }

 private:
  static void clear() {
    ::unsetenv("FAKE_PEAR_MODE");
    ::unsetenv("FAKE_PEAR_PID");
  }
};

}  // namespace vyr_core::testing
