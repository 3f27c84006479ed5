// The "ssh" connection kind end to end: a real sshd on 127.0.0.1 with keys
// made for the test, an `ssh` first on the search path that adds the test's
// configuration and runs the real client, the stand-in local server that
// readies the target, and a fake Zub server on the target's fixed port.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "console/commands/command_driver.h"
#include "console/connections/ssh_tunnel.h"
#include "console/grpc/session.h"
#include "testing/fake_zub_server/fake_zub_server.h"
#include "testing/local_home/local_home.h"

// POSIX leaves it to the program to declare this. It hands the test's environment on to sshd.
extern char** environ;

namespace zub::connections {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Returns the raw wait status, not an exit code, so callers compare it only with 0.
int Shell(const std::string& command) { return std::system(command.c_str()); }

// The port in the address stays 0, which makes the kernel pick an unused one; getsockname then
// tells which.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Children of this process whose program is `ssh`.
std::vector<pid_t> SshChildren() {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  while (dirent* e = ::readdir(proc)) {
    // atoi gives 0 for entries such as "self", which the next line skips.
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    // The process may end between open and read; reading through the stream
    // (not its buffer) turns that into an empty text instead of an exception.
    std::string text;
    std::getline(in, text);
    // The line looks like "123 (ssh) S 45 ...". A program name may itself contain a parenthesis,
    // so the name ends at the last closing one, not the first.
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = text.substr(open + 1, close - open - 1);
    // Skipping two characters passes the parenthesis and the space, leaving the state letter and
    // then the parent's pid.
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    // An ended child that nobody has waited for still has its entry here, so an empty answer means
    // that ssh was reaped as well as stopped.
    if (comm == "ssh" && parent == ::getpid()) out.push_back(pid);
  }
  ::closedir(proc);
  return out;
}

// SetUp makes the keys and configuration files, puts the wrapper on the search path, starts sshd
// and waits until a login works. Tests then script the local server through home_, start the
// target with ServeTarget where they need one, and run commands with Call.
class SshConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves SetUp at once but TearDown still runs, so TearDown must cope with sshd_ at -1
    // and an empty old_path_.
    if (::geteuid() != 0) GTEST_SKIP() << "sshd on loopback needs root here";
    dir_ = home_.scratch() / "ssh";
    fs::create_directories(dir_ / "bin");
    ::mkdir("/run/sshd", 0755);
    ASSERT_EQ(Shell("ssh-keygen -q -t ed25519 -N '' -f " + (dir_ / "host_key").string()), 0);
    ASSERT_EQ(Shell("ssh-keygen -q -t ed25519 -N '' -f " + (dir_ / "user_key").string()), 0);
    fs::copy_file(dir_ / "user_key.pub", dir_ / "authorized_keys");
    // The same port goes into the sshd configuration, the known_hosts entry and the client
    // configuration; login works only while the three agree.
    const int port = FreePort();
    std::ofstream(dir_ / "sshd_config")
        << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << (dir_ / "host_key").string()
        << "\nAuthorizedKeysFile " << (dir_ / "authorized_keys").string()
        << "\nPidFile none\nUsePAM no\nStrictModes no\nPasswordAuthentication no\n"
           "KbdInteractiveAuthentication no\nPermitRootLogin yes\nAllowTcpForwarding yes\n"
           "LogLevel ERROR\n";
    std::string host_key;
    // The public key file reads "type key comment". The second extraction overwrites the type with
    // the key, and the type is written out again by hand in known_hosts.
    std::ifstream(dir_ / "host_key.pub") >> host_key >> host_key;
    std::ofstream(dir_ / "known_hosts")
        << "[127.0.0.1]:" << port << " ssh-ed25519 " << host_key << "\n";
    // "Host *" sends whatever name a test uses to the sshd on loopback. BatchMode makes a refused
    // login end ssh instead of asking for a password, and ExitOnForwardFailure ends it when the
    // local port cannot be bound.
    std::ofstream(dir_ / "ssh_config")
        << "Host *\n  HostName 127.0.0.1\n  Port " << port << "\n  IdentityFile "
        << (dir_ / "user_key").string() << "\n  IdentitiesOnly yes\n  UserKnownHostsFile "
        << (dir_ / "known_hosts").string()
        << "\n  StrictHostKeyChecking yes\n  BatchMode yes\n  ExitOnForwardFailure yes\n";
    // The real client is named by its full path, since a bare "ssh" would find this script again.
    // With exec the client keeps the script's pid, so it remains a direct child of the process
    // that started it.
    std::ofstream(dir_ / "bin" / "ssh")
        << "#!/bin/sh\nexec /usr/bin/ssh -F " << (dir_ / "ssh_config").string() << " \"$@\"\n";
    ::chmod((dir_ / "bin" / "ssh").c_str(), 0755);
    old_path_ = std::getenv("PATH");
    setenv("PATH", ((dir_ / "bin").string() + ":" + old_path_).c_str(), 1);

