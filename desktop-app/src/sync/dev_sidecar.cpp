// The development folder on its own, so that an executable can link a copy compiled without
// it and look up its worker as an installed one does.
#include "sync/sidecar.h"

namespace vyr_desktop {

std::optional<std::filesystem::path> dev_sidecar_folder() {
#ifdef VYR_DEV_SIDECAR_DIR
  return std::filesystem::path(VYR_DEV_SIDECAR_DIR);
#else
  return std::nullopt;
#endif
}

}  // namespace vyr_desktop
