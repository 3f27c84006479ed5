/*
 * Starts programs with posix_spawn and either lets them go or follows them to a deadline. Both
 * ways prepare the child's signals and descriptors in a SpawnSetup, which has to live until the
 * spawn call has returned. runScript then feeds both output streams through one pipe and takes
 * turns between waitpid and poll in a single thread, whereas startDetached returns the process id
 * and leaves waiting to its caller.
 */
#include "quorix/internal/updater/process_unix.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "quorix/internal/updater/error.h"

extern char** environ;

namespace quorix::updater {
namespace {

using Clock = std::chrono::steady_clock;

// How long the output of a program that has exited is still read.
constexpr auto kOutputGrace = std::chrono::milliseconds(500);
// Longest wait honoured; longer timeouts are as good as none.
constexpr auto kLongestTimeout = std::chrono::hours(24 * 365 * 10);

// Frees both spawn objects on each way out; a copy would free them twice. The child carries out
// file actions in the order they were added.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Empty mask and default dispositions for what this program blocks or
  // ignores; `extra_flags` adds a session or a process group.
  void Signals(short extra_flags) {
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attr_, &empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, so each one has to be named here.
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setflags(
        &attr_, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags));
  }

  posix_spawnattr_t* attr() { return &attr_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

// The pointers lead into `program` and `args`, which must stay alive and unchanged until the
// spawn.
std::vector<char*> Argv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

std::string Describe(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(name[0]));
    return "signal: " + name;
  }
  return "exit status unknown";
}

// Keeps the last kScriptOutputCap bytes of what arrives.
void Keep(std::string& out, const char* data, size_t n) {
  out.append(data, n);
  // Cutting only above 128 KiB saves moving the bytes on each read; runScript makes the last cut
  // to 64 KiB.
  if (out.size() > 2 * kScriptOutputCap) out.erase(0, out.size() - kScriptOutputCap);
}

}  // namespace

bool processAlive(int pid) {
  // To kill, 0 and negative ids mean groups of processes or all of them.
  if (pid <= 1 || pid == ::getpid()) return false;
  if (::kill(pid, 0) == 0) return true;
  return errno == EPERM;
}

Result<pid_t> startDetached(const DetachedStart& start) {
  SpawnSetup setup;
  setup.Signals(start.new_session ? POSIX_SPAWN_SETSID : 0);
  posix_spawn_file_actions_addopen(setup.actions(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(setup.actions(), 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(setup.actions(), 1, 2);
  // A detached program outlives us: it must not keep any descriptor we were
  // handed (a host's pipe would never see its end).
  posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3);
  if (!start.workdir.empty()) {
    posix_spawn_file_actions_addchdir_np(setup.actions(), start.workdir.c_str());
  }
  auto argv = Argv(start.program, start.args);
  pid_t pid = 0;
  // The error number is the return value; errno is not used.
  const int err =
      posix_spawn(&pid, start.program.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
  if (err != 0) return osError("start", start.program, err);
  return pid;
}

ScriptRun runScript(const std::string& program, const std::vector<std::string>& args,
                    const std::string& workdir, std::chrono::nanoseconds timeout) {
  ScriptRun run;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    run.failure = osError("pipe", program, errno);
    return run;
  }
  SpawnSetup setup;
  setup.Signals(POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group with the child's own id, which the kill of -pid at the deadline
  // relies on.
  posix_spawnattr_setpgroup(setup.attr(), 0);
  posix_spawn_file_actions_addopen(setup.actions(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(setup.actions(), fds[1], 1);
  posix_spawn_file_actions_adddup2(setup.actions(), fds[1], 2);
  // Has to follow the dup2 calls, as it closes the pipe's own descriptors in the child.
  posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3);
  if (!workdir.empty()) posix_spawn_file_actions_addchdir_np(setup.actions(), workdir.c_str());
  auto argv = Argv(program, args);
  pid_t pid = 0;
  const bool search = program.find('/') == std::string::npos;
  const int err =
      search
          ? posix_spawnp(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), environ)
          : posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
  ::close(fds[1]);
  if (err != 0) {
    ::close(fds[0]);
    run.failure = osError("start", program, err);
    return run;
  }

  // Capped before the sum, which a huge timeout would overflow into a deadline long past.
  const auto deadline = Clock::now() + std::min<std::chrono::nanoseconds>(timeout, kLongestTimeout);
  Clock::time_point stop_reading = deadline;
  bool exited = false;
  bool closed = false;
  bool killed = false;
  int status = 0;
  char buffer[16 << 10];
  // Either may come first: a script can close its output and run on, or exit and leave a child
  // holding the pipe.
  while (!(exited && closed)) {
    if (!exited && ::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      // An exit 100 ms before the deadline leaves 100 ms for reading, not 500.
      stop_reading = std::min(deadline, Clock::now() + kOutputGrace);
      continue;
    }
    const auto now = Clock::now();
    if (!exited && now >= deadline) {
      ::kill(-pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      exited = killed = true;
      break;
    }
    if (exited && now >= stop_reading) break;
    // While the program runs, look at it at least every 20 ms.
    auto wait = (exited ? stop_reading : deadline) - now;
    if (!exited) wait = std::min<Clock::duration>(wait, std::chrono::milliseconds(20));
    // Rounded up, since 0.4 ms cut to 0 would make poll return at once, over and over.
    const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
    // Polling a pipe at its end would return at once, so this only sleeps.
    if (closed) {
      ::poll(nullptr, 0, ms);
      continue;
    }
    pollfd p{fds[0], POLLIN, 0};
    // Timeouts and interruptions both go back to the exit and deadline checks.
    if (::poll(&p, 1, ms) <= 0) continue;
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      Keep(run.output, buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      closed = true;
    }
  }
  // What is already in the pipe still belongs to the output.
  if (!closed) {
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    // Bounded: a writer outside the killed group may never stop.
    size_t drained = 0;
    // An empty pipe now gives -1 instead of blocking, which ends the loop.
    ssize_t n;
    while (drained < 2 * kScriptOutputCap && (n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
      Keep(run.output, buffer, static_cast<size_t>(n));
      drained += static_cast<size_t>(n);
    }
  }
  ::close(fds[0]);
  if (run.output.size() > kScriptOutputCap) {
    run.output.erase(0, run.output.size() - kScriptOutputCap);
  }
  // A kill at the deadline is a failure whatever status the wait returned.
  if (killed || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    run.failure = Error::New(Describe(status));
  }
  return run;
}

}  // namespace quorix::updater
