/*
 * Runs the two channel commands against a real preferences file and checks their answers, error
 * texts and the exact bytes left on disk. The fixture points XDG_CONFIG_HOME at a scratch
 * directory, so the commands and file() arrive at the same path. A test usually plants a file with
 * store(), calls a command, then looks at the result through effective_channel() or ReadFile().
 * The expected default and channel list are literals that mirror the configuration in force, so
 * changing its channels means changing them here too.
 */
#include "console/console_update/preferences.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "testing/scratch/scratch_dir.h"

namespace zub::console_update {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as "", so a comparison with non-empty text also fails when
// the file is missing. Binary mode keeps line ends as written.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class UpdatePreferences : public ::testing::Test {
 protected:
  // The last argument replaces a value already in the environment, which keeps the tests away from
  // the preferences of whoever runs them.
  void SetUp() override { ::setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }
  fs::path file() const { return fs::path(dir_.path()) / "zub-console" / "preferences.json"; }
  // The temporary stream is closed at the end of its statement, so the text is on disk before a
  // command reads it. Opening truncates, which lets a loop store one case after another.
  void store(const std::string& text) {
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << text;
  }

  zub::scratch::ScratchDir dir_;
};

// Asking for the preference creates the folder, because preferences_path() does so even for a
// read. The file is not made: read_stored() answers a missing one with defaults.
TEST_F(UpdatePreferences, NoFileGivesTheDefaultAndMakesTheFolder) {
  auto prefs = get_console_update_prefs();
  ASSERT_TRUE(prefs.ok()) << prefs.error();
  EXPECT_EQ(prefs->to_json().dump(),
            R"({"updateChannel":"stable","allowedChannels":["stable","dev"]})");
  EXPECT_TRUE(fs::is_directory(file().parent_path()));
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(UpdatePreferences, ChannelInForce) {
  // The saved value is trimmed, then matched with case. In the third text \n is a JSON escape, so
  // the stored value is " dev" and a newline, which trims to "dev"; "Dev" and "beta" match no
  // configured channel and give the default.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "stable"},
      {R"({"updateChannel":""})", "stable"},
      {R"({"updateChannel":" dev\n"})", "dev"},
      {R"({"updateChannel":"beta"})", "stable"},
      {R"({"updateChannel":"Dev"})", "stable"},
      {R"({"other":1,"updateChannel":"dev"})", "dev"},
  };
  for (const auto& [text, channel] : cases) {
    store(text);
    auto in_force = effective_channel();
    ASSERT_TRUE(in_force.ok()) << text << ": " << in_force.error();
    EXPECT_EQ(*in_force, channel) << text;
    EXPECT_EQ(ReadFile(file()), text) << "reading never rewrites";
  }
}

TEST_F(UpdatePreferences, UnreadableFilesStopBothCommands) {
  // These are all valid UTF-8, so they get past the read step and fail as parse errors: bad
  // syntax, a repeated key, a number, a null (present, but no string) and a root that is not an
  // object.
  const std::string cases[] = {
      "not json",
      R"({"updateChannel":"dev","updateChannel":"stable"})",
      R"({"updateChannel":7})",
      R"({"updateChannel":null})",
      "[]",
  };
  for (const std::string& text : cases) {
    store(text);
    auto got = get_console_update_prefs();
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_TRUE(got.error().starts_with("解析更新偏好失败: ")) << got.error();
    // "dev" is a configured channel, so the call passes the channel check and stops in
    // read_stored(), ahead of any write.
    auto set = set_console_update_channel("dev");
    ASSERT_FALSE(set.ok()) << text;
    EXPECT_EQ(set.error(), got.error());
    EXPECT_EQ(ReadFile(file()), text) << "the file stays as it was";
  }
  // The byte 0xff cannot occur in UTF-8. That check comes before the parser, hence the read error
  // and not the parse error.
  store("{\"updateChannel\":\"\xff\"}");
  auto got = get_console_update_prefs();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().starts_with("读取更新偏好失败: ")) << got.error();
}

