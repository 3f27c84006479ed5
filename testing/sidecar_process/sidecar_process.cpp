/*
 * Runs a child process with its three standard streams on pipes and exchanges framed protobuf
 * messages with it. A single poll loop in Run feeds the input and drains both outputs together, so
 * neither side blocks for good on a full pipe; the child is then reaped and its end recorded.
 * Frame builds bytes fit for the input, and DecodeEvents parses the collected standard output.
 */
#include "testing/sidecar_process/sidecar_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "quorix/internal/ipc/frame.h"

extern char** environ;

namespace zub::sidecar_process {

Outcome Run(const std::string& program, std::vector<std::string> args, const std::string& input,
            const SpawnOptions& opts) {
  // Applies to the whole process and stays set: writing to a child that closed its stdin then
  // fails with an error instead of killing the caller.
  signal(SIGPIPE, SIG_IGN);
  Outcome run;
  int in[2], out[2], err[2];
  // Close-on-exec keeps the caller's pipe ends out of the child, which would otherwise hold its
  // own stdin open and miss its end. The dup2 copies on 0, 1 and 2 lack the flag and survive.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    run.err = "pipe failed";
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  // Taken after the insert, which may move the strings these pointers refer to.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_entries;
  for (char** e = environ; *e != nullptr; ++e) env_entries.emplace_back(*e);
  for (const std::string& entry : opts.env) {
    // Keeping the "=" makes the match exact: "A=1" gives "A=", which removes "A=0" but leaves
    // "AB=2".
    const std::string name = entry.substr(0, entry.find('=')) + "=";
    std::erase_if(env_entries, [&](const std::string& e) { return e.starts_with(name); });
    env_entries.push_back(entry);
  }
  std::vector<char*> envp;
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // With these write ends still open here, reading the outputs would not reach end of file after
  // the child exits.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    run.err = "posix_spawn failed";
    return run;
  }
  if (opts.before_input) opts.before_input(pid);
  if (opts.close_stdout_early) {
    close(out[0]);
    out[0] = -1;
  }
  // A large input is written in parts as the pipe has room, leaving the loop free to read output
  // meanwhile.
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  size_t written = 0;
  int stdin_fd = in[1];
  // Empty input is never polled for writing, so the close inside the loop would not be reached.
  if (input.empty() && opts.close_stdin) {
    close(stdin_fd);
    stdin_fd = -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + opts.limit;
  bool timed_out = false;
  while (out[0] >= 0 || err[0] >= 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    // poll skips negative descriptors, which is how closed streams and finished input drop out.
    // The 100 ms timeout lets the deadline be checked while the child is silent.
    pollfd fds[3] = {{out[0], POLLIN, 0},
                     {err[0], POLLIN, 0},
                     {written < input.size() ? stdin_fd : -1, POLLOUT, 0}};
    poll(fds, 3, 100);
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? run.out : run.err).append(buf, static_cast<size_t>(n));
        if (i == 0 && opts.on_output) opts.on_output(pid, run.out);
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        (i == 0 ? out[0] : err[0]) = -1;
      }
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      const ssize_t n = write(stdin_fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN) written = input.size();  // the sidecar stopped reading
      if (written == input.size() && opts.close_stdin) {
        close(stdin_fd);
        stdin_fd = -1;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (stdin_fd >= 0) close(stdin_fd);
  if (out[0] >= 0) close(out[0]);
  if (err[0] >= 0) close(err[0]);
  // Exit code 3 gives status 3 and signal 0; death by SIGKILL gives -1 and 9.
  run.status = WIFEXITED(status) && !timed_out ? WEXITSTATUS(status) : -1;
  run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  if (timed_out) run.err += "[timed out]";
  return run;
}

std::string Frame(const google::protobuf::Message& message) {
  return quorix::ipc::EncodeFrame(message.SerializeAsString());
}

// Events are appended, and those decoded before a bad frame stay in `events`.
bool DecodeEvents(const std::string& out, std::vector<quorix::updater::v1::UpdaterEvent>* events,
                  std::string* error) {
  quorix::ipc::StringReader in(out);
  while (true) {
    quorix::updater::v1::UpdaterEvent event;
    quorix::Error err = quorix::ipc::ReadFrame(in, event);
    if (err.Is(quorix::ipc::kEndOfInput)) return true;
    if (err) {
      *error = err.text();
      return false;
    }
    events->push_back(std::move(event));
  }
}

}  // namespace zub::sidecar_process
