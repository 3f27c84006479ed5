// The four update commands through the command table, against the real
// sidecar of the bundle and a signed release service on loopback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "console/commands/command_driver.h"
#include "testing/release_server/release_server.h"
#include "testing/scratch/scratch_dir.h"
#include "testing/special_files/special_files.h"
#include "testing/update_site/update_site.h"

namespace zub::console_update {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using update_site::Release;

// Version 1.13.99 as a number: 1 * 1000000 + 13 * 1000 + 99. By the same rule 1.14.0 is 1014000.
constexpr int64_t kConsoleCode = 1013099;

// Gives an empty text when the file cannot be opened, so a missing file shows up as a failed
// comparison.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A release newer than the running Console. The kind of its artifact decides how it is applied:
// the default payload is installed internally, an installer is handed over to be opened.
Release Offer(const std::string& filename = "zub-1.14.0.zip",
              wux::v2::ArtifactKind kind = wux::v2::ARTIFACT_KIND_PAYLOAD) {
  return Release{"1.14.0", 1014000, "Faster start-up.", filename, "artifact bytes", kind};
}

// The release server is started first, then the site publishes on it, and the environment points
// the commands at the site's configuration and at private config and data folders. Members are
// destroyed in reverse order, so the driver goes before the site and the server it talks to.
class UpdateCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.Start({}, &error)) << error;
    site_ = std::make_unique<update_site::UpdateSite>(server_);
    // Both channels begin with the Console's own version and no offer, which means up to date. A
    // test that needs something else publishes the channel again.
    site_->publish("stable", kConsoleCode);
    site_->publish("dev", kConsoleCode);
    std::ofstream(dir_ / "update.json") << site_->config_json();
    ::setenv("ZUB_TEST_AUTOMATION", "1", 1);
    ::setenv("ZUB_TEST_UPDATE_CONFIG", (dir_ / "update.json").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    driver_.app().set_resource_dir(ZUB_BUNDLE_DIR);
  }

  // The envelope of a successful command, as the page receives it.
  json Envelope(const std::string& command, const json& args = json::object()) {
    // The result is dumped and parsed again so that tests compare what the text carries. A failed
    // command yields a null value after a non-fatal failure, because the fatal assertions cannot
    // be used in a function that returns a value.
    commands::CallOutcome out = driver_.call(command, args, std::chrono::seconds(60));
    EXPECT_TRUE(out.result.ok()) << command << ": " << (out.result.ok() ? "" : out.result.error());
    return out.result.ok() ? json::parse(out.result->dump()) : json();
  }
  std::string Error(const std::string& command, const json& args = json::object()) {
    commands::CallOutcome out = driver_.call(command, args, std::chrono::seconds(60));
    // The streamed text is evaluated only when the expectation fails, so the result is dumped only
    // when it is in fact a success.
    EXPECT_FALSE(out.result.ok()) << command << " answered " << out.result->dump();
    return out.result.ok() ? "" : out.result.error();
  }
  // Lies under the XDG_DATA_HOME that SetUp chose.
  fs::path DataDir() const { return fs::path(dir_.path()) / "data/com.vennor.zub.console/updater"; }

  // Puts an opener first on PATH that records its arguments.
  fs::path RecordingOpener() {
    const fs::path bin = fs::path(dir_.path()) / "bin";
    fs::create_directories(bin);
    // The script joins its arguments into one line, so the record is the opened path followed by a
    // newline.
    const fs::path log = fs::path(dir_.path()) / "opened.log";
    // Written aside and renamed, so that the record appears whole: a test
    // that waits for the file never reads it half written.
    std::ofstream(bin / "xdg-open")
        << "#!/bin/sh\nprintf '%s\\n' \"$*\" > '" << log.string() << ".part' && mv '"
        << log.string() << ".part' '" << log.string() << "'\n";
    // The opener must be executable to be run from PATH. The old PATH is kept behind the new
    // folder so that the script still finds mv.
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    ::setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);
    return log;
  }

  zub::scratch::ScratchDir dir_;
  release_server::ReleaseServer server_;
  std::unique_ptr<update_site::UpdateSite> site_;
  commands::CommandDriver driver_;
};

