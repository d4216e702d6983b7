#include "context/embedded_assets.h"

#include <dlfcn.h>
#include <gio/gio.h>

#include <string>

#include "log.h"

// The resource bundle that glib-compile-resources made of the compressed files, placed in
// read-only data as it is. Aligned, so the bundle reader uses it in place without a copy.
asm(".pushsection .rodata\n"
    ".balign 16\n"
    ".globl vyr_web_bundle_begin\n"
    ".type vyr_web_bundle_begin, @object\n"
    "vyr_web_bundle_begin:\n"
    ".incbin \"" VYR_WEB_BUNDLE_PATH
    "\"\n"
    ".globl vyr_web_bundle_end\n"
    "vyr_web_bundle_end:\n"
    ".popsection\n");

extern "C" const std::uint8_t vyr_web_bundle_begin[];
extern "C" const std::uint8_t vyr_web_bundle_end[];

namespace vyr_desktop::context {
namespace {

// The executable links no GLib (its headless modes load nothing of the toolkit), so the
// bundle reader is loaded when the first asset is asked for: in desktop mode the window
// module has loaded it already.
struct BundleReader {
  decltype(&g_bytes_get_data) bytes_get_data = nullptr;
  decltype(&g_bytes_unref) bytes_unref = nullptr;
  decltype(&g_resource_lookup_data) lookup_data = nullptr;
  GResource* resource = nullptr;
};

template <class F>
bool bind(void* lib, const char* name, F& into) {
  into = reinterpret_cast<F>(dlsym(lib, name));
  return into != nullptr;
}

const BundleReader* bundle_reader() {
  static const BundleReader reader = [] {
    BundleReader r;
    void* lib = dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    decltype(&g_bytes_new_static) bytes_new_static = nullptr;
    decltype(&g_resource_new_from_data) resource_new = nullptr;
    if (lib == nullptr || !bind(lib, "g_bytes_new_static", bytes_new_static) ||
        !bind(lib, "g_resource_new_from_data", resource_new) ||
        !bind(lib, "g_bytes_get_data", r.bytes_get_data) ||
        !bind(lib, "g_bytes_unref", r.bytes_unref) ||
        !bind(lib, "g_resource_lookup_data", r.lookup_data)) {
      vyr_core::log::logger("vyr_desktop")
          .error("cannot load the resource reader: {}",
                 lib == nullptr ? dlerror() : "missing symbols");
      return BundleReader{};
    }
    GBytes* data = bytes_new_static(vyr_web_bundle_begin,
                                    std::size_t(vyr_web_bundle_end - vyr_web_bundle_begin));
    r.resource = resource_new(data, nullptr);
    r.bytes_unref(data);
    if (r.resource == nullptr)
      vyr_core::log::logger("vyr_desktop").error("the embedded resource bundle is unreadable");
    return r;
  }();
  return reader.resource != nullptr ? &reader : nullptr;
}

}  // namespace

AssetTable embedded_asset_table() {
  return AssetTable(
      embedded_asset_index(), [](std::string_view key) -> std::optional<vyr_core::ByteView> {
        const BundleReader* r = bundle_reader();
        if (r == nullptr) return std::nullopt;
        std::string path = "/vyr/web" + std::string(key);
        GBytes* bytes =
            r->lookup_data(r->resource, path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
        if (!bytes) return std::nullopt;
        gsize size = 0;
        auto* data = static_cast<const std::uint8_t*>(r->bytes_get_data(bytes, &size));
        // The data points into the bundle in read-only data, which outlives
        // the wrapper.
        r->bytes_unref(bytes);
        return vyr_core::ByteView(data, size);
      });
}

}  // namespace vyr_desktop::context