TEST_F(UpdatePreferences, SettingWritesTheWholeFile) {
  // With the channel as the sole key, text_with_channel() writes its fixed three lines and does
  // not edit this one-line text in place.
  store(R"({"updateChannel":"stable"})");
  auto set = set_console_update_channel("  dev ");
  ASSERT_TRUE(set.ok()) << set.error();
  EXPECT_EQ(set->to_json().dump(), R"({"updateChannel":"dev","allowedChannels":["stable","dev"]})");
  EXPECT_EQ(ReadFile(file()), "{\n  \"updateChannel\": \"dev\"\n}\n");
  EXPECT_EQ(*effective_channel(), "dev");
  // Nothing but the file is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()),
            1);
}

// What the console does not know (a newer console's keys, the user's own)
// stays where it was with its value as spelled; only the channel changes.
TEST_F(UpdatePreferences, SettingKeepsWhatItDoesNotKnow) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"updateChannel":"stable","note":"mine"})", R"({"updateChannel":"dev","note":"mine"})"},
      {R"({"note":"mine"})", R"({"note":"mine","updateChannel":"dev"})"},
      {"{\n  \"future\": {\"updateChannel\": [1, 2.50]},\n  \"updateChannel\": \"stable\",\n"
       "  \"big\": 12345678901234567890123\n}\n",
       "{\n  \"future\": {\"updateChannel\": [1, 2.50]},\n  \"updateChannel\": \"dev\",\n"
       "  \"big\": 12345678901234567890123\n}\n"},
      {"{\n  \"note\": null\n}", "{\n  \"note\": null,\n  \"updateChannel\": \"dev\"\n}"},
      {R"({"\u0075pdateChannel":"stable","x":1})", R"({"\u0075pdateChannel":"dev","x":1})"},
      {"{}", "{\n  \"updateChannel\": \"dev\"\n}\n"},
  };
  for (const auto& [before, after] : cases) {
    store(before);
    auto set = set_console_update_channel("dev");
    ASSERT_TRUE(set.ok()) << before << ": " << set.error();
    EXPECT_EQ(ReadFile(file()), after) << before;
    EXPECT_EQ(*effective_channel(), "dev") << before;
  }
}

TEST_F(UpdatePreferences, SettingKeepsTheFilesMode) {
  // An existing mode wins over the umask: 0664 survives 077. A new file gets 0666 less the umask,
  // so 022 gives 0644 and 077 gives 0600.
  const struct {
    const char* name;
    mode_t existing;  // 0: no file before
    mode_t umask;
    mode_t after;
  } cases[] = {
      {"a private file", 0600, 022, 0600},
      {"a shared file", 0664, 077, 0664},
      {"a new file", 0, 022, 0644},
      {"a new file under a private umask", 0, 077, 0600},
  };
  for (const auto& c : cases) {
    // Without this a "new file" case would find the file of the case before it and inherit its
    // mode.
    fs::remove(file());
    if (c.existing != 0) {
      store(R"({"updateChannel":"stable","note":"mine"})");
      // Set explicitly, since the mode store() leaves depends on the umask of the test run.
      fs::permissions(file(), fs::perms(c.existing));
    }
    // The umask belongs to the whole process, so it is changed for this one call and put back
    // before an assertion can leave the test.
    const mode_t old_umask = ::umask(c.umask);
    auto set = set_console_update_channel("dev");
    ::umask(old_umask);
    ASSERT_TRUE(set.ok()) << c.name << ": " << set.error();
    EXPECT_EQ(fs::status(file()).permissions(), fs::perms(c.after)) << c.name;
  }
}

TEST_F(UpdatePreferences, InvalidChannelsWriteNothing) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"(无效更新渠道 ""（允许: stable, dev）)"},
      {"   ", R"(无效更新渠道 ""（允许: stable, dev）)"},
      {"beta", R"(无效更新渠道 "beta"（允许: stable, dev）)"},
      {"Dev", R"(无效更新渠道 "Dev"（允许: stable, dev）)"},
      {"a\"b\\c\x01", "无效更新渠道 \"a\\\"b\\\\c\\u{1}\"（允许: stable, dev）"},
  };
  for (const auto& [channel, text] : cases) {
    auto set = set_console_update_channel(channel);
    ASSERT_FALSE(set.ok()) << channel;
    EXPECT_EQ(set.error(), text);
  }
  // The channel is checked before preferences_path() is called, so a refused channel leaves
  // nothing on disk.
  EXPECT_FALSE(fs::exists(file()));
}

