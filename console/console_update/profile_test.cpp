/*
 * Tests the converters with tables of good and bad input, and the assembled description against a
 * real resource bundle. The fixture places the config and data directories in a scratch directory
 * and gives the app ZUB_BUNDLE_DIR for its resources. Tests run with the default configuration
 * unless use_key() substitutes one through environment variables, which TearDown() clears again.
 * The last test opens the bundled sidecar and so needs one that works on the machine running it.
 */
#include "console/console_update/profile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "console/app_dirs.h"
#include "console/commands/command_driver.h"
#include "testing/scratch/scratch_dir.h"

namespace zub::console_update {
namespace {

namespace fs = std::filesystem;

TEST(VersionCode, Table) {
  // Leading zeros carry no weight: 001.002.003 is 1 * 1000000 + 2 * 1000 + 3. The last text begins
  // with an ideographic space, which the Unicode trim removes along with the newline.
  const std::pair<std::string, int64_t> good[] = {
      {"1.13.99", 1013099},        {" 1.13.99 ", 1013099},     {"v1.13.99", 1013099},
      {"1.13.99-beta.1", 1013099}, {"1.13.99+build", 1013099}, {"vv0.0.1", 1},
      {"1.2.999", 1002999},        {"001.002.003", 1002003},   {"\u30001.0.0\n", 1000000},
  };
  for (const auto& [text, code] : good) {
    auto got = version_code(text);
    ASSERT_TRUE(got.ok()) << text << ": " << got.error();
    EXPECT_EQ(*got, code) << text;
  }
  // The errors quote the text as received, so " 1.2 " keeps its spaces although parsing trims
  // them. Only a small "v" is dropped, hence the failure of "V1.2.3". The twenty nines overflow
  // int64_t and fail in from_chars(), ahead of the 999 limit.
  const std::pair<std::string, std::string> bad[] = {
      {"1.13", R"(无效 Console 版本 "1.13")"},
      {"1.13.99.1", R"(无效 Console 版本 "1.13.99.1")"},
      {"1..3", R"(无效 Console 版本 "1..3")"},
      {"1.1000.0", R"(无效 Console 版本 "1.1000.0")"},
      {"V1.2.3", R"(无效 Console 版本 "V1.2.3")"},
      {"1.2.x", R"(无效 Console 版本 "1.2.x")"},
      {" 1.2 ", R"(无效 Console 版本 " 1.2 ")"},
      {"99999999999999999999.0.0", R"(无效 Console 版本 "99999999999999999999.0.0")"},
      {"", R"(无效 Console 版本 "")"},
      {"\"1\".2\t", "无效 Console 版本 \"\\\"1\\\".2\\t\""},
  };
  for (const auto& [text, error] : bad) {
    auto got = version_code(text);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error(), error);
  }
}

TEST(DecodeBase64, StrictStandardAlphabet) {
  // "+/8=" covers the two symbols that are neither letters nor digits: 62, 63 and 60 make the bits
  // of fb and ff with two zero bits left over.
  const std::pair<std::string, std::string> good[] = {
      {"", ""}, {"QQ==", "A"}, {"QUI=", "AB"}, {"QUJD", "ABC"}, {"+/8=", "\xfb\xff"}};
  for (const auto& [text, bytes] : good) {
    auto got = decode_base64(text);
    ASSERT_TRUE(got.ok()) << text << ": " << got.error();
    EXPECT_EQ(*got, bytes);
  }
  // Lengths that are no multiple of four are refused before a symbol is looked at. '-' (45)
  // belongs to the URL variant of the alphabet and is not accepted. "Q=QQ" does not end in '=', so
  // it counts no padding and its '=' is met as a symbol.
  const std::pair<std::string, std::string> bad[] = {
      {"QUI", "Invalid input length."},
      {"L8/IFljbqdDz8Et7t6j0QsytUnWTAVo3yY7hp4DWmlg", "Invalid input length."},
      {"QR==", "Invalid last symbol 82, offset 1."},
      {"Q-I=", "Invalid symbol 45, offset 1."},
      {"Q===", "Invalid padding"},
      {"Q=QQ", "Invalid padding"},
  };
  for (const auto& [text, error] : bad) {
    auto got = decode_base64(text);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error(), error);
  }
}

TEST(ErrorMessage, BlankMessagesAreUnknown) {
  // The second message is blank only under the Unicode trim, as it ends in an ideographic space.
  const std::pair<std::string, std::string> cases[] = {
      {"", "更新引擎返回未知错误"},
      {" \t\u3000", "更新引擎返回未知错误"},
      {" disk full ", " disk full "},
  };
  for (const auto& [message, shown] : cases) {
    pb::Error error;
    error.set_message(message);
    EXPECT_EQ(error_message(error), shown);
  }
}

class ClientDescriptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    // ZUB_BUNDLE_DIR is a macro the build has to define; the sidecar is looked up below it.
    app_.set_resource_dir(ZUB_BUNDLE_DIR);
  }
  void TearDown() override {
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("ZUB_TEST_AUTOMATION");
    ::unsetenv("ZUB_TEST_UPDATE_CONFIG");
  }
  // Runs with a configuration whose signing key text is `key`.
  void use_key(const std::string& key) {
    // An empty key leaves the publicKeys array empty instead of adding an entry with empty text.
    // The key is pasted into the JSON unescaped, so it must hold no quote or backslash. The
    // temporary stream closes with its statement, so the file is complete before the variable
    // names it. Calling this again rewrites the same file, which relies on the configuration being
    // read anew.
    std::ofstream(dir_ / "update.json")
        << R"({"product":"zub","defaultChannel":"stable","channels":["stable","dev"],)"
           R"("signing":{"publicKeys":[)"
        << (key.empty() ? "" : R"({"keyId":"k","publicKeyBase64":")" + key + "\"}")
        << R"(]},"directory":{"entryUrls":["https://x/directory/zub.pb"]},)"
           R"("recovery":{"message":"m","links":[]}})";
    ::setenv("ZUB_TEST_AUTOMATION", "1", 1);
    ::setenv("ZUB_TEST_UPDATE_CONFIG", (dir_ / "update.json").c_str(), 1);
  }

  zub::scratch::ScratchDir dir_;
  commands::RecordingApp app_;
};

