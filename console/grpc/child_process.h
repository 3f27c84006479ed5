// Ownership of a started child process (the SSH client of a tunnel): ending
// the owner kills and reaps the child, so no zombie is left behind.
#pragma once

#include <sys/types.h>

#include <optional>

namespace zub::grpc {

class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ~ChildProcess() { kill_and_reap(); }
  ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status when the child has ended (it is then collected and this
  // object owns nothing more); none while it runs.
  std::optional<int> exit_status();
  // SIGKILL, then collect its exit status; a failure to signal is ignored.
  void kill_and_reap();

 private:
  pid_t pid_;
};

}  // namespace zub::grpc
