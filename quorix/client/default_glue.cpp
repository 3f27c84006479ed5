/*
 * Looks for the helper program in a ranked list of places, runs it as a child process with pipes
 * on its standard input and output, and can kill that child from another thread. A run writes its
 * whole input first, then alternates between reading output and passing decoded events to the
 * callback, and collects the exit status last. run and cancel share the child through child_:
 * mutex_ guards the pointer, and the child's own mutex keeps its pid from being signalled once it
 * was waited for.
 */
#include "quorix/client/default_glue.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "quorix/client/frame_decoder.h"

extern char** environ;

namespace quorix::client {

namespace fs = std::filesystem;

namespace {

// Only a read size, not a limit on frames: FrameDecoder joins a frame that spans several reads.
constexpr size_t kReadChunk = 8192;

// "<system text> (os error N)", the form every operating-system failure of
// a run takes.
Error OsError(int err) {
  return Error::New(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
}

bool IsRegularFile(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::string ExitStatusText(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    std::string text = "signal: " + std::to_string(sig);
    // sigabbrev_np gives the name without its prefix, so signal 9 becomes "signal: 9 (SIGKILL)"; a
    // number it has no name for stands alone.
    if (const char* abbrev = sigabbrev_np(sig); abbrev != nullptr) {
      text += std::string(" (SIG") + abbrev + ")";
    }
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "unknown wait status " + std::to_string(status);
}

// Waits for a child nobody will wait for any more, so it never stays a zombie.
void ReapInBackground(pid_t pid) {
  std::thread([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// Writes all of `input` to `fd`. SIGPIPE is held back for this thread while
// writing, so a child that is already gone gives EPIPE instead of ending the
// console.
Error WriteAll(int fd, std::string_view input) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  // While blocked, a SIGPIPE stays pending on this thread and write returns EPIPE; other threads
  // keep their own masks.
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  Error result;
  size_t done = 0;
  while (done < input.size()) {
    const ssize_t n = ::write(fd, input.data() + done, input.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = OsError(errno);
      break;
    }
    done += static_cast<size_t>(n);
  }
  // If the caller already had SIGPIPE blocked, a pending one may be the caller's own and is left
  // alone.
  if (result && !sigismember(&old_set, SIGPIPE)) {
    // Drop the SIGPIPE this write raised, if any, before unblocking.
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return result;
}

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

}  // namespace

Result<fs::path> DefaultGlue::locate(const pb::Runtime& runtime) {
  // Order is priority: a sidecar_path that names a directory, for example, is passed over and
  // $QUORIX_UPDATER is tried next.
  std::vector<fs::path> candidates;
  if (!runtime.sidecar_path().empty()) candidates.emplace_back(runtime.sidecar_path());
  if (const char* env = std::getenv("QUORIX_UPDATER"); env != nullptr) candidates.emplace_back(env);
  const bool has_root = runtime.has_install() && !runtime.install().install_root().empty();
  if (has_root) candidates.push_back(fs::path(runtime.install().install_root()) / "quorix-updater");
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && self.has_parent_path()) candidates.push_back(self.parent_path() / "quorix-updater");
  if (has_root && !runtime.install().sidecar_relpath().empty()) {
    // An absolute relative path stands for itself under operator/.
    candidates.push_back(fs::path(runtime.install().install_root()) /
                         runtime.install().sidecar_relpath());
  }
  for (const fs::path& candidate : candidates) {
    if (IsRegularFile(candidate)) return candidate;
  }
  return Error::New("sidecar not found", kNotFound);
}

Error DefaultGlue::run(const fs::path& program, const std::vector<std::string>& args,
                       std::string_view input, const EventCallback& on_event) {
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return OsError(errno);
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    // Saved before the closes, which may overwrite errno.
    const int err = errno;
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return OsError(err);
  }
  FileActions actions;
  // dup2 leaves close-on-exec off on the copies, so they survive exec while the O_CLOEXEC
  // originals close.
  posix_spawn_file_actions_adddup2(actions.get(), in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), out_pipe[1], STDOUT_FILENO);

  std::vector<std::string> argv_text;
  argv_text.push_back(program.string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once argv_text is complete, since a later push_back could move the
  // strings they point into.
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno. The child's pipe ends are
  // closed right after it, since a write end left open in this process would keep read from ever
  // reporting the end of the output.
  const int spawn_err =
      ::posix_spawn(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (spawn_err != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    return OsError(spawn_err);
  }

  Error written = WriteAll(in_pipe[1], input);
  ::close(in_pipe[1]);
  // child_ is not set yet, so the bare pid goes to the background waiter.
  if (written) {
    ::close(out_pipe[0]);
    ReapInBackground(pid);
    return written;
  }

  auto child = std::make_shared<Child>();
  child->pid = pid;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    child_ = child;
  }

  Error result;
  FrameDecoder decoder;
  std::array<char, kReadChunk> buffer;
  for (;;) {
    const ssize_t n = ::read(out_pipe[0], buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      result = OsError(errno);
      child->hand_to_reaper();
      break;
    }
    if (n == 0) {
      // Held across waitpid and the flag: once the child is reaped its pid may go to another
      // process, and cancel must not send its kill in between.
      std::lock_guard<std::mutex> wait_guard(child->mutex);
      int status = 0;
      pid_t waited;
      while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
      }
      if (waited < 0) {
        result = OsError(errno);
      } else {
        child->reaped = true;
        if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
          result = Error::New("sidecar exited with " + ExitStatusText(status));
        }
      }
      break;
    }
    auto events = decoder.push(std::string_view(buffer.data(), static_cast<size_t>(n)));
    if (!events) {
      result = events.error();
      child->hand_to_reaper();
      break;
    }
    // Neither mutex is held here, so a callback may call cancel itself.
    for (const pb::UpdaterEvent& event : *events) on_event(event);
  }
  ::close(out_pipe[0]);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    child_.reset();
  }
  return result;
}

// Takes mutex_ first and the child's mutex second; run never holds both at once. While the child's
// mutex is held here, run cannot reap the child, so the pid still belongs to it when kill is sent.
// A child killed this way makes run return "sidecar exited with signal: 9 (SIGKILL)".
Error DefaultGlue::cancel() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!child_) return {};
  std::lock_guard<std::mutex> child_guard(child_->mutex);
  if (child_->reaped) return {};
  if (::kill(child_->pid, SIGKILL) != 0) return OsError(errno);
  return {};
}

void DefaultGlue::Child::hand_to_reaper() {
  {
    // The flag is set before the background thread starts, because that thread may free the pid at
    // any moment.
    std::lock_guard<std::mutex> guard(mutex);
    reaped = true;  // no longer ours to signal
  }
  ReapInBackground(pid);
}

}  // namespace quorix::client
