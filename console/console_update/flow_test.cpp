// Answers of the sidecar that a real release service cannot provoke, played
// by a scripted stand-in program at the sidecar's place among the resources:
// run N of a command answers with the frames of its script's N-th entry.
#include "console/console_update/flow.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "console/commands/command_driver.h"
#include "quorix/api/updater/v1/updater.pb.h"
#include "quorix/internal/ipc/frame.h"
#include "testing/scratch/scratch_dir.h"

namespace zub::console_update {
namespace {

namespace fs = std::filesystem;
namespace pb = ::quorix::updater::v1;
using nlohmann::json;

// Opens nearly every scripted run. The client accepts protocol number 3; a later test shows 2
// being refused.
pb::UpdaterEvent Caps() {
  pb::UpdaterEvent e;
  e.mutable_capabilities()->set_ipc(3);
  return e;
}

// disposition is a plain int so that a case can send a value outside the enumeration, such as 3.
// The id "plan-1" reappears as a folder in the expected installer path.
pb::UpdaterEvent Offer(int disposition, const std::vector<std::string>& artifacts) {
  pb::UpdaterEvent e;
  auto* offer = e.mutable_check()->mutable_update_available();
  offer->set_plan_id("plan-1");
  offer->set_version("1.14.0");
  offer->set_apply_disposition(static_cast<pb::ApplyDisposition>(disposition));
  for (const std::string& name : artifacts) offer->add_artifacts()->set_name(name);
  return e;
}

// Takes an int for the same reason as Offer: -1 provokes a status that cannot be rendered.
pb::UpdaterEvent Status(int last_result = 0) {
  pb::UpdaterEvent e;
  e.mutable_status()->set_last_result(static_cast<pb::LastResult>(last_result));
  return e;
}

// Without a message the failure carries no error object at all, which leads to the general
// download text. A blank message still creates the error object and takes the other branch.
pb::UpdaterEvent DownloadFailed(std::optional<std::string> message) {
  pb::UpdaterEvent e;
  auto* failed = e.mutable_download()->mutable_failed();
  if (message) failed->mutable_error()->set_message(*message);
  return e;
}

pb::UpdaterEvent Downloaded() {
  pb::UpdaterEvent e;
  e.mutable_download()->mutable_downloaded()->set_plan_id("plan-1");
  return e;
}

pb::UpdaterEvent Accepted(bool requires_host_exit) {
  pb::UpdaterEvent e;
  e.mutable_apply()->mutable_accepted()->set_requires_host_exit(requires_host_exit);
  return e;
}

// Makes the same distinction as DownloadFailed, between a missing error object and one with a
// message.
pb::UpdaterEvent ApplyFailed(std::optional<std::string> message) {
  pb::UpdaterEvent e;
  auto* failed = e.mutable_apply()->mutable_failed();
  if (message) failed->mutable_error()->set_message(*message);
  return e;
}

// A download answer with no outcome at all.
pb::UpdaterEvent DownloadWithoutOutcome() {
  // Calling the mutable accessor is enough to mark the download answer as present while leaving
  // its outcome unset.
  pb::UpdaterEvent e;
  e.mutable_download();
  return e;
}

using Runs = std::vector<std::vector<pb::UpdaterEvent>>;

class ScriptedUpdate : public ::testing::Test {
 protected:
  // Config and data are redirected into the scratch directory, which is why the missing-installer
  // case can predict the full path.
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    driver_.app().set_resource_dir(dir_ / "bundle");
  }

