#include "quorix/internal/updater/process_unix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "quorix/internal/updater/apply_test_support.h"

namespace quorix::updater {
namespace {

using namespace testbed;  // NOLINT

TEST(Processes, Liveness) {
  LiveProcess live;
  EXPECT_TRUE(processAlive(live.pid()));
  EXPECT_FALSE(processAlive(EndedPid()));
  for (int never : {0, -1, 1, static_cast<int>(::getpid())}) {
    EXPECT_FALSE(processAlive(never)) << never;
  }
}

TEST(Processes, DetachedProgramsKeepNoDescriptorOfOurs) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // inheritable on purpose
  auto pid = startDetached({"/bin/sleep", {"10"}, "/", true});
  ASSERT_TRUE(pid.ok()) << pid.error().text();
  ::close(fds[1]);
  // With the write end closed here and not held by the child, the read end
  // ends at once.
  pollfd p{fds[0], POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 5000), 1);
  char c;
  EXPECT_EQ(::read(fds[0], &c, 1), 0);
  ::close(fds[0]);
  EXPECT_EQ(::getsid(*pid), *pid);  // a session of its own
  ::kill(*pid, SIGKILL);
  ::waitpid(*pid, nullptr, 0);

  EXPECT_TRUE(startDetached({"/nonexistent/program", {}, "/", false})
                  .error()
                  .text()
                  .starts_with("start /nonexistent/program: "));
}

}  // namespace
}  // namespace quorix::updater
