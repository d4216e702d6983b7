#pragma once
// Where the Pear worker's runtime and bundle lie. The packaged location is a "pear-sidecar"
// folder beside the executable; development builds also know the folder the build packs
// the worker into (VYR_DEV_SIDECAR_DIR, set by the build only when VYR_DEV_SIDECAR is on),
// which release builds never look at.
#include <filesystem>
#include <functional>
#include <optional>

#include "errors.h"
#include "sync/pear/start.h"

namespace vyr_desktop {

namespace vc = vyr_core;

using SidecarPaths = vyr_core::sync::pear::SidecarPaths;

// The runtime ("bare") and the bundle under one sidecar folder (joined as written, not
// checked); the seed path is left to the profile that starts the worker.
SidecarPaths sidecar_paths_in(const std::filesystem::path& folder);

// The development folder of the worker, when this build knows one.
std::optional<std::filesystem::path> dev_sidecar_folder();

// The daemon's and the client's rule: the development folder when it exists, else
// "pear-sidecar" beside the running executable, which `locate` is asked for only then. Its
// failure is the context "locate Vyr executable" over its cause; a path without a parent
// folder gives "Vyr executable has no parent directory".
vc::Result<SidecarPaths> default_sidecar_paths(
    const std::optional<std::filesystem::path>& dev,
    const std::function<vc::Result<std::filesystem::path>()>& locate);

// The desktop's rule: "pear-sidecar" in the resource folder when it exists, else the
// development folder unchecked, else the resource folder's path all the same.
SidecarPaths desktop_sidecar_paths(const std::filesystem::path& resource_folder,
                                   const std::optional<std::filesystem::path>& dev);

// The running executable (/proc/self/exe); none when it cannot be read.
std::optional<std::filesystem::path> current_executable();
// The same with the system's reason when it cannot be read.
vc::Result<std::filesystem::path> locate_executable();

}  // namespace vyr_desktop
