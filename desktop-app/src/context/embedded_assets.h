#pragma once
// The interface files compiled into the executable: the generated index and
// the GResource bundle holding their compressed bytes.

#include "context/assets.h"

namespace vyr_desktop::context {

// The build's index of embedded files.
AssetIndex embedded_asset_index();

// The table over the embedded files; the bytes stay in the executable's
// read-only data, so lookups copy only when decompressing.
AssetTable embedded_asset_table();

}  // namespace vyr_desktop::context
