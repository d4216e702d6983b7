#include "embedded_assets.h"

#include <gio/gio.h>

#include <string>

extern "C" GResource* vyr_web_get_resource(void);

namespace vyr_desktop::context {

AssetTable embedded_asset_table() {
  return AssetTable(embedded_asset_index(),
                    [](std::string_view key) -> std::optional<vyr_core::ByteView> {
                      std::string path = "/vyr/web" + std::string(key);
                      GBytes* bytes = g_resource_lookup_data(
                          vyr_web_get_resource(), path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE,
                          nullptr);
                      if (!bytes) return std::nullopt;
                      gsize size = 0;
                      auto* data = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size));
                      // Uncompressed resource data points into the static bundle,
                      // which outlives the GBytes wrapper.
                      g_bytes_unref(bytes);
                      return vyr_core::ByteView(data, size);
                    });
}

}  // namespace vyr_desktop::context
