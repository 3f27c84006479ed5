/*
 * Checks the embedded front end and the fixed context built around it. The asset tests go from the
 * table's paths and types, through decompression, to the page text and the script hash, each
 * relying on the lookups of the one before. The last test compares the built context with literal
 * values, so a change of version, size or asset count has to be made here too.
 */
#include "console/webui/context/application_context.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <regex>
#include <set>

namespace zub::webui {
namespace {

// A 32-byte digest becomes 44 base64 characters plus the terminating NUL that EVP_EncodeBlock
// writes, which fits in 64 bytes. The returned n leaves out the NUL.
std::string sha256_base64(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  unsigned char b64[64] = {};
  const int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  return std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
}

// Finds assets whose names carry a build hash. The pattern must match the whole path, and the
// first match in table order wins.
const EmbeddedAsset* asset_matching(const std::string& pattern) {
  const std::regex re(pattern);
  for (const EmbeddedAsset& a : embedded_assets()) {
    if (std::regex_match(std::string(a.path), re)) return &a;
  }
  return nullptr;
}

TEST(EmbeddedAssets, FiveFilesWithContentTypes) {
  std::set<std::string> types;
  ASSERT_EQ(embedded_assets().size(), 5u);
  EXPECT_EQ(embedded_assets()[0].path, "/index.html");
  ASSERT_NE(find_asset("/favicon.svg"), nullptr);
  ASSERT_NE(find_asset("/icons.svg"), nullptr);
  ASSERT_NE(asset_matching("/assets/index-[A-Za-z0-9_-]+\\.js"), nullptr);
  ASSERT_NE(asset_matching("/assets/index-[A-Za-z0-9_-]+\\.css"), nullptr);
  EXPECT_EQ(find_asset("/index.html")->content_type, "text/html; charset=utf-8");
  EXPECT_EQ(find_asset("/favicon.svg")->content_type, "image/svg+xml");
  EXPECT_EQ(asset_matching(".*\\.js")->content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(asset_matching(".*\\.css")->content_type, "text/css; charset=utf-8");
  EXPECT_EQ(find_asset("/nope.html"), nullptr);
  // Lookup is exact, so the leading slash is required, although the window's url is written
  // without one.
  EXPECT_EQ(find_asset("index.html"), nullptr);
}

TEST(EmbeddedAssets, DecompressToTheirServedSize) {
  for (const EmbeddedAsset& a : embedded_assets()) {
    auto bytes = decompress_asset(a);
    ASSERT_TRUE(bytes.ok()) << a.path;
    EXPECT_EQ(bytes->size(), a.served_size);
    // Each file must be smaller stored than served, so an asset that does not shrink under Brotli
    // fails here.
    EXPECT_LT(a.size, a.served_size) << a.path;
  }
}

// Guards against a page built with other hashed file names than the ones embedded, which would ask
// for assets that do not exist.
TEST(EmbeddedAssets, PageNamesTheEmbeddedScriptAndStylesheet) {
  const std::string page = *decompress_asset(*find_asset("/index.html"));
  EXPECT_NE(page.find(std::string(asset_matching(".*\\.js")->path)), std::string::npos);
  EXPECT_NE(page.find(std::string(asset_matching(".*\\.css")->path)), std::string::npos);
  EXPECT_NE(page.find("content=\"com.vennor.zub.console\""), std::string::npos);
  EXPECT_NE(page.find("<title>Zub Console</title>"), std::string::npos);
  EXPECT_NE(page.find("id=\"root\""), std::string::npos);
}

TEST(EmbeddedAssets, ScriptHashIsTheDigestOfTheServedScript) {
  ASSERT_EQ(csp_script_hashes().size(), 1u);
  const std::string_view hash = csp_script_hashes()[0];
  const std::string script = *decompress_asset(*asset_matching(".*\\.js"));
  // 8 characters of 'sha256- with its opening quote, 44 of base64 and the closing quote make 53.
  EXPECT_EQ(hash.size(), 53u);
  EXPECT_EQ(hash, "'sha256-" + sha256_base64(script) + "'");
}

TEST(ApplicationContext, IdentityAndTheHiddenMainWindow) {
  const ApplicationContext ctx = build_application_context();
  EXPECT_EQ(ctx.identity.bundle_identifier, "com.vennor.zub.console");
  EXPECT_EQ(ctx.identity.product_name, "zub-console");
  EXPECT_EQ(ctx.identity.version, "1.13.99");
  EXPECT_EQ(ctx.package.description, "Zub 管理客户端");
  EXPECT_EQ(ctx.package.authors, "Zub");
  ASSERT_EQ(ctx.windows.size(), 1u);
  const WindowConfig* main = ctx.window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->title, "Zub Console");
  EXPECT_EQ(main->url, "index.html");
  EXPECT_EQ(std::make_pair(main->width, main->height), std::make_pair(1280, 840));
  EXPECT_EQ(std::make_pair(main->min_width, main->min_height), std::make_pair(960, 600));
  EXPECT_FALSE(main->visible);
  // 32 x 32 pixels of 4 bytes each.
  EXPECT_EQ(ctx.default_window_icon.rgba.size(), 4096u);
  EXPECT_EQ(ctx.content_security_policy, std::nullopt);
  EXPECT_EQ(ctx.assets.size(), 5u);
  EXPECT_EQ(ctx.script_hashes.size(), 1u);
}

}  // namespace
}  // namespace zub::webui