TEST_F(UpdateCommands, UpToDateEnvelopeAndStatus) {
  json envelope = Envelope("check_console_update", {{"force", false}});
  std::vector<std::string> keys;
  for (auto& [k, v] : envelope.items()) keys.push_back(k);
  // Forced, since an unforced check this soon after the first would be throttled. The text itself
  // is examined because parsing in Envelope sorts the keys and would hide their order.
  const auto text = driver_.call("check_console_update", {{"force", true}}).result->dump();
  EXPECT_TRUE(text.starts_with(
      R"({"currentVersion":"1.13.99","channel":"stable","allowedChannels":["stable","dev"],"canAutoInstall":false,"result":)"))
      << text;
  // The sequence is a string because protobuf's JSON form writes 64-bit integers that way.
  EXPECT_EQ(envelope["result"],
            json::parse(R"({"upToDate":{"currentIsYanked":false,"sequence":"1"}})"));
  const json& status = envelope["status"];
  EXPECT_EQ(status["lastResult"], "LAST_RESULT_UP_TO_DATE");
  EXPECT_TRUE(status["lastCheckAt"].get<std::string>().ends_with("+00:00")) << status.dump();
  EXPECT_EQ(status["sidecar"]["ipc"], 3);
}

TEST_F(UpdateCommands, UpdateAvailable) {
  site_->publish("stable", kConsoleCode, {Offer()});
  json envelope = Envelope("check_console_update", {{"force", true}});
  const json& offer = envelope["result"]["updateAvailable"];
  EXPECT_EQ(offer["version"], "1.14.0");
  EXPECT_EQ(offer["code"], "1014000");
  EXPECT_EQ(offer["releaseNotesMarkdown"], "Faster start-up.");
  EXPECT_EQ(offer["applyDisposition"], "APPLY_DISPOSITION_INTERNAL");
  EXPECT_EQ(offer["artifacts"][0]["name"], "zub-1.14.0.zip");
  // The digest is in base64: 32 bytes take 11 groups of 4 characters, which makes 44.
  EXPECT_EQ(offer["artifacts"][0]["sha256"].get<std::string>().size(), 44u);
  EXPECT_EQ(envelope["status"]["lastResult"], "LAST_RESULT_UPDATE_AVAILABLE");
}

TEST_F(UpdateCommands, AnUnforcedSecondCheckIsThrottled) {
  // This check is there only to be counted against the next one.
  Envelope("check_console_update", {{"force", false}});
  json envelope = Envelope("check_console_update", {{"force", false}});
  ASSERT_TRUE(envelope["result"].contains("throttled")) << envelope.dump();
  const std::string next = envelope["result"]["throttled"]["nextAllowedAt"];
  EXPECT_TRUE(next.ends_with("Z")) << next;
  const std::string status_next = envelope["status"]["nextAllowedAt"];
  // The same moment is written in two forms, ending in "Z" in the result and in "+00:00" in the
  // status. Cutting 1 and 6 characters leaves texts that must be equal.
  EXPECT_EQ(status_next.substr(0, status_next.size() - 6), next.substr(0, next.size() - 1));
  EXPECT_TRUE(status_next.ends_with("+00:00"));
  EXPECT_EQ(envelope["status"]["lastResult"], "LAST_RESULT_THROTTLED");
}

TEST_F(UpdateCommands, ASignatureFailureIsAFailedResultNotAnError) {
  // The command still succeeds and the failure is part of its result, so the page can show the
  // attempts and the recovery advice.
  site_->publish_with_foreign_signature("stable", kConsoleCode);
  json envelope = Envelope("check_console_update", {{"force", true}});
  const json& error = envelope["result"]["failed"]["error"];
  ASSERT_TRUE(error.is_object()) << envelope.dump();
  EXPECT_FALSE(error["message"].get<std::string>().empty());
  ASSERT_FALSE(error["attempts"].empty());
  EXPECT_NE(error["attempts"].dump().find("/index/stable.pb"), std::string::npos) << error.dump();
  EXPECT_EQ(error["recovery"]["message"], "Download by hand.");
  EXPECT_EQ(envelope["status"]["lastResult"], "LAST_RESULT_FAILED");
  // Nothing to install: the failure's message.
  EXPECT_EQ(Error("install_console_update"), error["message"]);
}

