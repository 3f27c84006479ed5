// The runtime suite installer against a copy of the stand-in suite that the
// build carries: manifest checks, placement with stage and backup, undo of a
// half-done swap, the cache and the install.
#include "console/runtime_bundle/runtime_bundle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "console/commands/command_driver.h"
#include "console/file_ops.h"
#include "console/runtime_bundle/replace_suite_hooks.h"
#include "testing/scratch/scratch_dir.h"
#include "testing/special_files/special_files.h"

namespace zub::runtime_bundle {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives each test its own copy of the suite and an empty home in scratch folders, so a test may
// damage either without affecting the next. manifest_ keeps the manifest as first read, and the
// tests derive their variants from it.
class RuntimeBundle : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the parent is made here; the recursive copy creates the last folder itself.
    fs::create_directories(Carried().parent_path());
    fs::copy(fs::path(ZUB_BUNDLE_DIR) / "resources" / "runtime" / "darwin-amd64", Carried(),
             fs::copy_options::recursive);
    app_.set_resource_dir(resources_.path());
    manifest_ = json::parse(*console::read_file_bytes(Carried() / "runtime-manifest.json"));
  }

  fs::path Carried() const {
    return fs::path(resources_.path()) / "resources" / "runtime" / "darwin-amd64";
  }
  fs::path Home() const { return fs::path(home_.path()); }
  void WriteManifest(const std::string& text) {
    std::ofstream(Carried() / "runtime-manifest.json", std::ios::trunc) << text;
  }
  // Programs may be larger than the console reads whole.
  static std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static mode_t Mode(const fs::path& p) {
    struct stat info {};
    ::stat(p.c_str(), &info);
    // The mask drops the file type but keeps the set-id and sticky bits, so a comparison with 0755
    // also shows that those are unset.
    return info.st_mode & 07777;
  }
  // Files whose names start with "." beside `dir` (stage and backup).
  static int Leftovers(const fs::path& dir) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir.parent_path())) {
      // The comparison adds 1 for a match and 0 otherwise.
      n += e.path().filename().string().starts_with(".runtime-");
    }
    return n;
  }

  zub::scratch::ScratchDir resources_;
  zub::scratch::ScratchDir home_;
  commands::RecordingApp app_;
  json manifest_;
};

