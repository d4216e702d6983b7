#include "profile/identity.h"

#include <fmt/format.h>

#include "os/platform.h"
#include "profile/data_dir.h"

namespace vyr_core {
namespace {

constexpr std::string_view kIdentityLogTarget = "vyr_core::identity";
constexpr std::string_view kConsequence = "making a new device identity";

Result<DesktopIdentity> create_identity(const std::filesystem::path& path, std::string_view name) {
  DesktopIdentity identity{new_uuid_v4(), std::string(name)};
  if (path.has_parent_path()) {
    if (auto r = files::create_dirs(path.parent_path(), files::kOwnerOnlyDir); !r)
      return std::unexpected(std::move(r.error()));
  }
  if (auto r = write_json_data_file(path, identity); !r)
    return std::unexpected(
        std::move(r.error()).context(fmt::format("write identity to {}", path.string())));
  return identity;
}

}  // namespace

Result<DesktopIdentity> load_or_create_identity(const std::filesystem::path& path,
                                                std::string_view name) {
  auto bytes = read_data_file(path);
  // A file that exists but cannot be read (no access, a disk error) most likely still
  // holds the identifier the peers know: a new identity would cut this device off from
  // them, so the load fails and the operator can mend it.
  if (!bytes)
    return std::unexpected(
        std::move(bytes.error()).context(fmt::format("read identity from {}", path.string())));
  if (bytes && *bytes && !(*bytes)->empty()) {
    auto identity = json::from_text<DesktopIdentity>(**bytes);
    if (identity) return identity;
    if (auto kept =
            keep_unreadable_copy(path, **bytes, identity.error(), kIdentityLogTarget, kConsequence);
        !kept)
      return std::unexpected(
          std::move(kept.error())
              .context(fmt::format("keep unreadable identity {}", path.string())));
  }
  return create_identity(path, name);
}

std::string default_device_name() { return platform::host_name().value_or("Vyr Desktop"); }

}  // namespace vyr_core