    // These strings are kept in variables because argv points into them until the spawn.
    const std::string config = (dir_ / "sshd_config").string();
    const std::string log = (dir_ / "sshd.log").string();
    // With -D sshd stays in the foreground, so the spawned pid is the server itself and TearDown
    // can end it. The full path matters because sshd refuses to re-execute itself from a relative
    // one. -e sends its log to stderr, which goes to sshd.log.
    char* argv[] = {const_cast<char*>("/usr/sbin/sshd"),
                    const_cast<char*>("-D"),
                    const_cast<char*>("-e"),
                    const_cast<char*>("-f"),
                    const_cast<char*>(config.c_str()),
                    nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(posix_spawn(&sshd_, argv[0], &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // A complete login is tried, not just the port, so that keys and configuration are known to
    // work. The pauses add up to 5 seconds at most: 200 times 25 ms.
    for (int i = 0; i < 200 && Shell("/usr/bin/ssh -F " + (dir_ / "ssh_config").string() +
                                     " root@target true 2>/dev/null") != 0;
         ++i) {
      ::usleep(25000);
    }
    driver_->app().set_resource_dir(ZUB_BUNDLE_DIR);
  }

  void TearDown() override {
    // The driver goes first, so that a session still open ends its ssh while sshd is running.
    driver_.reset();
    if (sshd_ > 0) {
      ::kill(sshd_, SIGTERM);
      ::waitpid(sshd_, nullptr, 0);
    }
    if (!old_path_.empty()) setenv("PATH", old_path_.c_str(), 1);
  }

  // The target's Zub server on its fixed loopback port.
  void ServeTarget(json script) {
    auto options = zub::testing::scripted(std::move(script));
    // This must equal kForwardRemotePort, the port at the far end of each forward.
    options.address = "127.0.0.1:47653";
    target_.reset();  // the port is free only once the previous target is gone
    target_ = std::make_unique<zub::testing::FakeZubServer>(options);
  }

  // The host "ignored" and port 1 lead nowhere, so a connect that used them instead of the ssh
  // fields could not reach the target.
  json Args(const std::string& host, const std::string& user = "root") {
    return {{"kind", "ssh"},   {"host", "ignored"}, {"port", 1},          {"sshHost", host},
            {"sshUser", user}, {"tls", false},      {"tlsServerName", ""}};
  }
  commands::CommandResult Call(const std::string& name, const json& args = json::object()) {
    return driver_->call(name, args, std::chrono::seconds(60)).result;
  }
  // Gives one line per Invoke or RunOperation, in the form "name root plane payload". Other
  // recorded methods are left out, so that tests can compare the exact sequence of work.
  std::vector<std::string> LocalRequests() const {
    std::vector<std::string> out;
    for (const auto& r : zub::testing::read_recorded_requests(home_.record())) {
      if (r.method == "Invoke" || r.method == "RunOperation") {
        out.push_back(r.inner + " " + r.project_root + " " + r.workspace_plane + " " + r.payload);
      }
    }
    return out;
  }

  zub::testing::LocalHome home_;
  fs::path dir_;
  std::string old_path_;
  // Stays -1 until the spawn succeeds. TearDown checks for a positive value because kill with -1
  // would signal every process that root may reach.
  pid_t sshd_ = -1;
  std::unique_ptr<zub::testing::FakeZubServer> target_;
  std::unique_ptr<commands::CommandDriver> driver_ = std::make_unique<commands::CommandDriver>();
};

// 1.13.0 is older than the Console's 1.13.99, which is what sets off the upgrade.
const char* kProbeOlder = R"({"ZubInstalled":true,"ZubVersion":"1.13.0","ListenReady":true})";

TEST_F(SshConnect, UpgradesTheTargetForwardsAndEndsTheTunnelWithTheSession) {
  ServeTarget({{"unlocked", true}});
  home_.set_server_script(
      {{"methods", {{"probe_remote_host", {{{"messages", {{{"result_text", kProbeOlder}}}}}}}}}});
  // The blanks around the name are trimmed and the user is put in front, giving "root@Target". The
  // payloads keep the capital letter, while the device root uses lower case.
  auto ping = Call("connect_target", Args(" Target "));
  ASSERT_TRUE(ping.ok()) << ping.error();
  EXPECT_EQ(ping->dump(),
            R"({"version":"1.13.99","instance_id":"fake-zub-server","unlocked":false})");
  const std::string target = R"({"Alias":"root@Target","Host":"","Port":0,"User":""})";
  // The order matters: probe, then upgrade, then make sure the service runs. The probe reports
  // versions without a "v", but the version asked for has one.
  EXPECT_THAT(LocalRequests(),
              ElementsAre("probe_remote_host device:root@target global " + target,
                          "provision_remote_host device:root@target global "
                          R"({"Alias":"root@Target","Confirm":"","Confirmed":false,"Target":)" +
                              target + R"(,"Version":"v1.13.99"})",
                          "ensure_remote_service device:root@target global " + target));
  ASSERT_EQ(SshChildren().size(), 1u);
  auto pinged = Call("ping_server");
  ASSERT_TRUE(pinged.ok()) << pinged.error();
  EXPECT_EQ((*pinged)["unlocked"], true);
  EXPECT_EQ(target_->calls("Ping").size(), 2u);
  ASSERT_TRUE(Call("disconnect")->is_null());
  // There is no waiting here: ssh must be gone by the time disconnect returns.
  EXPECT_TRUE(SshChildren().empty());
}

TEST_F(SshConnect, FailedConnectLeavesNoSshBehind) {
  // The target still reports 1.12.0 after the upgrade step. That version is read through the
  // forward, so ssh was running when the connect failed.
  ServeTarget({{"version", "1.12.0"}});
  home_.set_server_script(json::object());
  EXPECT_EQ(Call("connect_target", Args("target")).error(),
            "目标运行时初始化后仍未与 Console 对齐：Console 1.13.99 / 服务 1.12.0");
  EXPECT_TRUE(SshChildren().empty());
  // A failed connect must not leave a session in the state.
  EXPECT_EQ(*driver_->state().session.lock(), nullptr);
  // An unknown user: ssh exits, and its exit is the error.
  ServeTarget(json::object());
  EXPECT_THAT(Call("connect_target", Args("target", "nobody-here")).error(),
              HasSubstr("ssh 失败: "));
  EXPECT_TRUE(SshChildren().empty());
}

TEST_F(SshConnect, TargetsTheLocalServerRefusesStopTheConnect) {
  struct Case {
    std::string probe;
    std::string error;
  };
  // The first target has the right version but is not ready to listen, the second is newer than
  // the Console, and the third leaves out its version. Column 40 in the last message is the
  // closing brace of that text. No target is served in this test, so the refusals rest on the
  // probe's answer alone.
  const std::vector<Case> cases = {
      {R"({"ZubInstalled":true,"ZubVersion":"1.13.99","ListenReady":false})",
       "目标端尚未初始化，请先在连接页完成一次“一键部署”"},
      {R"({"ZubInstalled":true,"ZubVersion":"1.14.0","ListenReady":true})",
       "Zub Console 1.13.99 低于目标服务 1.14.0，拒绝连接。请先更新 Console"},
      {R"({"ZubInstalled":true,"ListenReady":true})",
       "解析远端探测结果失败: missing field `ZubVersion` at line 1 column 40"},
  };
  for (const Case& c : cases) {
    home_.set_server_script(
        {{"methods", {{"probe_remote_host", {{{"messages", {{{"result_text", c.probe}}}}}}}}}});
    // Stopped after each change of script, so that no server from the previous case answers the
    // next connect.
    home_.stop_server();
    EXPECT_EQ(Call("connect_target", Args("target")).error(), c.error) << c.probe;
    EXPECT_TRUE(SshChildren().empty());
  }
  // Now the probe passes and the upgrade itself ends with an error, whose text is appended to the
  // message.
  home_.set_server_script(
      {{"methods", {{"probe_remote_host", {{{"messages", {{{"result_text", kProbeOlder}}}}}}}}},
       {"operations",
        {{"provision_remote_host",
          {{{"messages", {{{"json", {{"done", true}, {"error", "磁盘已满"}}}}}}}}}}}});
  home_.stop_server();
  EXPECT_EQ(Call("connect_target", Args("target")).error(), "远端运行时自动升级失败: 磁盘已满");
}

TEST(SshForwardArguments, ExactArgumentsAndRefusedOptions) {
  struct Case {
    std::string destination;
    std::vector<std::string> args;  // empty: refused
  };
  // A port after the colon becomes -p, and "+22" is read as 22; without a port, -p is left out.
  // The refused cases put the dash at the start of the host, after the "@", and at the start of
  // the user.
  const std::vector<Case> cases = {
      {"me@host:2222", {"-N", "-L", "37001:127.0.0.1:47653", "-p", "2222", "me@host"}},
      {" host ", {"-N", "-L", "37001:127.0.0.1:47653", "host"}},
      {"host:+22", {"-N", "-L", "37001:127.0.0.1:47653", "-p", "22", "host"}},
      {"-oProxyCommand=x", {}},
      {"me@-oProxyCommand=x", {}},
      {"-me@host:22", {}},
  };
  for (const Case& c : cases) {
    auto args = ssh_forward_arguments(c.destination, 37001);
    if (c.args.empty()) {
      EXPECT_THAT(args.error(), HasSubstr("SSH 目标不能以 \"-\" 开头")) << c.destination;
    } else {
      ASSERT_TRUE(args.ok()) << c.destination;
      EXPECT_EQ(*args, c.args) << c.destination;
    }
  }
}

}  // namespace
}  // namespace zub::connections
