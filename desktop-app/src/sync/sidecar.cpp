/*
 * Builds the paths of the Pear worker's runtime and bundle from one chosen folder. Two rules
 * choose it, one preferring the development folder and one the packaged folder, and both join the
 * names through sidecar_paths_in.
 */
#include "sync/sidecar.h"

#include <system_error>

#include "sync/pear/sidecar_paths.h"

namespace vyr_desktop {

SidecarPaths sidecar_paths_in(const std::filesystem::path& folder) {
  return SidecarPaths{.runtime_path = folder / vyr_core::sync::pear::kPearRuntimeName,
                      .bundle_path = folder / vyr_core::sync::pear::kPearBundleName,
                      .seed_path = {}};
}

vc::Result<SidecarPaths> default_sidecar_paths(
    const std::optional<std::filesystem::path>& dev,
    const std::function<vc::Result<std::filesystem::path>()>& locate) {
  std::error_code ec;
  // With the error_code overload a folder that cannot be examined counts as missing instead of
  // throwing, and the search goes on to the executable.
  if (dev && std::filesystem::exists(*dev, ec)) return sidecar_paths_in(*dev);
  auto exe = locate();
  if (!exe) return std::unexpected(std::move(exe.error()).context("locate Vyr executable"));
  // A bare name such as "vyr" has no parent.
  if (!exe->has_parent_path()) return vc::fail("Vyr executable has no parent directory");
  return sidecar_paths_in(exe->parent_path() / "pear-sidecar");
}

SidecarPaths desktop_sidecar_paths(const std::filesystem::path& resource_folder,
                                   const std::optional<std::filesystem::path>& dev) {
  std::error_code ec;
  auto packaged = resource_folder / "pear-sidecar";
  // Without a development folder the packaged path is returned even if absent, so a missing worker
  // shows up only later.
  if (std::filesystem::exists(packaged, ec) || !dev) return sidecar_paths_in(packaged);
  return sidecar_paths_in(*dev);
}

std::optional<std::filesystem::path> current_executable() {
  auto exe = locate_executable();
  if (!exe) return std::nullopt;
  return *exe;
}

vc::Result<std::filesystem::path> locate_executable() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return vc::fail(ec.message());
  return exe;
}

}  // namespace vyr_desktop