// The numbers in the texts are Linux's EISDIR and ELOOP. stat() succeeds on a folder and fails on
// the looping link with something other than ENOENT, so in both cases read_stored() goes on to the
// read, whose error is reported.
TEST_F(UpdatePreferences, APathThatIsNoReadableFileStopsBothCommands) {
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string error;
  } cases[] = {
      {"a folder", [&] { fs::create_directories(file()); },
       "读取更新偏好失败: Is a directory (os error 21)"},
      {"a link to a folder",
       [&] {
         fs::create_directories(fs::path(dir_.path()) / "elsewhere");
         fs::create_directory_symlink(fs::path(dir_.path()) / "elsewhere", file());
       },
       "读取更新偏好失败: Is a directory (os error 21)"},
      {"a link to itself", [&] { fs::create_symlink(file(), file()); },
       "读取更新偏好失败: Too many levels of symbolic links (os error 40)"},
  };
  for (const auto& c : cases) {
    fs::remove_all(file().parent_path());
    fs::create_directories(file().parent_path());
    c.plant();
    EXPECT_EQ(get_console_update_prefs().error(), c.error) << c.name;
    EXPECT_EQ(set_console_update_channel("dev").error(), c.error) << c.name;
  }
  // A link to nothing is no file: the default; a save creates the file it
  // names and keeps the link.
  fs::remove_all(file().parent_path());
  fs::create_directories(file().parent_path());
  // stat() follows the link and reports ENOENT for its target, which read_stored() treats like a
  // missing file.
  fs::create_symlink(fs::path(dir_.path()) / "absent", file());
  EXPECT_EQ(*effective_channel(), "stable");
  ASSERT_TRUE(set_console_update_channel("dev").ok());
  EXPECT_EQ(*effective_channel(), "dev");
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(ReadFile(fs::path(dir_.path()) / "absent"), "{\n  \"updateChannel\": \"dev\"\n}\n");
}

TEST_F(UpdatePreferences, AnUnreadableFileStopsBothCommands) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads a file whatever its mode";
  store(R"({"updateChannel":"dev"})");
  // stat() needs no permission on the file itself, so it still succeeds here and the refusal comes
  // from the read.
  fs::permissions(file(), fs::perms::none);
  EXPECT_EQ(get_console_update_prefs().error(),
            "读取更新偏好失败: Permission denied (os error 13)");
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(UpdatePreferences, WithoutAHomeTheWorkingDirectoryIsUsed) {
  ::unsetenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // Copied because the pointer from getenv() may not outlive the unsetenv() below; afterwards the
  // pointer serves just to tell whether HOME was set.
  const std::string saved_home = home != nullptr ? home : "";
  ::unsetenv("HOME");
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_.path());
  auto set = set_console_update_channel("dev");
  // The working directory and HOME are restored before the assertions, so a failure cannot carry
  // them over into later tests.
  fs::current_path(cwd);
  if (home != nullptr) ::setenv("HOME", saved_home.c_str(), 1);
  ASSERT_TRUE(set.ok()) << set.error();
  EXPECT_TRUE(fs::exists(fs::path(dir_.path()) / "zub-console" / "preferences.json"));
}

TEST_F(UpdatePreferences, AnUncreatableFolderIsReported) {
  // A regular file takes the folder's name, so create_directories() fails inside
  // preferences_path() before a preference is read.
  std::ofstream(fs::path(dir_.path()) / "zub-console") << "a file";
  auto got = get_console_update_prefs();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().starts_with("创建 Console 数据目录失败: ")) << got.error();
}

}  // namespace
}  // namespace zub::console_update
