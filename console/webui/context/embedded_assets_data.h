// The tables that the generated source defines.
#pragma once

#include <cstddef>
#include <string_view>

#include "console/webui/context/embedded_assets.h"

namespace zub::webui::generated {
extern const EmbeddedAsset kAssets[];
extern const std::size_t kAssetCount;
extern const std::string_view kScriptHashes[];
extern const std::size_t kScriptHashCount;
}  // namespace zub::webui::generated
