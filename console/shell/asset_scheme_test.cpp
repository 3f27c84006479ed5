/*
 * Checks the round trip from asset path to URL and back to content, the other spellings of the
 * page's address, and the near misses that must give 404.
 */
#include "console/shell/asset_scheme.h"

#include <gtest/gtest.h>

#include "console/webui/context/embedded_assets.h"

namespace zub::shell {
namespace {

TEST(AssetScheme, ServesEmbeddedAssetsDecompressed) {
  for (const webui::EmbeddedAsset& asset : webui::embedded_assets()) {
    SchemeResponse r = resolve_scheme_request(app_url(asset.path));
    EXPECT_EQ(r.status, 200) << asset.path;
    EXPECT_EQ(r.content_type, asset.content_type);
    EXPECT_EQ(r.body, *webui::decompress_asset(asset));
  }
}

TEST(AssetScheme, RootQueryAndFragment) {
  const std::string page = resolve_scheme_request("zub://app/index.html").body;
  EXPECT_EQ(resolve_scheme_request("zub://app/").body, page);
  EXPECT_EQ(resolve_scheme_request("zub://app/index.html?x=1#top").body, page);
}

TEST(AssetScheme, AnythingElseIs404) {
  for (const char* uri : {"zub://app/missing.js", "zub://app/assets/", "zub://other/index.html",
                          "zub://app/../index.html", "zub://app//index.html", "zub://app",
                          "https://app/index.html", "zub://app/INDEX.HTML"}) {
    SchemeResponse r = resolve_scheme_request(uri);
    EXPECT_EQ(r.status, 404) << uri;
    EXPECT_EQ(r.reason, "Not Found");
  }
}

}  // namespace
}  // namespace zub::shell
