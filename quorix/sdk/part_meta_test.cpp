/*
 * Pins the exact text of the side file in both directions: one table encodes each value, compares
 * it with the wanted text and decodes that text back, and a second test feeds the decoder
 * malformed input.
 */
#include "quorix/sdk/part_meta.h"

#include <gtest/gtest.h>

namespace quorix::sdk::internal {
namespace {

// An empty range list leaves the "done" key out altogether, and U+2028, given here as its three
// UTF-8 bytes, comes out as an escape.
TEST(SdkPartMetaTest, CompactFormWithEscapes) {
  struct Case {
    PartMeta meta;
    std::string want;
  } cases[] = {
      {{"https://m/a.zip", 10, "ab", {}}, R"({"url":"https://m/a.zip","size":10,"sha256":"ab"})"},
      {{"https://m/a?x=1&y=<2>", 5, "cd", {{0, 1}, {4, 4}}},
       R"({"url":"https://m/a?x=1\u0026y=\u003c2\u003e","size":5,"sha256":"cd","done":[[0,1],[4,4]]})"},
      {{"q\"\\\n\x01\xe2\x80\xa8", 0, "", {}},
       R"({"url":"q\"\\\n\u0001\u2028","size":0,"sha256":""})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodePartMeta(c.meta), c.want);
    auto back = DecodePartMeta(c.want);
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(back->url, c.meta.url);
    EXPECT_EQ(back->done, c.meta.done);
  }
}

TEST(SdkPartMetaTest, DecodeIgnoresUnknownKeysAndRefusesBadTypes) {
  auto ok = DecodePartMeta(R"({"url":"u","extra":[1],"size":3,"sha256":"s"})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size, 3);
  // "[]" is valid JSON but no object, and a range needs two integers.
  for (const char* bad : {"", "{", "[]", R"({"url":1})", R"({"size":"3"})", R"({"done":[[1]]})",
                          R"({"done":[[1,"2"]]})", R"({"size":1.5})"}) {
    EXPECT_FALSE(DecodePartMeta(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace quorix::sdk::internal