  // Scripts the runs of the next command: probe, check, status, and for an
  // install probe, download, apply.
  void Script(const Runs& runs) {
    const fs::path bin = fs::path(dir_.path()) / "bundle/resources/updater/darwin-amd64";
    // Clearing the directory also removes the ran- markers, so a new script starts again at run 0.
    fs::remove_all(bin);
    fs::create_directories(bin);
    // Run i answers with the file answer-i, which holds its frames back to back; an empty entry
    // makes an empty file.
    for (size_t i = 0; i < runs.size(); ++i) {
      std::string frames;
      for (const auto& e : runs[i]) frames += quorix::ipc::EncodeFrame(e.SerializeAsString());
      std::ofstream(bin / ("answer-" + std::to_string(i)), std::ios::binary) << frames;
    }
    // The program drains its input, counts the ran- markers, adds one and prints the matching
    // answer. On the third run two markers exist, so n is 2 and answer-2 is sent.
    std::ofstream(bin / "quorix-updater")
        << "#!/bin/sh\nd=\"$(dirname \"$0\")\"\ncat >/dev/null\n"
           "n=$(ls \"$d\" | grep -c '^ran-')\ntouch \"$d/ran-$n\"\ncat \"$d/answer-$n\"\n";
    ::chmod((bin / "quorix-updater").c_str(), 0755);
  }

  commands::CallOutcome Call(const std::string& command, const json& args = json::object()) {
    return driver_.call(command, args, std::chrono::seconds(30));
  }

