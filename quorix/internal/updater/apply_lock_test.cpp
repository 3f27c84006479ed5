/*
 * Drives the functions that take, refresh, hand over and release the lock file in an install root,
 * using scratch directories and real processes. The file's whole text is compared with Content,
 * which pins the recorded session, the process id, the key order and the final newline. Whether a
 * lock can be taken turns on the process id found in it, so the tests need one process that lives
 * and one that has ended. The race test forks so that each taker has an id of its own.
 */
#include "quorix/internal/updater/apply_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "quorix/internal/updater/apply_test_support.h"

namespace quorix::updater {
namespace {

using namespace testbed;  // NOLINT

std::string Content(const std::string& session, long pid) {
  return "{\"sessionId\":\"" + session + "\",\"pid\":" + std::to_string(pid) + "}\n";
}

TEST(ApplyLock, TakesAFreeLockAndCreatesTheRoot) {
  zub::scratch::ScratchDir dir;
  const std::string root = dir / "a/b/root";
  ASSERT_FALSE(acquireApplyLock(root, "sess-1"));
  EXPECT_EQ(Slurp(root + "/.quorix-apply.lock"), Content("sess-1", ::getpid()));
  EXPECT_EQ(ModeOf(root), 0755u);
  EXPECT_EQ(ModeOf(root + "/.quorix-apply.lock"), 0644u);
  releaseApplyLock(root);
  EXPECT_FALSE(Exists(root + "/.quorix-apply.lock"));
  releaseApplyLock(root);  // nothing left to release
}

TEST(ApplyLock, HolderTable) {
  LiveProcess live;
  const pid_t ended = EndedPid();
  struct Case {
    const char* name;
    std::string existing;
    std::string want;  // error text; empty: taken
  };
  // An empty want means that the old text names no usable holder and must be replaced. Process id
  // 1 is running, yet a lock naming it is taken; the last row shows that keys match whatever their
  // case.
  const Case cases[] = {
      {"live holder", Content("sess-live", live.pid()),
       "apply already running (pid " + std::to_string(live.pid()) + ")"},
      {"holder that has ended", Content("sess-old", ended), ""},
      {"not JSON", "garbage", ""},
      {"empty file", "", ""},
      {"no process id", "{\"sessionId\":\"x\"}\n", ""},
      {"process id 0", Content("x", 0), ""},
      {"negative process id", Content("x", -4), ""},
      {"init, never a holder", Content("x", 1), ""},
      {"keys in another case", "{\"SESSIONID\":\"y\",\"PID\":" + std::to_string(live.pid()) + "}",
       "apply already running (pid " + std::to_string(live.pid()) + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zub::scratch::ScratchDir root;
    Put(root / ".quorix-apply.lock", c.existing);
    const Error err = acquireApplyLock(root.path(), "sess-new");
    EXPECT_EQ(err.text(), c.want);
    // A refused taker must leave the holder's bytes untouched.
    EXPECT_EQ(Slurp(root / ".quorix-apply.lock"),
              c.want.empty() ? Content("sess-new", ::getpid()) : c.existing);
  }
}

TEST(ApplyLock, UnreadableLockGivesUpAfterTwelveTries) {
  zub::scratch::ScratchDir root;
  ASSERT_FALSE(makeDirs(root / ".quorix-apply.lock"));  // neither creatable nor readable
  EXPECT_EQ(acquireApplyLock(root.path(), "sess-1").text(), "could not acquire apply lock");
}

TEST(ApplyLock, OnlyOneOfManyTakersOfAStaleLockWins) {
  zub::scratch::ScratchDir root;
  Put(root / ".quorix-apply.lock", Content("sess-dead", EndedPid()));
  constexpr int kTakers = 8;
  int results[2], release[2];
  ASSERT_EQ(::pipe(results), 0);
  ASSERT_EQ(::pipe(release), 0);
  std::vector<pid_t> takers;
  for (int i = 0; i < kTakers; ++i) {
    const pid_t pid = ::fork();
    // Each child drops its inherited write end of release, since the read below returns only once
    // no process holds one.
    if (pid == 0) {
      ::close(release[1]);
      const Error err = acquireApplyLock(root.path(), "sess-" + std::to_string(i));
      // W is a taken lock, L a refusal because of a running holder, and E another error, which
      // counts as neither and so fails the check on lost.
      const char won = err ? (err.text().starts_with("apply already running") ? 'L' : 'E') : 'W';
      (void)::write(results[1], &won, 1);
      char c;
      (void)::read(release[0], &c, 1);  // winners hold their lock until all have tried
      ::_exit(0);
    }
    takers.push_back(pid);
  }
  int won = 0, lost = 0;
  for (int i = 0; i < kTakers; ++i) {
    char c = 0;
    ASSERT_EQ(::read(results[0], &c, 1), 1);
    won += c == 'W';
    lost += c == 'L';
  }
  ::close(release[1]);
  // The parent's write end is closed first, which ends the children's reads; waiting before that
  // would block for good.
  for (pid_t pid : takers) ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(won, 1);
  EXPECT_EQ(lost, kTakers - 1);
}

TEST(ApplyLock, RewritesAndHandOver) {
  zub::scratch::ScratchDir root;
  ASSERT_FALSE(acquireApplyLock(root.path(), "sess-1"));
  const std::string lock = root / ".quorix-apply.lock";

  // A hand-over that does not start from the recorded holder changes nothing.
  handOverApplyLock(root.path(), "sess-1", ::getpid() + 1, 4242);
  handOverApplyLock(root.path(), "sess-2", ::getpid(), 4242);
  EXPECT_EQ(Slurp(lock), Content("sess-1", ::getpid()));

  handOverApplyLock(root.path(), "sess-1", ::getpid(), 4242);
  EXPECT_EQ(Slurp(lock), Content("sess-1", 4242));

  // A refresh needs no match with the recorded process id: 4242 becomes 777 here.
  refreshApplyLock(root.path(), "sess-1", 777);
  EXPECT_EQ(Slurp(lock), Content("sess-1", 777));
  EXPECT_EQ(ModeOf(lock), 0644u);
  EXPECT_FALSE(Exists(temporaryPathOf(lock)));

  // After the holder released the lock, a late hand-over does not bring it
  // back.
  releaseApplyLock(root.path());
  handOverApplyLock(root.path(), "sess-1", 777, 4243);
  EXPECT_FALSE(Exists(lock));
}

}  // namespace
}  // namespace quorix::updater
