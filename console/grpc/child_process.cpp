/*
 * Ends and collects one child process. A pid_ above zero marks a child still owned; once it is
 * collected or moved out, pid_ becomes -1, so this object no longer signals or waits for it.
 */
#include "console/grpc/child_process.h"

#include <sys/wait.h>

#include <cerrno>
#include <csignal>

namespace zub::grpc {

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    kill_and_reap();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

std::optional<int> ChildProcess::exit_status() {
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  pid_t done = 0;
  while ((done = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (done != pid_) return std::nullopt;
  pid_ = -1;
  // A child killed by signal 9 reports 128 + 9 = 137, as a shell would.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void ChildProcess::kill_and_reap() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace zub::grpc