// use_key() is not called, so the key id and the counts below are those of the default
// configuration and have to follow it when it changes.
TEST_F(ClientDescriptionTest, ProfileAndRuntimeFields) {
  auto described = describe_client(app_, "1.13.99");
  ASSERT_TRUE(described.ok()) << described.error();
  const pb::ClientProfile& profile = described->profile;
  EXPECT_EQ(profile.product(), "zub");
  EXPECT_EQ(std::vector<std::string>(profile.allowed_channels().begin(),
                                     profile.allowed_channels().end()),
            (std::vector<std::string>{"stable", "dev"}));
  ASSERT_EQ(profile.entry_urls_size(), 1);
  EXPECT_EQ(profile.index_urls_size() + profile.fallback_urls_size(), 0);
  ASSERT_EQ(profile.trusted_keys_size(), 1);
  EXPECT_EQ(profile.trusted_keys(0).key_id(), "zub-2026");
  // The profile carries the decoded bytes; the base64 text of 32 bytes would be 44 characters
  // long.
  EXPECT_EQ(profile.trusted_keys(0).public_key().size(), 32u);
  EXPECT_TRUE(profile.has_recovery());
  EXPECT_EQ(profile.recovery().links_size(), 2);

  const pb::Runtime& runtime = described->runtime;
  EXPECT_EQ(runtime.channel(), "stable");
  EXPECT_EQ(runtime.current_code(), 1013099);
  // The size is checked as well as the four entries, so an added selector fails the test too.
  EXPECT_EQ(runtime.client_selectors().size(), 4u);
  EXPECT_EQ(runtime.client_selectors().at("os"), "macos");
  EXPECT_EQ(runtime.client_selectors().at("arch"), "amd64");
  EXPECT_EQ(runtime.client_selectors().at("component"), "console");
  EXPECT_EQ(runtime.client_selectors().at("audience"), "user");
  EXPECT_EQ(runtime.data_dir(), dir_ / "data/com.vennor.zub.console/updater");
  const fs::path sidecar =
      fs::path(ZUB_BUNDLE_DIR) / "resources/updater/darwin-amd64/quorix-updater";
  EXPECT_EQ(runtime.sidecar_path(), sidecar.string());
  const pb::InstallSpec& install = runtime.install();
  EXPECT_EQ(install.placement(), pb::PLACEMENT_IN_PLACE);
  const fs::path self = *console::executable_path();
  EXPECT_EQ(install.install_root(), self.parent_path().string());
  EXPECT_EQ(install.executable_relpath(), self.filename().string());
  // This test program does not lie in the bundle: the sidecar's file name.
  EXPECT_EQ(install.sidecar_relpath(), "quorix-updater");
  EXPECT_TRUE(install.relaunch());
  // describe_client() sets neither this field nor the library, so both must read as unset.
  EXPECT_EQ(install.preserve_size(), 0);
  EXPECT_FALSE(install.has_library());
}

// Each stage repairs the previous obstacle and sets up one that is met further along in
// describe_client(): the key, then the sidecar, then the data directory.
TEST_F(ClientDescriptionTest, FailuresInOrder) {
  use_key("");
  auto described = describe_client(app_, "1.13.99");
  ASSERT_TRUE(described.ok()) << "no keys is no objection: " << described.error();
  EXPECT_EQ(described->profile.trusted_keys_size(), 0);
  // The same configuration was just accepted, so the two-part version is what fails here.
  EXPECT_FALSE(describe_client(app_, "1.13").ok());

  use_key("AAAA=");
  described = describe_client(app_, "1.13.99");
  ASSERT_FALSE(described.ok());
  EXPECT_EQ(described.error(), "解析更新公钥失败: Invalid input length.");

  // Valid base64 that decodes to three bytes, so the work gets past the keys and reaches the
  // sidecar check in a directory without one.
  use_key("AAAA");
  app_.set_resource_dir(dir_.path());
  described = describe_client(app_, "1.13.99");
  ASSERT_FALSE(described.ok());
  EXPECT_EQ(described.error(),
            "Console 更新组件不存在：" + dir_ / "resources/updater/darwin-amd64/quorix-updater");

  // With the sidecar found again, removing both XDG_DATA_HOME and HOME leaves nothing to derive
  // the data directory from. XDG_CONFIG_HOME stays set, so the channel preference, which is read
  // earlier, still succeeds.
  app_.set_resource_dir(ZUB_BUNDLE_DIR);
  ::unsetenv("XDG_DATA_HOME");
  const std::string home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  ::unsetenv("HOME");
  described = describe_client(app_, "1.13.99");
  // Restored before the assertions, which may leave the test early.
  if (!home.empty()) ::setenv("HOME", home.c_str(), 1);
  ASSERT_FALSE(described.ok());
  EXPECT_TRUE(described.error().starts_with("定位 Console 数据目录失败: ")) << described.error();
}

TEST_F(ClientDescriptionTest, OpensTheBundledSidecar) {
  // Unlike describe_client(), this goes on to open the client, so it also shows that the sidecar
  // answers its capabilities probe.
  auto opened = updater(app_, "1.13.99");
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(opened->updater.capabilities().ipc(), 3u);
  EXPECT_EQ(opened->channel, "stable");
}

}  // namespace
}  // namespace zub::console_update
