/*
 * Checks the configuration reader from three sides: the embedded document's values, the strictness
 * rules on small hand-made documents, and the switch that swaps in a file. The rule cases go
 * straight to parse_quorix_config, while the other two tests go through quorix_config and so
 * depend on the process environment.
 */
#include "console/console_update/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "testing/scratch/scratch_dir.h"

namespace zub::console_update {
namespace {

TEST(UpdateConfig, TheEmbeddedConfigurationReads) {
  auto config = quorix_config();
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(config->product, "zub");
  EXPECT_EQ(config->default_channel, "stable");
  EXPECT_EQ(config->channels, (std::vector<std::string>{"stable", "dev"}));
  ASSERT_EQ(config->public_keys.size(), 1u);
  EXPECT_EQ(config->public_keys[0].key_id, "zub-2026");
  // Base64 turns 32 key bytes into 11 groups of 4 characters, padding included, which makes 44.
  EXPECT_EQ(config->public_keys[0].public_key_base64.size(), 44u);
  ASSERT_EQ(config->entry_urls.size(), 1u);
  EXPECT_TRUE(config->entry_urls[0].starts_with("https://"));
  EXPECT_TRUE(config->entry_urls[0].ends_with("/directory/zub.pb"));
  EXPECT_EQ(config->recovery_message,
            "Automatic updates are unavailable (network or update service failure). Download an "
            "official Zub release and install it manually.");
  EXPECT_EQ(config->recovery_links.size(), 2u);
}

// A minimal document with `patch` spliced in before the closing brace.
std::string Document(const std::string& recovery_links = R"([{"label":"a","url":"b"}])",
                     const std::string& extra = "") {
  // recovery_links replaces the whole list value, and extra lands after the recovery object, so it
  // must bring its own leading comma.
  return R"({"product":"zub","defaultChannel":"stable","channels":["stable","dev"],)"
         R"("signing":{"publicKeys":[{"keyId":"k","publicKeyBase64":"AAAA"}]},)"
         R"("directory":{"entryUrls":["https://x/directory/zub.pb"]},)"
         R"("recovery":{"message":"m","links":)" +
         recovery_links + "}" + extra + "}";
}

TEST(UpdateConfig, ReaderRules) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: reads; else a part of the error text
  };
  // The edits rely on exact lengths: replace(1, 16, "") removes `"product":"zub",`, which is 16
  // characters, and `"dev"` with its quotes is 5. substr(1) drops the opening brace because the
  // prefix supplies one. That prefix repeats "x" at the top level, showing that duplicates are
  // refused only for known keys.
  const Case cases[] = {
      {"minimal", Document(), ""},
      {"unknown keys at any level are skipped",
       R"({"x":[1,{"y":null}],"x":2,)" + Document().substr(1), ""},
      {"trailing white space", Document() + " \n\t", ""},
      {"missing product", Document().replace(1, 16, ""), "missing field `product` at /"},
      {"missing link url", Document(R"([{"label":"a"}])"),
       "missing field `url` at /recovery/links/0"},
      {"known key twice", Document("[]", R"(,"product":"other")"),
       "duplicate field `product` at /product"},
      {"nested known key twice", Document(R"([{"label":"a","url":"b","label":"c"}])"),
       "duplicate field `label` at /recovery/links/0/label"},
      {"wrong type", Document(R"({"label":"a"})"), "expected a list of objects at /recovery/links"},
      {"channel not a string", Document().replace(Document().find("\"dev\""), 5, "7"),
       "expected a string at /channels/1"},
      {"anything after the object", Document() + "x", "parse error"},
      {"not an object", "[]", "expected an object"},
  };
  for (const Case& c : cases) {
    auto config = parse_quorix_config(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(config.ok()) << c.name << ": " << config.error();
      continue;
    }
    ASSERT_FALSE(config.ok()) << c.name;
    EXPECT_TRUE(config.error().starts_with("解析内置更新配置失败: ")) << config.error();
    // Only a part is compared, since the parser's own wording and the prefix surround it.
    EXPECT_NE(config.error().find(c.error), std::string::npos) << c.name << ": " << config.error();
  }
}

TEST(UpdateConfig, TestSwitchNeedsTheTestEnvironment) {
  zub::scratch::ScratchDir dir;
  const std::string file = dir / "update.json";
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // read. Its product "other" tells it apart from the embedded "zub".
  std::ofstream(file) << Document().replace(Document().find("\"zub\""), 5, "\"other\"");
  ::setenv("ZUB_TEST_UPDATE_CONFIG", file.c_str(), 1);
  ::unsetenv("ZUB_TEST_AUTOMATION");
  // The file is named but automation is unset, so the embedded text stays in force.
  EXPECT_EQ(quorix_config()->product, "zub");
  ::setenv("ZUB_TEST_AUTOMATION", "0", 1);
  // A value of "0" does not turn automation on, although the variable exists.
  EXPECT_EQ(quorix_config()->product, "zub");
  ::setenv("ZUB_TEST_AUTOMATION", "1", 1);
  EXPECT_EQ(quorix_config()->product, "other");
  ::unsetenv("ZUB_TEST_AUTOMATION");
  ::unsetenv("ZUB_TEST_UPDATE_CONFIG");
}

}  // namespace
}  // namespace zub::console_update
