#pragma once
// Where the worker's runtime and bundle are installed: beside the executable, or, in a
// build tree, in the folder vyr-core/pear-sidecar of the build that made the executable.

#include <filesystem>

#include "sync/pear/start.h"

namespace vyr_core::sync::pear {

inline constexpr const char* kPearRuntimeName = "bare";
inline constexpr const char* kPearBundleName = "vyr-pear-sidecar.bundle";
inline constexpr const char* kPearSeedName = "pear-seed.txt";

// The paths for an executable at `executable` and the data directory `data_dir`. Beside
// the executable when the bundle is there, else the first vyr-core/pear-sidecar folder
// holding the bundle in the executable's folder or one of its parents, else beside the
// executable (the launch then fails with the system's text).
SidecarPaths sidecar_paths_for(const std::filesystem::path& executable,
                               const std::filesystem::path& data_dir);

// The same for this process's own executable.
SidecarPaths sidecar_paths(const std::filesystem::path& data_dir);

}  // namespace vyr_core::sync::pear