TEST_F(UpdateCommands, TheChosenChannelIsKeptAndUsed) {
  // Only dev gets the offer, so finding it later proves that the check followed the chosen
  // channel.
  site_->publish("dev", kConsoleCode, {Offer()});
  EXPECT_EQ(Envelope("get_console_update_prefs"),
            json::parse(R"({"updateChannel":"stable","allowedChannels":["stable","dev"]})"));
  // Blanks around the name are trimmed before it is compared with the allowed channels.
  EXPECT_EQ(Envelope("set_console_update_channel", {{"channel", " dev "}}),
            json::parse(R"({"updateChannel":"dev","allowedChannels":["stable","dev"]})"));
  EXPECT_EQ(Envelope("get_console_update_prefs")["updateChannel"], "dev");
  // A new file is written with two-space indentation and a final newline.
  EXPECT_EQ(ReadFile(fs::path(dir_.path()) / "config/zub-console/preferences.json"),
            "{\n  \"updateChannel\": \"dev\"\n}\n");
  json envelope = Envelope("check_console_update", {{"force", true}});
  EXPECT_EQ(envelope["channel"], "dev");
  EXPECT_EQ(envelope["result"]["updateAvailable"]["version"], "1.14.0");

  // A refused name must leave the saved channel alone, as the next read confirms.
  EXPECT_EQ(Error("set_console_update_channel", {{"channel", "beta"}}),
            R"(无效更新渠道 "beta"（允许: stable, dev）)");
  EXPECT_EQ(Envelope("get_console_update_prefs")["updateChannel"], "dev");
}

// preferences.json kept with the user's other dotfiles and linked into the
// console's folder: the save goes to that file, the link stays, and what
// the console does not know in it and its mode are kept.
TEST_F(UpdateCommands, TheChannelIsSavedThroughALinkedFile) {
  const fs::path folder = fs::path(dir_.path()) / "config/zub-console";
  const fs::path dotfiles = fs::path(dir_.path()) / "dotfiles";
  fs::create_directories(folder);
  fs::create_directories(dotfiles);
  const fs::path kept = dotfiles / "zub-preferences.json";
  std::ofstream(kept) << R"({"note":"mine","updateChannel":"stable"})";
  fs::permissions(kept, fs::perms(0600));
  // A relative link is resolved from the folder it lies in: two levels up from config/zub-console
  // is the scratch directory, which holds dotfiles.
  fs::create_symlink("../../dotfiles/zub-preferences.json", folder / "preferences.json");

  EXPECT_EQ(Envelope("set_console_update_channel", {{"channel", "dev"}})["updateChannel"], "dev");
  // A save that renamed a new file over the link would leave a plain file here, and read_symlink
  // would fail.
  EXPECT_EQ(fs::read_symlink(folder / "preferences.json"), "../../dotfiles/zub-preferences.json");
  // Only the channel's value changes; the unknown key and the one-line layout stay as the user
  // wrote them.
  EXPECT_EQ(ReadFile(kept), R"({"note":"mine","updateChannel":"dev"})");
  EXPECT_EQ(fs::status(kept).permissions(), fs::perms(0600));
  EXPECT_EQ(Envelope("get_console_update_prefs")["updateChannel"], "dev");
  // Only the file itself is in either folder: no temporary file is left.
  for (const fs::path& f : {folder, dotfiles}) {
    // One folder holds just the link and the other just its file.
    EXPECT_EQ(std::distance(fs::directory_iterator(f), fs::directory_iterator()), 1) << f;
  }

  // A link whose file is not there yet: the save creates it where it names.
  fs::remove(kept);
  // A link that leads nowhere reads like a missing file and gives the default channel.
  EXPECT_EQ(Envelope("get_console_update_prefs")["updateChannel"], "stable");
  EXPECT_EQ(Envelope("set_console_update_channel", {{"channel", "dev"}})["updateChannel"], "dev");
  EXPECT_TRUE(fs::is_symlink(folder / "preferences.json"));
  EXPECT_EQ(ReadFile(kept), "{\n  \"updateChannel\": \"dev\"\n}\n");
}

