// The front end's five built files, stored Brotli-compressed in the program
// and served decompressed by the window's own scheme.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "console/result.h"

namespace zub::webui {

struct EmbeddedAsset {
  std::string_view path;          // "/index.html", "/assets/index-<hash>.js", ...
  std::string_view content_type;  // what the scheme answers with
  const unsigned char* data;      // one Brotli stream
  std::size_t size;               // stored bytes
  std::size_t served_size;        // bytes after decompression
};

// All embedded assets, in a fixed order.
std::span<const EmbeddedAsset> embedded_assets();

// The asset served under `path`, or nullptr.
const EmbeddedAsset* find_asset(std::string_view path);

// The served bytes of an asset.
zub::Result<std::string> decompress_asset(const EmbeddedAsset& asset);

// Content-security hashes of the page: one "'sha256-<base64>'" entry for the
// module script.
std::span<const std::string_view> csp_script_hashes();

}  // namespace zub::webui
