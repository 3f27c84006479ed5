/*
 * Runs the worker inside the test process against a temporary install root and data directory. A
 * test builds a payload, plans it, stores a session, calls RunWorker and then checks what is left:
 * the stored session, the summary, the apply lock and the installed files. The session has to be
 * stored before the run, because the worker is handed only the data directory and the session id.
 * Two plain tests cover the duration text and the wait for a process.
 */
#include "quorix/internal/updater/worker.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <thread>

#include "quorix/internal/updater/apply_lock.h"
#include "quorix/internal/updater/apply_test_support.h"
#include "quorix/internal/updater/library.h"

namespace quorix::updater {
namespace {

using namespace testbed;  // NOLINT

TEST(Worker, DurationTexts) {
  using std::chrono::milliseconds;
  const std::pair<int64_t, const char*> cases[] = {
      {300000, "5m0s"}, {3600000, "1h0m0s"}, {61000, "1m1s"},
      {1500, "1.5s"},   {250, "250ms"},      {0, "0s"},
  };
  // An hour forces the minutes to be written even when they are 0, hence "1h0m0s"; 1500 ms leaves
  // the fraction ".500", whose trailing zeros are dropped to give "1.5s".
  for (const auto& [ms, want] : cases) EXPECT_EQ(durationText(milliseconds(ms)), want);
}

TEST(Worker, WaitForHostExit) {
  int beats = 0;
  const auto beat = [&] { ++beats; };
  // Pid 0 returns before the loop and an ended process fails the first look, so neither reaches a
  // heartbeat.
  EXPECT_FALSE(waitForHostExit(0, std::chrono::milliseconds(1), beat));
  EXPECT_FALSE(waitForHostExit(EndedPid(), std::chrono::milliseconds(1), beat));
  EXPECT_EQ(beats, 0);

  LiveProcess host;
  const Error err = waitForHostExit(host.pid(), std::chrono::milliseconds(1200), beat);
  EXPECT_EQ(err.text(), "host process " + std::to_string(host.pid()) + " did not exit within 1.2s");
  // The looks come at about 0, 500 and 1000 ms, each with a beat, and the one at 1500 ms is past
  // the limit of 1200. Asking for two beats instead of three leaves room for a slow machine.
  EXPECT_GE(beats, 2);
}

// Reaps the programs the worker relaunched from this process.
void ReapChildren() {
  // With WNOHANG the call gives 0 while children still run and -1 when there are none, so the loop
  // ends without blocking in both cases.
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

bool WaitFor(const std::string& path) {
  // Gives up after 200 pauses of 50 ms, about ten seconds.
  for (int i = 0; i < 200 && !Exists(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ReapChildren();
  return Exists(path);
}

// Writes under a temporary name and renames, so a test that sees relaunched.txt reads the whole
// line. The line holds the working directory the program was started in.
constexpr const char* kRelaunchingHost =
    "#!/bin/sh\necho \"$PWD\" > relaunched.tmp && mv relaunched.tmp relaunched.txt\n";

// Keeps the session as it was stored, so that Run and Stored use its id. Stored reads the record
// from disk again and so shows what the worker wrote, not the copy held here.
class WorkerRun : public ::testing::Test {
 protected:
  // Stores the session as the apply request would, lock included.
  void Store(const pb::ApplySessionRecord& session) {
    session_ = session;
    // The lock is taken under the session's own id, which is the id the worker passes when it
    // takes the lock over.
    ASSERT_FALSE(bed_.store.saveSession(session));
    ASSERT_FALSE(acquireApplyLock(bed_.root, session.session_id()));
  }
  Error Run() {
    Engine engine;
    return engine.RunWorker(bed_.data_dir, session_.session_id());
  }
  pb::ApplySessionRecord Stored() { return *bed_.store.loadSession(session_.session_id()); }

  ApplyBed bed_;
  pb::ApplySessionRecord session_;
};

TEST_F(WorkerRun, AppliesRelaunchesAndCompletes) {
  Put(bed_.InRoot("bin/zub-console"), "old");
  fx::PayloadBuilder payload;
  payload.File("bin/zub-console", kRelaunchingHost, 0755);
  payload.table().mutable_files(0)->set_mode(0755);
  const auto plan = bed_.Plan(payload, 2, "2.0.0");
  auto session = bed_.Session(plan);
  session.set_relaunch(true);
  Store(session);

  ASSERT_FALSE(Run());
  const auto stored = Stored();
  EXPECT_EQ(stored.phase(), pb::SESSION_PHASE_COMPLETED);
  EXPECT_FALSE(stored.has_error());
  EXPECT_FALSE(Exists(bed_.InRoot(".quorix-apply.lock")));
  // The host is started detached, so its file may appear only after Run has returned.
  EXPECT_TRUE(WaitFor(bed_.InRoot("relaunched.txt")));
  EXPECT_EQ(Slurp(bed_.InRoot("relaunched.txt")), bed_.root + "\n");  // run in the install root
  const std::string summary = Slurp(bed_.data_dir + "/update_apply.json");
  EXPECT_NE(summary.find("\"state\": \"succeeded\""), std::string::npos) << summary;
}

TEST_F(WorkerRun, NothingIsRelaunchedWithoutAProgramOrForInstallOnly) {
  // Each round leaves one reason not to relaunch: the first clears the program path, the second
  // keeps it but sets install_only. The relaunch flag is set in both, so it cannot be the cause.
  for (const bool install_only : {false, true}) {
    SCOPED_TRACE(install_only);
    fx::PayloadBuilder payload;
    payload.File("bin/zub-console", kRelaunchingHost, 0755);
    payload.table().mutable_files(0)->set_mode(0755);
    const auto plan = bed_.Plan(payload, 2, "2.0.0");
    auto session = bed_.Session(plan);
    session.set_relaunch(true);
    session.set_install_only(install_only);
    if (!install_only) session.clear_executable_relpath();
    Store(session);
    ASSERT_FALSE(Run());
    EXPECT_EQ(Stored().phase(), pb::SESSION_PHASE_COMPLETED);
  }
  // Nothing signals that a program was not started, so the pause gives a wrongly started one time
  // to write its file.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ReapChildren();
  EXPECT_FALSE(Exists(bed_.InRoot("relaunched.txt")));
}

TEST_F(WorkerRun, LibraryRelaunchFollowsTheNewPointer) {
  fx::PayloadBuilder payload;
  payload.File("bin/zub-console", kRelaunchingHost, 0755);
  payload.table().mutable_files(0)->set_mode(0755);
  const auto plan = bed_.Plan(payload, 2, "2.0.0");
  auto session = bed_.Session(plan, pb::PLACEMENT_LIBRARY);
  session.set_relaunch(true);
  Store(session);
  ASSERT_FALSE(Run());
  // The pointer names an executable, so the worker joins that path to the root and does not fall
  // back to the session's relative path.
  EXPECT_EQ(readActive(bed_.root)->executable, "versions/2.0.0/bin/zub-console");
  // The program lies under versions/2.0.0, yet its file appears in the root, because the root is
  // its working directory.
  EXPECT_TRUE(WaitFor(bed_.InRoot("relaunched.txt")));
  EXPECT_TRUE(Exists(bed_.InRoot("update_apply.json")));
}

TEST_F(WorkerRun, FailedApplyOutcomes) {
  struct Case {
    const char* script;
    pb::SessionPhase phase;
  };
  // Both scripts exit with 1. Only the first prints INCOMPLETE, the word RunWorker looks for in
  // the error text to choose NEEDS_ATTENTION over ROLLED_BACK.
  const Case cases[] = {
      {"echo 'state INCOMPLETE: fix by hand'\nexit 1\n", pb::SESSION_PHASE_NEEDS_ATTENTION},
      {"exit 1\n", pb::SESSION_PHASE_ROLLED_BACK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Put(bed_.InRoot("bin/zub-console"), "old");
    fx::PayloadBuilder payload;
    payload.File("bin/zub-console", "new");
    payload.Script("post.sh", c.script, pb::SCRIPT_PHASE_POST_APPLY);
    const auto plan = bed_.Plan(payload, 2, "2.0.0");
    Store(bed_.Session(plan));
    const Error err = Run();
    ASSERT_TRUE(err);
    const auto stored = Stored();
    EXPECT_EQ(stored.phase(), c.phase);
    EXPECT_EQ(stored.error().code(), pb::ERROR_CODE_DISK);
    EXPECT_FALSE(stored.error().retryable());
    EXPECT_EQ(stored.error().message(), err.text());
    EXPECT_TRUE(err.text().starts_with("post-apply script: post.sh failed: exit status 1"));
    // The old content is back in both cases, also where the session asks for attention.
    EXPECT_EQ(Slurp(bed_.InRoot("bin/zub-console")), "old");
    EXPECT_FALSE(Exists(bed_.InRoot(".quorix-apply.lock")));
    const std::string summary = Slurp(bed_.data_dir + "/update_apply.json");
    EXPECT_NE(summary.find("\"state\": \"failed\""), std::string::npos) << summary;
  }
}

TEST_F(WorkerRun, HostThatNeverExits) {
  ::setenv("ZUB_TEST_AUTOMATION", "1", 1);
  ::setenv("QUORIX_TEST_HOST_EXIT_LIMIT_MS", "1500", 1);
  LiveProcess host;
  Put(bed_.InRoot("bin/zub-console"), "old");
  fx::PayloadBuilder payload;
  payload.File("bin/zub-console", "new");
  const auto plan = bed_.Plan(payload, 2, "2.0.0");
  auto session = bed_.Session(plan);
  // Both settings are needed: without the flag the worker skips the wait, and with a pid of 0 the
  // wait ends at once.
  session.set_requires_host_exit(true);
  session.set_pid(host.pid());
  Store(session);

  const Error err = Run();
  ::unsetenv("QUORIX_TEST_HOST_EXIT_LIMIT_MS");
  const std::string want =
      "host process " + std::to_string(host.pid()) + " did not exit within 1.5s";
  EXPECT_EQ(err.text(), want);
  const auto stored = Stored();
  EXPECT_EQ(stored.phase(), pb::SESSION_PHASE_NEEDS_ATTENTION);
  EXPECT_EQ(stored.error().code(), pb::ERROR_CODE_OCCUPIED);
  EXPECT_TRUE(stored.error().retryable());
  EXPECT_EQ(stored.error().message(), want);
  // The run lasts at least 1.5 s, so the last heartbeat is later than the start even when only
  // whole seconds are compared.
  EXPECT_GT(stored.heartbeat_at().seconds(), session.started_at().seconds());
  // The wait fails before applyPlan is called, so the installed file is untouched.
  EXPECT_EQ(Slurp(bed_.InRoot("bin/zub-console")), "old");
  EXPECT_FALSE(Exists(bed_.InRoot(".quorix-apply.lock")));
  EXPECT_FALSE(Exists(session.staged_root() + "/payload"));
}

TEST_F(WorkerRun, SessionThatCannotBeLoadedLeavesTheLock) {
  // RunWorker learns the install root from the session record alone. With no record it returns
  // before it can refresh or release this lock.
  ASSERT_FALSE(acquireApplyLock(bed_.root, "sess-gone"));
  const std::string lock = Slurp(bed_.InRoot(".quorix-apply.lock"));
  Engine engine;
  EXPECT_TRUE(engine.RunWorker(bed_.data_dir, "sess-gone"));
  EXPECT_EQ(Slurp(bed_.InRoot(".quorix-apply.lock")), lock);
}

// A session settled before its worker began (its install root was gone) is
// final: a worker that starts late acts on nothing and makes no root again.
TEST_F(WorkerRun, ASessionSettledBeforeItsWorkerBeganIsLeftAlone) {
  fx::PayloadBuilder payload;
  payload.File("bin/zub-console", "new");
  // Store is not used here, since it would take the apply lock inside the install root, which has
  // to be absent for this test.
  session_ = bed_.Session(bed_.Plan(payload, 2, "2.0.0"));
  session_.set_phase(pb::SESSION_PHASE_NEEDS_ATTENTION);
  session_.mutable_error()->set_message("settled");
  ASSERT_FALSE(bed_.store.saveSession(session_));
  EXPECT_TRUE(Run());
  EXPECT_FALSE(Exists(bed_.root));
  EXPECT_EQ(Stored().phase(), pb::SESSION_PHASE_NEEDS_ATTENTION);
  EXPECT_EQ(Stored().error().message(), "settled");
  // The worker takes its own lock before it reads the session again, so the early return must
  // still remove that file.
  EXPECT_FALSE(Exists(workerLockPath(session_.staged_root(), session_.session_id())));
}

}  // namespace
}  // namespace quorix::updater
