/*
 * Turns a destination into ssh arguments, spawns the client and returns its process once the local
 * end of the forward answers. The arguments are built first, so a refused destination starts no
 * process. After the spawn, the port and the child's exit status are checked in turn. No state is
 * kept between calls.
 */
#include "console/connections/ssh_tunnel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "console/file_ops.h"
#include "console/helpers.h"

extern char** environ;

namespace zub::connections {

namespace {

bool port_accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// Pid 12345 gives 37345. The value stays within 37000 to 37999 and is the same for the life of the
// process.
std::uint16_t forward_local_port() { return static_cast<std::uint16_t>(37000 + ::getpid() % 1000); }

zub::Result<std::vector<std::string>> ssh_forward_arguments(std::string_view destination,
                                                            std::uint16_t local_port) {
  const console::DialTarget dial = console::ssh_dial_target(destination);
  const std::size_t at = dial.host.rfind('@');
  // In "me@-x" the whole text starts with "m", so the part after the last "@" needs its own check.
  const std::string host_part = at == std::string::npos ? dial.host : dial.host.substr(at + 1);
  if (dial.host.starts_with('-') || host_part.starts_with('-')) {
    return zub::Err("SSH 目标不能以 \"-\" 开头: " + dial.host);
  }
  std::vector<std::string> args = {
      "-N", "-L", std::to_string(local_port) + ":127.0.0.1:" + std::to_string(kForwardRemotePort)};
  if (dial.port) {
    args.push_back("-p");
    args.push_back(std::to_string(*dial.port));
  }
  args.push_back(dial.host);
  return args;
}

zub::Result<grpc::ChildProcess> start_ssh_forward(std::string_view destination,
                                                  std::uint16_t local_port) {
  auto args = ssh_forward_arguments(destination, local_port);
  if (!args) return std::move(args).take_error();
  // The pointers lead into the strings of args, which must stay unchanged until the spawn; the
  // list ends with the null that posix_spawnp requires.
  std::vector<char*> argv = {const_cast<char*>("ssh")};
  for (auto& a : *args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, "ssh", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return zub::Err("ssh 失败: " + console::os_error_text(error));
  grpc::ChildProcess child(pid);

  std::this_thread::sleep_for(kForwardSettle);
  // A real handshake often outlasts the settle time: wait for the forward.
  const auto limit = std::chrono::steady_clock::now() + kForwardReadyLimit;
  while (!port_accepts(local_port)) {
    if (auto status = child.exit_status()) {
      return zub::Err("ssh 失败: 进程已退出（状态 " + std::to_string(*status) + "）");
    }
    // At the limit the running child is returned all the same, so success does not prove that the
    // port answers.
    if (std::chrono::steady_clock::now() >= limit) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return child;
}

}  // namespace zub::connections
