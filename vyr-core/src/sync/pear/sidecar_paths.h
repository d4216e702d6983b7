#pragma once
// The file names of the worker's runtime and bundle (its addons beside it), which lie in
// one sidecar folder.

namespace vyr_core::sync::pear {

inline constexpr const char* kPearRuntimeName = "bare";
inline constexpr const char* kPearBundleName = "vyr-pear-sidecar.bundle";

}  // namespace vyr_core::sync::pear
