// connect_local against the stand-in suite that the build carries and the
// fake Zub server, in a private Zub home: first install, reuse, replacement
// of an older or altered server, refusal of a newer one, bad metadata files
// and the helpers that read the installed suite.
#include "console/connections/local_server_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "console/commands/command_driver.h"
#include "console/file_ops.h"
#include "console/runtime_bundle/runtime_bundle.h"
#include "testing/fake_zub_server/fake_zub_server.h"
#include "testing/local_home/local_home.h"

namespace zub::connections {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::StartsWith;

// A child that only waits, as a live process the manager must leave alone;
// killed and reaped however the test ends, so that no failed assertion
// leaves it holding the test's output open.
class Bystander {
 public:
  Bystander() : pid_(::fork()) {
    // The child must not return into the test code, so it leaves through _exit if pause ever comes
    // back.
    if (pid_ == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  // Waiting after the kill reaps the child, so no zombie stays behind.
  ~Bystander() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // A copy would kill and reap the same pid a second time, when it might already belong to another
  // process.
  Bystander(const Bystander&) = delete;
  Bystander& operator=(const Bystander&) = delete;
  pid_t pid() const { return pid_; }

 private:
  const pid_t pid_;
};

// Every test gets its own home, app and lock, so no installed suite or server record carries over
// from one test to the next.
class LocalServerManager : public ::testing::Test {
 protected:
  LocalServerManager() { app_.set_resource_dir(ZUB_BUNDLE_DIR); }

  zub::Result<std::unique_ptr<grpc::Session>> Connect() { return connect_local(app_, serial_); }

  // Writes run/server.json by hand.
  void WriteMetadata(const json& doc) {
    // Tests write this file before any server has run, so its directory may not exist yet.
    fs::create_directories(home_.metadata().parent_path());
    std::ofstream(home_.metadata()) << doc.dump();
  }
  // Puts a shell script in place of a suite program, so that a test decides what "--version"
  // prints and which status it returns.
  void WriteProgram(const std::string& name, const std::string& script) {
    fs::create_directories(home_.home() / "bin");
    const fs::path path = home_.home() / "bin" / name;
    std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
    ::chmod(path.c_str(), 0755);
  }
  // Method names in recorded order, for checking which calls the server received.
  std::vector<std::string> Methods() const {
    std::vector<std::string> out;
    for (const auto& r : zub::testing::read_recorded_requests(home_.record())) {
      out.push_back(r.method);
    }
    return out;
  }
  // kill with signal 0 also succeeds for a zombie, hence the second test.
  static bool Alive(pid_t pid) {
    return ::kill(pid, 0) == 0 && !zub::testing::LocalHome::is_zombie(pid);
  }

  zub::testing::LocalHome home_;
  commands::RecordingApp app_;
  std::mutex serial_;
};

TEST_F(LocalServerManager, InstallsStartsAndThenReuses) {
  home_.set_server_script({{"unlocked", true}});
  auto first = Connect();
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ((*first)->ping()->version, "1.13.99");
  EXPECT_TRUE(*runtime_bundle::installed_matches(app_, home_.home(), "1.13.99"));
  EXPECT_TRUE(fs::exists(home_.home() / "runtime-cache" / "1.13.99" / "darwin-amd64" /
                         "runtime-manifest.json"));
  // The suite mixes versions with and without "v". They compare equal, so the suite version is
  // still found, in zub-server's spelling.
  EXPECT_THAT(installed_component_versions(),
              ElementsAre(Pair("zub-server", "1.13.99"), Pair("zub-exec", "v1.13.99"),
                          Pair("zub-host-setup", "v1.13.99")));
  EXPECT_EQ(installed_suite_version(), "1.13.99");
  const auto pid = home_.server_pid();
  ASSERT_TRUE(pid);

  // The reuse path removes this file too, so the second connect must delete it without installing
  // anything.
  std::ofstream(home_.home() / "bin" / "zub") << "legacy";
  auto second = Connect();
  ASSERT_TRUE(second.ok()) << second.error();
  // The same pid shows that the server was reused and not restarted.
  EXPECT_EQ(home_.server_pid(), pid);
  EXPECT_FALSE(fs::exists(home_.home() / "bin" / "zub"));
  EXPECT_THAT(Methods(), ::testing::Not(::testing::Contains("Shutdown")));
}

TEST_F(LocalServerManager, OlderServerIsStoppedAndReplaced) {
  // A suite that reads as the console's but whose server answers 1.13.0.
  home_.set_server_script({{"version", "1.13.0"}, {"program_version", "1.13.99"}});
  // The suite passes every install check, and only the ping after the start reveals 1.13.0. The
  // failed connect leaves that server running, which gives the next one an older server to
  // replace.
  EXPECT_EQ(Connect().error(), "本机运行时初始化后版本仍未对齐：Console 1.13.99 / 服务 1.13.0");
  const auto old_pid = home_.server_pid();
  ASSERT_TRUE(old_pid && Alive(*old_pid));
  // The new script takes effect for the next server; the old one refuses
  // to stop (Shutdown is not scripted), so it is ended by its pid.
  home_.set_server_script(json::object());
  auto session = Connect();
  ASSERT_TRUE(session.ok()) << session.error();
  EXPECT_EQ((*session)->ping()->version, "1.13.99");
  EXPECT_NE(home_.server_pid(), old_pid);
  // The manager does not wait for a signalled server to exit, so the test allows up to 100 × 20
  // ms, 2 seconds.
  for (int i = 0; i < 100 && Alive(*old_pid); ++i) ::usleep(20000);
  EXPECT_FALSE(Alive(*old_pid));
  const auto requests = zub::testing::read_recorded_requests(home_.record());
  const auto shutdown = std::find_if(requests.begin(), requests.end(),
                                     [](const auto& r) { return r.method == "Shutdown"; });
  ASSERT_NE(shutdown, requests.end());
  // The reason names both versions, the console's and the one the old server answered.
  EXPECT_EQ(shutdown->payload, "Console 1.13.99 将补齐或对齐本机运行时（当前服务 1.13.0）");
}

TEST_F(LocalServerManager, ServerThatAcceptsShutdownLeavesByItself) {
  // An accepted shutdown sends replace_running_server into its polling loop, and the pid is not
  // needed when the server takes its file away.
  home_.set_server_script(
      {{"version", "1.13.0"},
       {"program_version", "1.13.99"},
       {"calls",
        {{"Shutdown", {{{"messages", {{{"json", {{"accepted", true}}}}}}, {"exit", true}}}}}}});
  // The first connect fails on the version mismatch but leaves the older server running for the
  // second part.
  EXPECT_FALSE(Connect().ok());
  const auto old_pid = home_.server_pid();
  home_.set_server_script(json::object());
  auto session = Connect();
  ASSERT_TRUE(session.ok()) << session.error();
  EXPECT_NE(home_.server_pid(), old_pid);
}

TEST_F(LocalServerManager, SilentEndpointStopsNothingAndANewServerStarts) {
  const Bystander bystander;
  // Nothing is expected to listen on this port, so the ping fails. The pid is read only when a
  // server that answered is being replaced, so the bystander stays out of it.
  WriteMetadata({{"endpoint", "127.0.0.1:1"}, {"pid", bystander.pid()}});
  home_.set_server_script(json::object());
  auto session = Connect();
  EXPECT_TRUE(session.ok()) << session.error();
  EXPECT_TRUE(Alive(bystander.pid()));
  EXPECT_NE(home_.server_pid(), bystander.pid());  // the new server rewrote the file
}

TEST_F(LocalServerManager, NewerServerIsRefusedAndKeepsRunning) {
  zub::testing::FakeZubServer newer(zub::testing::scripted({{"version", "1.14.0"}}));
  // The pid is the test's own process, which hosts the fake server; the refusal has to come before
  // any pid is looked at.
  WriteMetadata({{"endpoint", newer.endpoint()}, {"pid", ::getpid()}});
  EXPECT_EQ(Connect().error(),
            "Zub Console 1.13.99 低于目标服务 1.14.0，拒绝连接。请先更新 Console");
  EXPECT_TRUE(newer.calls("Shutdown").empty());
  EXPECT_TRUE(fs::exists(home_.metadata()));
  // No bin directory means that the refusal also came before the install step.
  EXPECT_FALSE(fs::exists(home_.home() / "bin"));
}

TEST_F(LocalServerManager, AlteredInstalledProgramIsReinstalled) {
  home_.set_server_script(json::object());
  ASSERT_TRUE(Connect().ok());
  const auto old_pid = home_.server_pid();
  // Only the manifest check is meant to notice the added bytes. The program altered is not the
  // server's own, yet the server is replaced as well, since reuse requires the whole suite to
  // match.
  std::ofstream(home_.home() / "bin" / "zub-host-setup", std::ios::app) << "tampered";
  auto session = Connect();
  ASSERT_TRUE(session.ok()) << session.error();
  EXPECT_TRUE(*runtime_bundle::installed_matches(app_, home_.home(), "1.13.99"));
  EXPECT_NE(home_.server_pid(), old_pid);
}

TEST_F(LocalServerManager, UnusableMetadataPidsAreRefused) {
  // "accepted" false skips the polling, so each connect goes straight to the pid in the file.
  zub::testing::FakeZubServer older(zub::testing::scripted(
      {{"version", "1.0.0"},
       {"calls", {{"Shutdown", {{{"messages", {{{"json", {{"accepted", false}}}}}}}}}}}}));
  // Zero, a negative number, a fraction and a string each fail recorded_pid; null stands for a
  // document with no pid key at all.
  for (const json& pid : {json(0), json(-5), json(1.5), json("12"), json(nullptr)}) {
    json doc = {{"endpoint", older.endpoint()}};
    if (!pid.is_null()) doc["pid"] = pid;
    WriteMetadata(doc);
    EXPECT_EQ(Connect().error(), "旧服务发现文件缺少有效 pid") << pid.dump();
  }
}

TEST_F(LocalServerManager, ForgedPidsAreNeverSignalled) {
  zub::testing::FakeZubServer older(zub::testing::scripted(
      {{"version", "1.0.0"},
       {"calls", {{"Shutdown", {{{"messages", {{{"json", {{"accepted", false}}}}}}}}}}}}));
  const Bystander bystander;
  // Each pid fails another test of is_installed_server: the first is the caller itself, the second
  // runs the test program and not zub-server, and 1 is below the range. All three count as a
  // server that no longer runs, so the connect goes on and succeeds.
  for (const pid_t pid : {::getpid(), bystander.pid(), pid_t{1}}) {
    WriteMetadata({{"endpoint", older.endpoint()}, {"pid", pid}});
    home_.set_server_script(json::object());
    auto session = Connect();
    ASSERT_TRUE(session.ok()) << session.error();
    EXPECT_TRUE(Alive(bystander.pid()));
    // Stops the server that this round started, so the next round begins with only the fake one.
    home_.stop_server();
  }
}

TEST_F(LocalServerManager, MetadataGoneAfterARefusedShutdownIsAReadError) {
  zub::testing::FakeZubServer older(zub::testing::scripted(
      {{"version", "1.0.0"},
       {"calls", {{"Shutdown", {{{"messages", {{{"json", {{"accepted", false}}}}}}}}}}}}));
  // The pid's value plays no part, because the file is gone before it would be read.
  WriteMetadata({{"endpoint", older.endpoint()}, {"pid", 4242}});
  older.set_script(
      {{"version", "1.0.0"},
       {"calls", {{"Shutdown", {{{"messages", {{{"json", {{"accepted", false}}}}}}}}}}}});
  // Removed by "someone else" while the shutdown call is answered.
  std::thread remover([&] {
    // Waits until the Shutdown call has arrived, so the file is still there when connect_local
    // looks for the server and gone when it looks for the pid.
    older.wait_until([](const auto& calls) {
      return std::any_of(calls.begin(), calls.end(),
                         [](const auto& c) { return c.method == "Shutdown"; });
    });
    fs::remove(home_.metadata());
  });
  // The 300 ms delay holds the answer back long enough for the other thread to delete the file
  // first.
  older.set_script(
      {{"version", "1.0.0"},
       {"calls",
        {{"Shutdown", {{{"delay_ms", 300}, {"messages", {{{"json", {{"accepted", false}}}}}}}}}}}});
  const auto result = Connect();
  // Joined before the check, as destroying a thread that is still joinable ends the program.
  remover.join();
  // Only the start is compared; the rest is the system's own error text.
  EXPECT_THAT(result.error(), StartsWith("读取 \"" + home_.metadata().string() + "\" 失败: "));
}

TEST_F(LocalServerManager, ComponentVersionsReadFromOddOutput) {
  struct Case {
    std::string script;
    std::optional<std::string> version;
  };
  // The second case splits at a tab and a newline and passes over "1.13", which has only two
  // parts. The fourth prints a good version but exits with 3. The last has a capital V and a
  // version of four parts, and neither is accepted.
  const std::vector<Case> cases = {
      {"echo 'zub-server v1.13.99 build 7'", "v1.13.99"},
      {"printf 'x\\t1.13\\n 2.0.0-rc1 '", "2.0.0-rc1"},
      {"echo 'no version here'", std::nullopt},
      {"echo 'zub-server 1.13.99'; exit 3", std::nullopt},
      {"echo 'V1.13.99 1.13.99.1'", std::nullopt},
  };
  for (const Case& c : cases) {
    WriteProgram("zub-server", c.script);
    const auto versions = installed_component_versions();
    if (c.version) {
      ASSERT_EQ(versions.size(), 1u) << c.script;
      EXPECT_EQ(versions[0].second, *c.version) << c.script;
    } else {
      EXPECT_TRUE(versions.empty()) << c.script;
    }
  }
  WriteProgram("zub-server", "echo v1.13.99");
  WriteProgram("zub-exec", "echo 1.13.99-dev");
  EXPECT_EQ(installed_suite_version(), std::nullopt);  // only two answered
  WriteProgram("zub-host-setup", "echo 1.13.98");
  EXPECT_EQ(installed_suite_version(), std::nullopt);  // they differ
  // "1.13.99+meta" and "1.13.99-dev" both compare equal to "v1.13.99", so the suite has one
  // version, given in zub-server's words.
  WriteProgram("zub-host-setup", "echo 'zub-host-setup 1.13.99+meta'");
  EXPECT_EQ(installed_suite_version(), "v1.13.99");
}

TEST_F(LocalServerManager, NewerInstalledPiecesAreNeverDowngraded) {
  // The versions differ, so there is no suite version to compare; the check of single components
  // must catch zub-exec.
  WriteProgram("zub-server", "echo 1.13.99");
  WriteProgram("zub-exec", "echo 1.14.0");
  WriteProgram("zub-host-setup", "echo 1.13.99");
  EXPECT_EQ(Connect().error(),
            "Zub Console 1.13.99 低于本机组件 zub-exec 1.14.0，拒绝降级。请先更新 Console");
  WriteProgram("zub-exec", "echo 2.0.0");
  WriteProgram("zub-server", "echo 2.0.0");
  WriteProgram("zub-host-setup", "echo 2.0.0");
  // With all three newer, the message names zub-server because it comes first in suite order.
  EXPECT_THAT(Connect().error(), StartsWith("Zub Console 1.13.99 低于本机组件 zub-server 2.0.0"));
  EXPECT_FALSE(home_.server_pid());
}

TEST(LocalPidRunning, ZombiesAndMissingProcessesDoNotRun) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  // The exited child stays a zombie until waitpid. The loop gives it up to 200 × 5 ms, 1 second,
  // to get there.
  for (int i = 0; i < 200 && !zub::testing::LocalHome::is_zombie(child); ++i) ::usleep(5000);
  EXPECT_FALSE(local_pid_running(static_cast<std::uint64_t>(child)));
  ::waitpid(child, nullptr, 0);
  // Once reaped the pid no longer exists, so now the probe itself fails, not the look at the
  // process state.
  EXPECT_FALSE(local_pid_running(static_cast<std::uint64_t>(child)));
  EXPECT_TRUE(local_pid_running(static_cast<std::uint64_t>(::getpid())));
}

}  // namespace
}  // namespace zub::connections