TEST_F(UpdateCommands, ASpecialPreferencesFileFailsAtOnce) {
  const fs::path file = fs::path(dir_.path()) / "config/zub-console/preferences.json";
  fs::create_directories(file.parent_path());
  const std::pair<const char*, json> calls[] = {
      {"get_console_update_prefs", json::object()},
      {"set_console_update_channel", {{"channel", "dev"}}}};
  // A plain open of a FIFO, for one, would wait for a writer, so the file's type has to be checked
  // before it is read. Setting the channel gives the same read error, since it loads the existing
  // preferences before it saves.
  zub::testing::with_each_special_file(file, [&](const std::string& special) {
    for (const auto& [command, args] : calls) {
      EXPECT_EQ(Error(command, args), "读取更新偏好失败: not a regular file") << special;
    }
  });
}

TEST_F(UpdateCommands, NothingToInstall) {
  // No check has run before this, so install finds out for itself that there is nothing newer.
  EXPECT_EQ(Error("install_console_update"), "当前已是最新版本 1.13.99");
}

TEST_F(UpdateCommands, AFullInstallerIsDownloadedAndOpened) {
  struct Case {
    const char* name;
    std::string filename;
    std::string stored;  // the file name the sidecar keeps it under
  };
  // The folder in the second name is dropped, so both cases end up with the same file name
  // directly in the plan's folder.
  const Case cases[] = {
      {"plain name", "zub-1.14.0.pkg", "zub-1.14.0.pkg"},
      {"name with a folder", "sub/zub-1.14.0.pkg", "zub-1.14.0.pkg"},
  };
  const fs::path opened_log = RecordingOpener();
  for (const Case& c : cases) {
    // A record left from the previous case would end the wait below at once and be compared with
    // the wrong plan.
    fs::remove(opened_log);
    site_->publish("stable", kConsoleCode, {Offer(c.filename, wux::v2::ARTIFACT_KIND_INSTALLER)});
    json envelope = Envelope("install_console_update");
    ASSERT_TRUE(envelope["result"].contains("updateAvailable")) << c.name << envelope.dump();
    // The plan's id names the staging folder, so the expected path is known only after the command
    // has answered.
    const std::string plan = envelope["result"]["updateAvailable"]["planId"];
    EXPECT_EQ(envelope["result"]["updateAvailable"]["applyDisposition"],
              "APPLY_DISPOSITION_FULL_INSTALL");
    const fs::path installer = DataDir() / "staging" / plan / c.stored;
    EXPECT_EQ(ReadFile(installer), "artifact bytes") << c.name;
    // The opener runs detached; wait for its record.
    for (int i = 0; i < 200 && !fs::exists(opened_log); ++i) {
      // With 200 rounds of 10 ms the wait lasts about 2 seconds; if no record appears, the
      // comparison after it fails on an empty text.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(ReadFile(opened_log), installer.string() + "\n") << c.name;
    // Opening an installer must not ask the Console to exit.
    EXPECT_TRUE(driver_.app().exit_requests().empty());
  }
}

TEST_F(UpdateCommands, AMissingSidecarStopsEveryRun) {
  // The scratch directory has no sidecar in it, so both commands must stop with the full path they
  // looked for.
  driver_.app().set_resource_dir(dir_.path());
  // The slash binds tighter than the plus, so the path is built first and then appended to the
  // message.
  const std::string expected =
      "Console 更新组件不存在：" + dir_ / "resources/updater/darwin-amd64/quorix-updater";
  EXPECT_EQ(Error("check_console_update", {{"force", false}}), expected);
  EXPECT_EQ(Error("install_console_update"), expected);
}

}  // namespace
}  // namespace zub::console_update
