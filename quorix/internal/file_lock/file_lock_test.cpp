#include "quorix/internal/file_lock/file_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "testing/scratch/scratch_dir.h"

namespace quorix::file_lock {
namespace {

// A child process that takes the lock, says so on a pipe and then sleeps
// until it is killed.
pid_t HoldInChild(const std::string& path) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    auto lock = FileLock::Take(path, FileLock::Wait::kNo);
    const char answer = lock.ok() ? 'y' : 'n';
    (void)::write(ready[1], &answer, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char answer = 0;
  const bool held = ::read(ready[0], &answer, 1) == 1 && answer == 'y';
  ::close(ready[0]);
  if (!held) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

TEST(FileLock, AnotherProcessesLockIsBusyUntilThatProcessDies) {
  zub::scratch::ScratchDir dir;
  const std::string path = dir / "plan.lock";
  const pid_t holder = HoldInChild(path);
  ASSERT_GT(holder, 0);
  const auto busy = FileLock::Take(path, FileLock::Wait::kNo);
  ASSERT_FALSE(busy.ok());
  EXPECT_TRUE(busy.error().Is(kLockBusy)) << busy.error().text();

  ::kill(holder, SIGKILL);  // killed, not released: the kernel lets go
  ::waitpid(holder, nullptr, 0);
  auto taken = FileLock::Take(path, FileLock::Wait::kNo);
  ASSERT_TRUE(taken.ok()) << taken.error().text();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(FileLock, AWaiterOnARemovedFileTakesItsNewIncarnation) {
  zub::scratch::ScratchDir dir;
  const std::string path = dir / "plan.lock";
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  // Forked before the lock is taken: a child would otherwise share the
  // parent's open lock and hold it past the parent's release.
  const pid_t waiter = ::fork();
  if (waiter == 0) {
    ::close(go[1]);
    char byte = 0;
    if (::read(go[0], &byte, 1) != 1) ::_exit(2);
    // Waits on the file the first holder is about to remove; once it holds
    // a lock, nobody else may take one.
    auto lock = FileLock::Take(path, FileLock::Wait::kYes);
    if (!lock.ok()) ::_exit(2);
    for (;;) ::pause();
  }
  ::close(go[0]);
  auto first = FileLock::Take(path, FileLock::Wait::kNo);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  ::close(go[1]);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  first->RemoveAndRelease();
  // The waiter re-creates the file and holds it; a third taker finds it busy.
  bool busy = false;
  for (int i = 0; i < 200 && !busy; ++i) {
    auto third = FileLock::Take(path, FileLock::Wait::kNo);
    busy = !third.ok() && third.error().Is(kLockBusy);
    if (!busy) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(busy);
  ::kill(waiter, SIGKILL);
  int status = 0;
  ::waitpid(waiter, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
}

TEST(FileLock, RefusesALinkAndAMissingFolder) {
  zub::scratch::ScratchDir dir;
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "link.lock").c_str()), 0);
  EXPECT_FALSE(FileLock::Take(dir / "link.lock", FileLock::Wait::kNo).ok());
  EXPECT_FALSE(FileLock::Take(dir / "missing/plan.lock", FileLock::Wait::kNo).ok());
}

}  // namespace
}  // namespace quorix::file_lock
