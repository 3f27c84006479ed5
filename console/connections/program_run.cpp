/*
 * Spawns a child with posix_spawn, optionally collects its standard output through a pipe, and
 * turns its wait status into a ProgramExit. The pipe is drained to end of file before the wait, so
 * a child with much output cannot block on a full pipe while the parent waits for it. Both pipe
 * ends are closed on the spawn failure path too.
 */
#include "console/connections/program_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "console/file_ops.h"

extern char** environ;

namespace zub::connections {

zub::Result<ProgramExit> run_program(const std::vector<std::string>& argv, bool capture) {
  std::vector<char*> args;
  // These pointers borrow from `argv`, which must hold at least the program name and outlive the
  // spawn.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int pipe_fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (capture) {
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      return zub::Err(console::os_error_text(errno));
    }
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The copy on descriptor 1 loses close-on-exec, while the original pipe ends close when the
    // program starts.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  const bool has_slash = argv[0].find('/') != std::string::npos;
  const int error = has_slash
                        ? posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ)
                        : posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held this write end, the read loop would never see end of file.
  if (capture) ::close(pipe_fds[1]);
  if (error != 0) {
    if (capture) ::close(pipe_fds[0]);
    return zub::Err(console::os_error_text(error));
  }
  ProgramExit result;
  if (capture) {
    char buffer[4096];
    while (true) {
      const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      result.output.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipe_fds[0]);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace zub::connections