// Writes one manifest after another and calls bundle(). It stops at the first failed check, so the
// start of the error shows which step refused the text.
TEST_F(RuntimeBundle, ManifestRules) {
  // sha256_file gives lower-case digits and the comparison is exact, so upper-case digests fail at
  // the first program in suite order, zub-server.
  auto upper = manifest_;
  for (auto& [name, digest] : upper["files"].items()) {
    std::string d = digest;
    // toupper is undefined for negative values, which a plain char can hold, hence the cast.
    for (auto& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    digest = d;
  }
  auto no_v = manifest_;
  no_v["version"] = "1.13.99";
  // An unknown member and a file entry that names no program must both be accepted. No README
  // exists, which shows that the entry is not hashed.
  auto extra = manifest_;
  extra["notes"] = {1, 2};
  extra["files"]["README"] = "00";
  auto no_files = manifest_;
  no_files.erase("files");
  auto no_exec = manifest_;
  no_exec["files"].erase("zub-exec");
  struct Case {
    std::string text;
    std::string error_start;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {manifest_.dump(), ""},
      {extra.dump(), ""},
      {no_v.dump(), "内置运行时身份不匹配：期望 v1.13.99 darwin/amd64，实际 1.13.99 darwin/amd64"},
      {upper.dump(),
       "内置运行时校验失败：" + (Carried() / "zub-server").string() + " sha256 期望 "},
      {no_files.dump(), "解析内置运行时清单 "},
      {no_exec.dump(), "内置运行时清单缺少 zub-exec"},
      {R"({"version":"v1.13.99","version":"v1.13.99"})", "解析内置运行时清单 "},
      {"[]", "解析内置运行时清单 "},
  };
  for (const Case& c : cases) {
    WriteManifest(c.text);
    auto suite = bundle(app_, "1.13.99");
    if (c.error_start.empty()) {
      EXPECT_TRUE(suite.ok()) << suite.error();
    } else {
      EXPECT_THAT(suite.error(), StartsWith(c.error_start)) << c.text;
    }
  }
  // Three of the cases above begin with the same parse error, so the reasons inside it are told
  // apart here.
  WriteManifest(no_files.dump());
  EXPECT_THAT(bundle(app_, "1.13.99").error(), HasSubstr("missing field `files`"));
  WriteManifest(R"({"version":"v1.13.99","version":"v1.13.99"})");
  EXPECT_THAT(bundle(app_, "1.13.99").error(), HasSubstr("duplicate field `version`"));
  WriteManifest("[]");
  EXPECT_THAT(bundle(app_, "1.13.99").error(), HasSubstr("expected struct RuntimeManifest"));
  // Without the file the read fails before any parsing, and that error is the one that names the
  // prepare command.
  fs::remove(Carried() / "runtime-manifest.json");
  EXPECT_THAT(bundle(app_, "1.13.99").error(),
              HasSubstr("失败: No such file or directory (os error 2)。源码开发请先在仓库根运行 "
                        "`scripts/build runtime`；release 安装包可能已损坏"));
}

// One added byte changes the digest. The expected value in the message comes from the manifest,
// the actual one from the file.
TEST_F(RuntimeBundle, AlteredCarriedProgramStopsEveryPlacement) {
  std::ofstream(Carried() / "zub-exec", std::ios::app) << "x";
  EXPECT_THAT(
      prewarm(app_, Home(), "1.13.99").error(),
      StartsWith("内置运行时校验失败：" + (Carried() / "zub-exec").string() + " sha256 期望 " +
                 manifest_["files"]["zub-exec"].get<std::string>() + "，实际 "));
  // bundle() fails before cache() reaches its first placement, so not even the cache's parent
  // folder is made.
  EXPECT_FALSE(fs::exists(Home() / "runtime-cache"));
}

// The manifest and the programs are read through different functions, so one of each is replaced.
// Both must refuse a path that is not a regular file.
TEST_F(RuntimeBundle, ASpecialFileInTheCarriedSuiteFailsAtOnce) {
  const std::pair<std::string, std::string> cases[] = {
      {"runtime-manifest.json", "读取内置运行时清单 "},
      {"zub-exec", "读取 "},
  };
  for (const auto& [name, error_start] : cases) {
    const fs::path file = Carried() / name;
    // The bytes are needed to restore the file. Without the manifest, the second case would stop
    // there and never reach zub-exec.
    const std::string kept = Slurp(file);
    zub::testing::with_each_special_file(file, [&](const std::string& special) {
      EXPECT_THAT(prewarm(app_, Home(), "1.13.99").error(),
                  ::testing::AllOf(StartsWith(error_start), HasSubstr("not a regular file")))
          << special << " as " << name;
    });
    // remove accepts an absent file, so this works whether or not something still stands at the
    // path.
    fs::remove(file);
    std::ofstream(file, std::ios::binary) << kept;
  }
  EXPECT_FALSE(fs::exists(Home() / "runtime-cache"));
}

// Follows one home through a cache, a first install, an install over altered files and the loss of
// a program. Each step relies on what the step before left behind.
TEST_F(RuntimeBundle, CacheAndInstallPlaceTheSuite) {
  // Every leading v is dropped from the cache folder's name.
  ASSERT_TRUE(cache(app_, Home(), "vv1.13.99").ok());
  const fs::path cached = Home() / "runtime-cache" / "1.13.99" / "darwin-amd64";
  for (const char* name : {"zub-server", "zub-exec", "zub-host-setup"}) {
    EXPECT_EQ(Slurp(cached / name), Slurp(Carried() / name)) << name;
    EXPECT_EQ(Mode(cached / name), 0755u) << name;
  }
  EXPECT_EQ(Mode(cached / "runtime-manifest.json"), 0644u);

  // The cache is filled but bin does not exist yet; that is the answer false, not an error.
  EXPECT_FALSE(*installed_matches(app_, Home(), "1.13.99"));
  fs::create_directories(Home() / "bin" / "zub" / "inner");  // a folder named zub stays
  std::ofstream(Home() / "bin" / "unrelated") << "keep";
  // install() fills the cache again, so this call swaps over existing files there and places new
  // ones in bin.
  ASSERT_TRUE(install(app_, Home(), "1.13.99").ok());
  EXPECT_TRUE(*installed_matches(app_, Home(), "1.13.99"));
  EXPECT_TRUE(fs::is_directory(Home() / "bin" / "zub"));
  EXPECT_EQ(Slurp(Home() / "bin" / "unrelated"), "keep");
  // The manifest belongs to the cache alone, as install() lists only the programs for bin.
  EXPECT_FALSE(fs::exists(Home() / "bin" / "runtime-manifest.json"));
  EXPECT_EQ(Leftovers(Home() / "bin"), 0);

  fs::remove_all(Home() / "bin" / "zub");
  // Now zub is a regular file in both places, and the next install has to delete both.
  std::ofstream(Home() / "bin" / "zub") << "old cli";
  std::ofstream(cached / "zub") << "old cli";
  // The names in bin stay complete, so only the digest can reveal this change.
  std::ofstream(Home() / "bin" / "zub-host-setup", std::ios::app) << "altered";
  EXPECT_FALSE(*installed_matches(app_, Home(), "1.13.99"));
  ASSERT_TRUE(install(app_, Home(), "1.13.99").ok());
  EXPECT_TRUE(*installed_matches(app_, Home(), "1.13.99"));
  EXPECT_FALSE(fs::exists(Home() / "bin" / "zub"));
  EXPECT_FALSE(fs::exists(cached / "zub"));
  fs::remove(Home() / "bin" / "zub-exec");
  EXPECT_FALSE(*installed_matches(app_, Home(), "1.13.99"));
}

// Stops the swap at the second of three files. By then "one" is new with its old version in the
// backup, "two" exists only in the backup, and "three" is untouched; the undo has to bring all
// three back to the old content.
TEST_F(RuntimeBundle, FailedActivationUndoesTheSwap) {
  const fs::path target = Home() / "bin";
  fs::create_directories(target);
  std::vector<SuiteFile> files;
  for (const char* name : {"one", "two", "three"}) {
    std::ofstream(target / name) << "old " << name;
    const fs::path source = Home() / (std::string("new-") + name);
    std::ofstream(source) << "new " << name;
    files.push_back({name, source, *sha256_file(source)});
  }
  std::ofstream(target / "other") << "other";
  // The hook sees the backup moves and the undo moves as well as the activations, so it must pick
  // out the one to fail.
  const RenameStep fail_second = [&](const fs::path& from, const fs::path& to) {
    const bool activation = from.parent_path().filename().string().starts_with(".runtime-stage-");
    // The undo also moves a file to target/two, but from the backup folder. Testing the source's
    // parent lets that move through, or the old file could not return.
    if (activation && to == target / "two") return EIO;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  };
  const auto status = replace_suite_with(files, target, fail_second);
  EXPECT_EQ(status.error(),
            "激活运行时 " + (target / "two").string() + " 失败: Input/output error (os error 5)");
  for (const char* name : {"one", "two", "three"}) {
    EXPECT_EQ(Slurp(target / name), std::string("old ") + name) << name;
  }
  // A file that the list does not name has to survive the undo too.
  EXPECT_EQ(Slurp(target / "other"), "other");
  EXPECT_EQ(Leftovers(target), 0);
}

// Covers three refusals, each earlier than the last: a copy with the wrong digest, a source that
// cannot be opened, and a target without a parent, which fails before any folder is made.
TEST_F(RuntimeBundle, StagingRefusesACopyThatDoesNotMatch) {
  const fs::path target = Home() / "bin";
  const fs::path source = Home() / "src";
  std::ofstream(source) << "content";
  const auto status = replace_suite({{"prog", source, std::string(64, '0')}}, target);
  EXPECT_THAT(status.error(), StartsWith("内置运行时校验失败："));
  EXPECT_FALSE(fs::exists(target / "prog"));
  EXPECT_EQ(Leftovers(target), 0);
  EXPECT_EQ(replace_suite({{"prog", Home() / "missing", ""}}, target).error(),
            "读取 \"" + (Home() / "missing").string() +
                "\" 失败: No such file or directory (os error 2)");
  EXPECT_EQ(replace_suite({}, "bin").error(), "目标路径缺少父目录: bin");
}

}  // namespace
}  // namespace zub::runtime_bundle
