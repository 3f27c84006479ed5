/*
 * Gives access to the generated asset tables: listing and lookup return views of static data, and
 * only decompression allocates.
 */
#include "console/webui/context/embedded_assets.h"

#include <brotli/decode.h>

#include "console/webui/context/embedded_assets_data.h"

namespace zub::webui {

std::span<const EmbeddedAsset> embedded_assets() {
  return {generated::kAssets, generated::kAssetCount};
}

const EmbeddedAsset* find_asset(std::string_view path) {
  for (const EmbeddedAsset& a : embedded_assets()) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

zub::Result<std::string> decompress_asset(const EmbeddedAsset& asset) {
  std::string out(asset.served_size, '\0');
  std::size_t size = out.size();
  // `size` goes in as the buffer's capacity and comes back as the bytes written. A stream longer
  // than served_size fails to decode, but a shorter one succeeds, so the size is compared as well.
  const BrotliDecoderResult r = BrotliDecoderDecompress(asset.size, asset.data, &size,
                                                        reinterpret_cast<uint8_t*>(out.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS || size != asset.served_size) {
    return zub::Err("embedded asset " + std::string(asset.path) + " is damaged");
  }
  return out;
}

std::span<const std::string_view> csp_script_hashes() {
  return {generated::kScriptHashes, generated::kScriptHashCount};
}

}  // namespace zub::webui