  zub::scratch::ScratchDir dir_;
  commands::CommandDriver driver_;
};

// Drives the whole install command through scripted answers. Entries 0 to 5 are probe, check,
// status, second probe, download and apply; a list stops early where the install is expected to
// stop.
TEST_F(ScriptedUpdate, InstallOutcomes) {
  struct Case {
    const char* name;
    Runs runs;
    std::string error;  // empty: the install succeeds
    // Exit codes the app was asked for, in order; an empty list means that the console stays up.
    std::vector<int> exits;
  };
  // Disposition 1 is applied by the sidecar, while 0 and 2 lead to the full installer. The lengths
  // show where each flow ends: a failed download uses five runs, an installer without a name four
  // because it is refused before downloading, and a check without a usable offer three. Blank
  // download messages become the unknown-error text, but " full " keeps its blanks.
  const Case cases[] = {
      {"internal apply that needs the console gone",
       {{Caps()},
        {Caps(), Offer(1, {"a.zip"})},
        {Caps(), Status()},
        {Caps()},
        {Caps(), Downloaded()},
        {Caps(), Accepted(true)}},
       "",
       {0}},
      {"internal apply that leaves the console running",
       {{Caps()},
        {Caps(), Offer(1, {"a.zip"})},
        {Caps(), Status()},
        {Caps()},
        {Caps(), Downloaded()},
        {Caps(), Accepted(false)}},
       "",
       {}},
      {"download without an outcome counts as done",
       {{Caps()},
        {Caps(), Offer(1, {})},
        {Caps(), Status()},
        {Caps()},
        {Caps(), DownloadWithoutOutcome()},
        {Caps(), Accepted(false)}},
       "",
       {}},
      {"download failure with a blank message",
       {{Caps()},
        {Caps(), Offer(1, {"a.zip"})},
        {Caps(), Status()},
        {Caps()},
        {Caps(), DownloadFailed(" \t")}},
       "更新引擎返回未知错误",
       {}},
      {"download failure with blanks around its message",
       {{Caps()},
        {Caps(), Offer(1, {"a.zip"})},
        {Caps(), Status()},
        {Caps()},
        {Caps(), DownloadFailed(" full ")}},
       " full ",
       {}},
      {"download failure without an error",
       {{Caps()},
        {Caps(), Offer(1, {"a.zip"})},
        {Caps(), Status()},
        {Caps()},
        {Caps(), DownloadFailed({})}},
       "下载 Console 更新失败",
       {}},
      {"apply failure without an error",
       {{Caps()},
        {Caps(), Offer(1, {"a.zip"})},
        {Caps(), Status()},
        {Caps()},
        {Caps(), Downloaded()},
        {Caps(), ApplyFailed({})}},
       "应用 Console 更新失败",
       {}},
      {"apply without an answer (the client's own failure)",
       {{Caps()},
        {Caps(), Offer(1, {"a.zip"})},
        {Caps(), Status()},
        {Caps()},
        {Caps(), Downloaded()},
        {Caps()}},
       "no apply result",
       {}},
      {"apply failure with its message",
       {{Caps()},
        {Caps(), Offer(1, {"a.zip"})},
        {Caps(), Status()},
        {Caps()},
        {Caps(), Downloaded()},
        {Caps(), ApplyFailed("apply lock held")}},
       "apply lock held",
       {}},
      {"unspecified disposition without artifacts is a full installer",
       {{Caps()}, {Caps(), Offer(0, {})}, {Caps(), Status()}, {Caps()}},
       "更新包不可用",
       {}},
      {"full installer whose first artifact has no name",
       {{Caps()}, {Caps(), Offer(2, {"", "b.pkg"})}, {Caps(), Status()}, {Caps()}},
       "更新包不可用",
       {}},
      {"full installer missing after a download",
       {{Caps()},
        {Caps(), Offer(2, {"zub.pkg"})},
        {Caps(), Status()},
        {Caps()},
        {Caps(), Downloaded()}},
       "下载完成但更新包不存在：" +
           dir_ / "data/com.vennor.zub.console/updater/staging/plan-1/zub.pkg",
       {}},
      {"disposition outside its enumeration",
       {{Caps()}, {Caps(), Offer(3, {"a.zip"})}, {Caps(), Status()}},
       "序列化更新检查结果失败: Invalid variant 3",
       {}},
      {"status outside its enumeration",
       {{Caps()}, {Caps(), Offer(1, {"a.zip"})}, {Caps(), Status(-1)}},
       "序列化更新状态失败: Invalid variant -1",
       {}},
      {"fallback message",
       {{Caps()},
        {Caps(),
         [] {
           // With no update offered there is no plan, so install ends with the text that
           // result_error takes from the fallback.
           pb::UpdaterEvent e;
           e.mutable_check()->mutable_fallback_required()->set_message("install 2.0 by hand");
           return e;
         }()},
        {Caps(), Status()}},
       "install 2.0 by hand",
       {}},
      {"failed check with an empty message",
       {{Caps()},
        {Caps(),
         [] {
           // The error object exists but its message is empty, so result_error falls through to
           // the up-to-date text with the running version.
           pb::UpdaterEvent e;
           e.mutable_check()->mutable_failed()->mutable_error();
           return e;
         }()},
        {Caps(), Status()}},
       "当前已是最新版本 1.13.99",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh driver for each case keeps exit requests from one case out of the next.
    commands::CommandDriver driver;
    driver.app().set_resource_dir(dir_ / "bundle");
    Script(c.runs);
    commands::CallOutcome out =
        driver.call("install_console_update", json::object(), std::chrono::seconds(30));
    if (c.error.empty()) {
      ASSERT_TRUE(out.result.ok()) << out.result.error();
      // The answer is the envelope of the forced check, so it still shows the offer after the
      // install.
      EXPECT_TRUE((*out.result)["result"].contains("updateAvailable"));
    } else {
      ASSERT_FALSE(out.result.ok());
      EXPECT_EQ(out.result.error(), c.error);
    }
    // Checked for failing cases too, where no exit may be requested.
    EXPECT_EQ(driver.app().exit_requests(), c.exits);
  }
}

TEST_F(ScriptedUpdate, ASidecarOfAnotherProtocolIsRefused) {
  pb::UpdaterEvent old_caps;
  old_caps.mutable_capabilities()->set_ipc(2);
  // One run suffices, because the refusal comes from the probe and no check follows.
  Script({{old_caps}});
  auto out = Call("check_console_update", {{"force", false}});
  ASSERT_FALSE(out.result.ok());
  EXPECT_EQ(out.result.error(), "sidecar IPC too old");

  // Here the probe itself reports a failure after its capabilities; the blank message is replaced
  // by the unknown-error text.
  pb::UpdaterEvent failed;
  failed.mutable_failed()->mutable_error()->set_message("  ");
  Script({{Caps(), failed}});
  out = Call("check_console_update", {{"force", false}});
  ASSERT_FALSE(out.result.ok());
  EXPECT_EQ(out.result.error(), "更新引擎返回未知错误");
}

TEST_F(ScriptedUpdate, ASilentSidecarGivesAFailedCheckAndAnEmptyStatus) {
  // Only the probe answers. The check and status runs send no frames, so the client supplies its
  // own network failure and a default status, and the command still succeeds.
  Script({{Caps()}, {}, {}});
  auto out = Call("check_console_update", {{"force", true}});
  ASSERT_TRUE(out.result.ok()) << out.result.error();
  EXPECT_EQ(
      (*out.result)["result"].dump(),
      R"({"failed":{"error":{"attempts":[],"code":"ERROR_CODE_NETWORK","message":"no check result","retryable":true}}})");
  EXPECT_EQ((*out.result)["status"].dump(),
            R"({"lastResult":"LAST_RESULT_UNSPECIFIED","lastSeenSequence":"0","skippedCodes":[]})");
}

// Proves mutual exclusion with a directory as the marker: mkdir is atomic and fails while another
// run still holds "busy", and that failure leaves an "overlap" file behind.
TEST_F(ScriptedUpdate, UpdateRunsNeverOverlap) {
  // Each run notes whether another one was in progress when it started.
  const fs::path bin = fs::path(dir_.path()) / "bundle/resources/updater/darwin-amd64";
  // Prepares an empty directory and an executable program. The rewrite below truncates that file,
  // which keeps its execute permission.
  Script({});
  std::ofstream(bin / "caps.bin", std::ios::binary)
      << quorix::ipc::EncodeFrame(Caps().SerializeAsString());
  // The short sleep keeps "busy" in place long enough for a concurrent run to collide with it.
  std::ofstream(bin / "quorix-updater")
      << "#!/bin/sh\nd=\"$(dirname \"$0\")\"\ncat >/dev/null\n"
         "if ! mkdir \"$d/busy\" 2>/dev/null; then touch \"$d/overlap\"; fi\n"
         "sleep 0.05\ncat \"$d/caps.bin\"\nrmdir \"$d/busy\" 2>/dev/null\nexit 0\n";
  std::vector<std::future<commands::CallOutcome>> calls;
  // Three rounds of one check and one install put six calls in flight before any is awaited.
  for (int i = 0; i < 3; ++i) {
    calls.push_back(driver_.call_async("check_console_update", {{"force", true}}));
    calls.push_back(driver_.call_async("install_console_update", json::object()));
  }
  for (auto& call : calls) {
    // The time limit turns a deadlock between the calls into a test failure instead of a hang.
    ASSERT_EQ(call.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // The sidecar only ever sends capabilities, so whether the commands succeed is left unchecked.
    EXPECT_TRUE(call.get().known);
  }
  EXPECT_FALSE(fs::exists(bin / "overlap")) << "two sidecar runs of update commands overlapped";
}

TEST(ResultError, Table) {
  // Covers each way a message can be unusable: empty, a number, or a parent that is a string
  // instead of an object. An empty failure message yields to the fallback's "by hand", and " down
  // " comes back with its blanks.
  const std::pair<const char*, std::string> cases[] = {
      {R"({"failed":{"error":{"message":" down "}}})", " down "},
      {R"({"failed":{"error":{"message":""}},"fallbackRequired":{"message":"by hand"}})",
       "by hand"},
      {R"({"failed":{"error":{"message":7}}})", "当前已是最新版本 1.13.99"},
      {R"({"fallbackRequired":{"message":""}})", "当前已是最新版本 1.13.99"},
      {R"({"failed":"x"})", "当前已是最新版本 1.13.99"},
      {R"({"upToDate":{}})", "当前已是最新版本 1.13.99"},
  };
  for (const auto& [result, text] : cases) {
    EXPECT_EQ(result_error(nlohmann::ordered_json::parse(result), "1.13.99"), text) << result;
  }
}

TEST(SpawnInstaller, AMissingOpenerIsReported) {
  const char* path = std::getenv("PATH");
  // Copied before PATH changes, because setenv may invalidate the pointer getenv returned.
  const std::string saved = path != nullptr ? path : "";
  ::setenv("PATH", "/nonexistent", 1);
  // With PATH pointing at a missing directory the opener cannot be found. PATH is restored before
  // the assertions, so a failing one cannot leave it changed for later tests.
  auto status = spawn_installer("/tmp/x.pkg");
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(status.ok());
  // Error 2 is ENOENT; its text and number both come from the code that posix_spawnp returned.
  EXPECT_EQ(status.error(), "打开安装包失败: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace zub::console_update
