/*
 * Picks the executable's own folder, or else the nearest "vyr-core/pear-sidecar" at or above it
 * that holds the bundle, and joins the file names to it.
 */
#include "sync/pear/sidecar_paths.h"

namespace vyr_core::sync::pear {

namespace stdfs = std::filesystem;

SidecarPaths sidecar_paths_for(const stdfs::path& executable, const stdfs::path& data_dir) {
  stdfs::path dir = executable.parent_path();
  stdfs::path found = dir;
  std::error_code ec;
  if (!stdfs::exists(dir / kPearBundleName, ec)) {
    for (stdfs::path up = dir; !up.empty(); up = up.parent_path()) {
      stdfs::path candidate = up / "vyr-core" / "pear-sidecar";
      if (stdfs::exists(candidate / kPearBundleName, ec)) {
        found = candidate;
        break;
      }
      // A root is its own parent, so without this check the climb would never end.
      if (up == up.parent_path()) break;
    }
  }
  // The fourth field stays empty, so no key file is written.
  return SidecarPaths{found / kPearRuntimeName, found / kPearBundleName, data_dir / kPearSeedName};
}

SidecarPaths sidecar_paths(const stdfs::path& data_dir) {
  std::error_code ec;
  stdfs::path self = stdfs::read_symlink("/proc/self/exe", ec);
  return sidecar_paths_for(self, data_dir);
}

}  // namespace vyr_core::sync::pear
