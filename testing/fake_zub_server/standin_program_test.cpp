// The program as the console starts it as the local zub-server (no
// arguments): without a script it answers the demo workspace it carries and
// leaves when asked to shut down; a script, even an empty one, replaces the
// demo.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "console/grpc/channel.h"
#include "console/grpc/local_server.h"
#include "testing/fake_zub_server/demo_workspace.h"
#include "testing/scratch/scratch_dir.h"

extern char** environ;

namespace zub::testing {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;

// A bare start of the program with ZUB_HOME in a scratch directory and,
// when given, a script through the environment.
class StandInProgram : public ::testing::Test {
 protected:
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    unsetenv("ZUB_HOME");
    unsetenv("ZUB_FAKE_SERVER_SCRIPT");
  }

  std::string Metadata() const { return scratch_ / "zub/run/server.json"; }

  // Starts the program and connects once its metadata file names it.
  void Start(const std::optional<json>& script) {
    setenv("ZUB_HOME", (scratch_ / "zub").c_str(), 1);
    unsetenv("ZUB_FAKE_SERVER_SCRIPT");
    if (script) {
      const std::string path = scratch_ / "script.json";
      std::ofstream(path) << script->dump();
      setenv("ZUB_FAKE_SERVER_SCRIPT", path.c_str(), 1);
    }
    char* argv[] = {const_cast<char*>(ZUB_FAKE_SERVER_PROGRAM), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    auto metadata = grpc::read_local_metadata();
    for (int i = 0; i < 500 && !metadata.ok(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      metadata = grpc::read_local_metadata();
    }
    ASSERT_TRUE(metadata.ok()) << metadata.error();
    auto session = grpc::connect_channel(metadata->endpoint, metadata->token, "", false);
    ASSERT_TRUE(session.ok()) << session.error();
    session_ = std::move(*session);
  }

  // The method's result as JSON, or the call's error text.
  std::string Invoke(const std::string& method, const std::string& root = "") {
    auto r = session_->invoke(method, root, root.empty() ? "global" : "local", "{}");
    return r.ok() ? r->result_json : "error: " + r.error();
  }

  zub::scratch::ScratchDir scratch_;
  pid_t pid_ = -1;
  std::unique_ptr<grpc::Session> session_;
};

TEST_F(StandInProgram, BareStartAnswersTheDemoWorkspaceAndLeavesWhenAsked) {
  Start(std::nullopt);
  // The workspace's device, the settings scenario's views, the local
  // server's own methods.
  EXPECT_THAT(Invoke("load_device_summary"), HasSubstr("\"Label\":\"Atlas API\""));
  EXPECT_THAT(Invoke("load_global_settings"), HasSubstr("\"ServerIdleTimeout\":\"30m\""));
  EXPECT_THAT(Invoke("list_official_requires", "/home/lin/work/atlas-api"),
              HasSubstr("api-review-kit"));
  EXPECT_THAT(Invoke("preview_local_cleanup"), HasSubstr("Items"));
  EXPECT_THAT(Invoke("list_official_asset_edits", "/home/lin/work/atlas-api"),
              HasSubstr("code-review"));
  EXPECT_EQ(Invoke("list_managed_devices"), "[]");
  auto ping = session_->ping();
  ASSERT_TRUE(ping.ok()) << ping.error();
  EXPECT_FALSE(ping->unlocked);
  auto auth = session_->authenticate("any@example.com", "any password", "", true, false);
  ASSERT_TRUE(auth.ok()) << auth.error();
  EXPECT_TRUE(auth->unlocked);

  ASSERT_TRUE(session_->shutdown("restart").ok());
  int status = -1;
  ASSERT_EQ(::waitpid(pid_, &status, 0), pid_);
  pid_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(std::filesystem::exists(Metadata()));
}

TEST_F(StandInProgram, AnEmptyScriptKeepsTheBareLocalServer) {
  Start(json::object());
  EXPECT_THAT(Invoke("load_device_summary"), HasSubstr("未知服务方法 load_device_summary"));
  EXPECT_EQ(Invoke("list_managed_devices"), "[]");
}

TEST(DemoWorkspace, TakesTheWorkspaceDeviceAndAddsTheSettingsViews) {
  const json demo = demo_workspace();
  const json workspace = json::parse(kWorkspaceScenarioText);
  const json settings = json::parse(kSettingsScenarioText);
  EXPECT_EQ(demo["methods"]["load_device_summary"], workspace["methods"]["load_device_summary"]);
  EXPECT_EQ(demo["methods"]["load_global_settings"], workspace["methods"]["load_global_settings"]);
  for (const auto& table : {"methods", "operations"}) {
    for (const auto& [name, replies] : settings[table].items()) {
      EXPECT_TRUE(demo[table].contains(name)) << table << " " << name;
    }
  }
  EXPECT_EQ(demo["calls"]["Shutdown"][0]["exit"], true);
}

// The settings view and the top bar read different answers; the demo must
// not contradict itself about its repository.
TEST(DemoWorkspace, SettingsAgreeWithTheDeviceSummary) {
  const json demo = demo_workspace();
  const json& summary = demo["methods"]["load_device_summary"][0]["result"];
  ASSERT_EQ(summary["RepoConnected"], true);
  for (const json& reply : demo["methods"]["load_global_settings"]) {
    EXPECT_EQ(reply["result"]["RepoConnected"], true) << reply.dump();
    EXPECT_EQ(reply["result"]["ConnectedRepoURL"], summary["RepoURL"]) << reply.dump();
  }
}

}  // namespace
}  // namespace zub::testing
