// The sessions' bookkeeping of the built quorix-updater, tried as bad luck
// and as a careless host would: one install root reached by two paths, one
// plan claimed by two requests (or by a request and a cleanup) at once, an
// install root that was removed after a cut apply, a worker still waiting
// for its host while a later apply finishes, and what dead processes leave
// behind (a lock, temporary files) next to a live writer's.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "quorix/cmd/quorix-updater/crash_bed.h"
#include "quorix/internal/updater/plan_lock.h"
#include "quorix/internal/updater/recovery.h"
#include "testing/sidecar_process/sidecar_process.h"

namespace quorix::updater {
namespace {

using namespace crash;  // NOLINT

namespace fs = std::filesystem;

// An in-place apply of `plan_id` to `root` that starts nothing afterwards.
pb::UpdaterRequest ApplyTo(const ApplyBed& bed, const std::string& plan_id,
                           const std::string& root) {
  auto r = ApplyRequestFor(bed, plan_id);
  auto* install = r.mutable_runtime()->mutable_install();
  install->set_install_root(root);
  install->set_relaunch(false);
  return r;
}

pb::UpdaterRequest StatusOf(const ApplyBed& bed) {
  auto r = ApplyRequestFor(bed, "");
  r.clear_apply();
  r.mutable_status();
  return r;
}

pb::UpdaterRequest CleanupOf(const ApplyBed& bed) {
  auto r = StatusOf(bed);
  r.clear_status();
  r.mutable_cleanup();
  return r;
}

bool Final(pb::SessionPhase phase) {
  return phase == pb::SESSION_PHASE_COMPLETED || phase == pb::SESSION_PHASE_ROLLED_BACK ||
         phase == pb::SESSION_PHASE_NEEDS_ATTENTION;
}

// The record of `session_id` once its worker has ended and freed `root`.
pb::ApplySessionRecord Settled(const ApplyBed& bed, const std::string& session_id,
                               const std::string& root) {
  EXPECT_TRUE(Eventually([&] { return Final(PhaseOf(bed, session_id)); }));
  EXPECT_TRUE(Eventually([&] { return !Exists(joinPath(root, ".quorix-apply.lock")); }));
  return *bed.store.loadSession(session_id);
}

std::vector<pb::ApplySessionRecord> SessionsOfPlan(const ApplyBed& bed, const std::string& plan) {
  auto all = bed.store.sessions();
  EXPECT_TRUE(all.ok());
  std::vector<pb::ApplySessionRecord> out;
  if (!all.ok()) return out;
  for (const auto& session : *all) {
    if (session.plan_id() == plan) out.push_back(session);
  }
  return out;
}

// An install root reached through a link is the same root: an apply
// through either path first settles what an apply through the other left
// cut off, so nothing undoes it later over the newer apply.
TEST(OneInstallRoot, ACutApplyIsSettledWhicheverPathTheNextApplyTakes) {
  struct Case {
    const char* name;
    bool cut_through_link;  // else the next apply goes through it
    bool same_plan;
  };
  const Case cases[] = {
      {"cut through the root, another plan through a link", false, false},
      {"cut through the root, the same plan through a link", false, true},
      {"cut through a link, another plan through the root", true, false},
  };
  const Tree fresh = NewTree(pb::PLACEMENT_IN_PLACE, kNewRelease);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CrashBed crash(pb::PLACEMENT_IN_PLACE);
    ApplyBed& bed = crash.bed();
    // The crash bed applies through bed.root; the other path is `other`.
    std::string real = bed.root;
    std::string other = bed.scratch / "alias";
    if (c.cut_through_link) {
      real = bed.root + "-real";
      ASSERT_EQ(::rename(bed.root.c_str(), real.c_str()), 0);
      ASSERT_EQ(::symlink(real.c_str(), bed.root.c_str()), 0);
      other = real;
    } else {
      ASSERT_EQ(::symlink(bed.root.c_str(), other.c_str()), 0);
    }
    const std::string plan = crash.NewPlan();
    const std::string killed = crash.KillAt(plan, Pause("entry:20"));

    auto request = crash.Request(c.same_plan ? plan : crash.NewPlan());
    request.mutable_runtime()->mutable_install()->set_install_root(other);
    const auto answer = AnswerOf(request).apply();
    ASSERT_TRUE(answer.has_accepted()) << answer.DebugString();
    EXPECT_EQ(Settled(bed, answer.accepted().session_id(), real).phase(),
              pb::SESSION_PHASE_COMPLETED);
    // Settled before the new apply changed anything, and only once.
    EXPECT_EQ(PhaseOf(bed, killed), pb::SESSION_PHASE_ROLLED_BACK);
    EXPECT_EQ(crash.StatusNow().active_session().phase(), pb::SESSION_PHASE_COMPLETED);
    const Tree now = Snapshot(real);
    EXPECT_TRUE(now == fresh) << Difference(now, fresh);
    EXPECT_EQ(bed.store.loadSession(killed)->error().message(), kInterruptedText);
  }
}

// Two requests claim one plan for two install roots at the same moment,
// many times over: one goes ahead, the other is refused and may try again;
// never do two workers share the plan's journal, backups and payload.
TEST(PlanClaim, TwoAppliesOfOnePlanAtOnce) {
  ApplyBed bed;
  const std::string roots[2] = {bed.root, bed.scratch / "root-b"};
  for (const std::string& root : roots) Put(root + "/bin/zub-console", "v1");
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string mark = "round " + std::to_string(round);
    fx::PayloadBuilder payload;
    // The payload replaces the sidecar: the worker that goes ahead waits
    // for its host, which stays until both answers are in.
    payload.File("bin/zub-console", "v2", 0755).File(kSidecarRel, "sidecar v2", 0755);
    payload.File("round.txt", mark);
    const std::string plan = bed.Plan(payload, 2, "2.0.0").plan_id();
    zub::scratch::ScratchDir dir_a, dir_b;
    StandInHost host_a(dir_a.path(), ApplyTo(bed, plan, roots[0]));
    StandInHost host_b(dir_b.path(), ApplyTo(bed, plan, roots[1]));
    const pb::ApplyResult answers[2] = {host_a.Apply(), host_b.Apply()};
    ASSERT_EQ(answers[0].has_accepted() + answers[1].has_accepted(), 1)
        << answers[0].DebugString() << answers[1].DebugString();
    const int winner = answers[0].has_accepted() ? 0 : 1;
    const pb::Error& refused = answers[1 - winner].failed().error();
    EXPECT_EQ(refused.code(), pb::ERROR_CODE_OCCUPIED);
    EXPECT_TRUE(refused.retryable());
    EXPECT_TRUE(refused.message() ==
                    "an apply of this plan to " + roots[winner] + " has not finished" ||
                refused.message() == kPlanBusyText)
        << refused.message();
    host_a.Exit();
    host_b.Exit();
    EXPECT_EQ(Settled(bed, answers[winner].accepted().session_id(), roots[winner]).phase(),
              pb::SESSION_PHASE_COMPLETED);
    EXPECT_EQ(Slurp(roots[winner] + "/round.txt"), mark);
    EXPECT_NE(Slurp(roots[1 - winner] + "/round.txt"), mark);
    EXPECT_EQ(SessionsOfPlan(bed, plan).size(), 1u);
  }
}

// Cleanup removes the staged root of a finished apply, and an apply of the
// same plan claims that staged root again: each waits for the other's step
// under the plan's lock. Either request is stopped inside its step (its
// test pause) while the other runs.
TEST(PlanClaim, CleanupAndAClaimOfOnePlan) {
  for (const bool apply_stopped : {true, false}) {
    SCOPED_TRACE(apply_stopped ? "apply stopped in its claim" : "cleanup stopped in its removal");
    ApplyBed bed;
    Put(bed.InRoot("lib/a.txt"), "old");
    fx::PayloadBuilder payload;
    payload.File("lib/a.txt", "new");
    const std::string plan = bed.Plan(payload, 2, "2.0.0").plan_id();
    const std::string staged = bed.data_dir + "/staging/" + plan;
    // A finished apply of the plan: cleanup would remove its staged root.
    const auto first = AnswerOf(ApplyTo(bed, plan, bed.root)).apply();
    ASSERT_TRUE(first.has_accepted()) << first.DebugString();
    ASSERT_EQ(Settled(bed, first.accepted().session_id(), bed.root).phase(),
              pb::SESSION_PHASE_COMPLETED);
    Put(bed.InRoot("lib/a.txt"), "old");
    const std::string point = apply_stopped ? "claim" : "cleanup";
    const std::vector<std::string> pause = {"ZUB_TEST_AUTOMATION=1",
                                            "QUORIX_TEST_PAUSE_AT=" + point};

    if (apply_stopped) {
      zub::scratch::ScratchDir dir;
      StandInHost host(dir.path(), ApplyTo(bed, plan, bed.root), pause);
      int pid = 0;
      ASSERT_TRUE(Eventually([&] {
        pid = LockHolder(bed);
        return pid > 1 && Stopped(pid);
      }));
      EXPECT_TRUE(AnswerOf(CleanupOf(bed)).result().has_ok());
      EXPECT_TRUE(Exists(staged)) << "removed under a claim";
      ASSERT_EQ(::kill(pid, SIGCONT), 0);
      const auto answer = host.Apply();
      host.Exit();
      ASSERT_TRUE(answer.has_accepted()) << answer.DebugString();
      const auto done = Settled(bed, answer.accepted().session_id(), bed.root);
      EXPECT_EQ(done.phase(), pb::SESSION_PHASE_COMPLETED) << done.error().message();
      EXPECT_EQ(Slurp(bed.InRoot("lib/a.txt")), "new");
    } else {
      std::atomic<pid_t> pid{0};
      zub::sidecar_process::Outcome cleanup;
      zub::sidecar_process::SpawnOptions options;
      options.env = pause;
      options.before_input = [&](pid_t started) { pid = started; };
      std::thread runner([&] {
        cleanup = zub::sidecar_process::Run(QUORIX_UPDATER_PATH, {},
                                            zub::sidecar_process::Frame(CleanupOf(bed)), options);
      });
      ASSERT_TRUE(Eventually([&] { return pid > 1 && Stopped(pid); }));
      const auto refused = AnswerOf(ApplyTo(bed, plan, bed.root)).apply();
      EXPECT_EQ(refused.failed().error().code(), pb::ERROR_CODE_OCCUPIED) << refused.DebugString();
      EXPECT_TRUE(refused.failed().error().retryable());
      EXPECT_EQ(refused.failed().error().message(), kPlanBusyText);
      ::kill(pid, SIGCONT);
      runner.join();
      EXPECT_EQ(cleanup.status, 0) << cleanup.err;
      EXPECT_FALSE(Exists(staged));
      EXPECT_FALSE(Exists(staged + ".lock")) << "the lock's file goes with the staged root";
      EXPECT_EQ(SessionsOfPlan(bed, plan).size(), 1u);
      EXPECT_EQ(Slurp(bed.InRoot("lib/a.txt")), "old");
    }
  }
}

// An apply cut off in an install root that was then removed has nothing
// left to undo: the next status, cleanup or apply of its plan elsewhere
// settles it for good, without making the root again, and its backups stay
// in the staged root until that goes.
TEST(RemovedRoot, ACutApplyOfARemovedRootNoLongerHoldsItsPlan) {
  enum class First { kStatus, kCleanup, kApplyElsewhere };
  struct Case {
    const char* name;
    pb::Placement placement;
    First first;
  };
  const Case cases[] = {
      {"in place, then status", pb::PLACEMENT_IN_PLACE, First::kStatus},
      {"in place, then cleanup", pb::PLACEMENT_IN_PLACE, First::kCleanup},
      {"in place, then the plan elsewhere", pb::PLACEMENT_IN_PLACE, First::kApplyElsewhere},
      {"library, then status", pb::PLACEMENT_LIBRARY, First::kStatus},
      {"library, then the plan elsewhere", pb::PLACEMENT_LIBRARY, First::kApplyElsewhere},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool in_place = c.placement == pb::PLACEMENT_IN_PLACE;
    CrashBed crash(c.placement);
    ApplyBed& bed = crash.bed();
    const std::string plan = crash.NewPlan();
    const std::string killed = crash.KillAt(plan, Pause("entry:5"));
    const std::string staged = bed.data_dir + "/staging/" + plan;
    const std::string kept = staged + "/backup-" + killed;
    if (in_place) {
      ASSERT_TRUE(Exists(staged + "/backup"));
    }
    fs::remove_all(bed.root);
    const std::string elsewhere = bed.scratch / "root-b";
    const auto apply_elsewhere = [&] {
      auto request = crash.Request(plan);
      request.mutable_runtime()->mutable_install()->set_install_root(elsewhere);
      const auto answer = AnswerOf(request).apply();
      EXPECT_TRUE(answer.has_accepted()) << answer.DebugString();
      return answer.accepted().session_id();
    };

    std::string next;
    switch (c.first) {
      case First::kStatus:
        EXPECT_EQ(crash.StatusNow().active_session().phase(), pb::SESSION_PHASE_NEEDS_ATTENTION);
        break;
      case First::kCleanup:
        EXPECT_TRUE(crash.Answer(crash.Cleanup()).result().has_ok());
        break;
      case First::kApplyElsewhere:
        next = apply_elsewhere();
        break;
    }
    const auto record = *bed.store.loadSession(killed);
    EXPECT_EQ(record.phase(), pb::SESSION_PHASE_NEEDS_ATTENTION);
    EXPECT_EQ(record.error().code(), pb::ERROR_CODE_DISK);
    EXPECT_FALSE(record.error().retryable());
    const std::string& text = record.error().message();
    EXPECT_TRUE(text.starts_with(kRootGoneText + bed.root + "; nothing was undone")) << text;
    EXPECT_FALSE(mayNeedRecovery(record));
    EXPECT_FALSE(Exists(bed.root)) << "the removed root was made again";
    if (in_place) {
      EXPECT_NE(text.find("its backups stay in " + kept), std::string::npos) << text;
      EXPECT_FALSE(fs::is_empty(kept));
    }

    if (next.empty()) next = apply_elsewhere();
    EXPECT_EQ(Settled(bed, next, elsewhere).phase(), pb::SESSION_PHASE_COMPLETED);
    EXPECT_EQ(Slurp(elsewhere + (in_place ? "" : "/versions/2.0.0") + "/bin/zub-console"),
              "program v2");
    // The set-aside backups go with the staged root, not before.
    if (in_place) {
      EXPECT_FALSE(fs::is_empty(kept));
    }
    EXPECT_TRUE(crash.Answer(crash.Cleanup()).result().has_ok());
    EXPECT_FALSE(Exists(staged));
    EXPECT_FALSE(Exists(bed.root));
  }
}

bool Later(const google::protobuf::Timestamp& a, const google::protobuf::Timestamp& b) {
  return a.seconds() > b.seconds() || (a.seconds() == b.seconds() && a.nanos() > b.nanos());
}

// The summary shows the latest session of its place. A worker that waits
// for its host keeps recording its wait after a later session of the data
// directory (another install root) has finished, and finishes itself
// after that: neither brings its own state back over the later result.
TEST(SessionSummary, AWorkerWaitingForItsHostLeavesALaterResultInPlace) {
  ApplyBed bed;
  const std::string root_b = bed.scratch / "root-b";
  for (const std::string& root : {bed.root, root_b}) Put(root + "/lib/a.txt", "old");
  fx::PayloadBuilder waits;  // replaces the sidecar: its worker waits for the host
  waits.File("lib/a.txt", "new").File(kSidecarRel, "sidecar v2", 0755);
  fx::PayloadBuilder quick;
  quick.File("lib/a.txt", "new");
  const std::string summary_path = bed.data_dir + "/update_apply.json";

  zub::scratch::ScratchDir host_dir;
  StandInHost host(host_dir.path(), ApplyTo(bed, bed.Plan(waits, 2, "2.0.0").plan_id(), bed.root));
  const auto first = host.Apply();
  ASSERT_TRUE(first.has_accepted()) << first.DebugString();
  const std::string waiting = first.accepted().session_id();
  const auto heartbeat = [&] { return bed.store.loadSession(waiting)->heartbeat_at(); };
  const auto started = bed.store.loadSession(waiting)->started_at();
  ASSERT_TRUE(Eventually([&] { return Later(heartbeat(), started); }));

  const auto second = AnswerOf(ApplyTo(bed, bed.Plan(quick, 3, "3.0.0").plan_id(), root_b)).apply();
  ASSERT_TRUE(second.has_accepted()) << second.DebugString();
  const auto done = Settled(bed, second.accepted().session_id(), root_b);
  ASSERT_EQ(done.phase(), pb::SESSION_PHASE_COMPLETED);
  // Two heartbeats of the wait after the later session finished.
  ASSERT_TRUE(Eventually([&] { return Later(heartbeat(), done.heartbeat_at()); }));
  const auto beat = heartbeat();
  ASSERT_TRUE(Eventually([&] { return Later(heartbeat(), beat); }));
  EXPECT_EQ(PhaseOf(bed, waiting), pb::SESSION_PHASE_WAITING_FOR_EXIT);
  const std::string summary = Slurp(summary_path);
  EXPECT_NE(summary.find("\"installDir\": \"" + root_b + "\""), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"state\": \"succeeded\""), std::string::npos) << summary;

  host.Exit();
  EXPECT_EQ(Settled(bed, waiting, bed.root).phase(), pb::SESSION_PHASE_COMPLETED);
  EXPECT_EQ(Slurp(summary_path), summary);
}

// A process killed while it held an install root's lock (a recovering
// status killed after its last record, say) leaves the lock naming it: the
// next status or cleanup removes it, with the temporary files of the
// lock's rewrites whose writer is gone. A live holder's lock stays.
TEST(Leftovers, StatusAndCleanupRemoveALockWhoseHolderIsGone) {
  for (const bool cleanup : {false, true}) {
    for (const bool holder_alive : {false, true}) {
      SCOPED_TRACE(std::string(cleanup ? "cleanup" : "status") +
                   (holder_alive ? ", live holder" : ", holder gone"));
      ApplyBed bed;
      Put(bed.InRoot("lib/a.txt"), "old");
      fx::PayloadBuilder payload;
      payload.File("lib/a.txt", "new");
      const auto applied =
          AnswerOf(ApplyTo(bed, bed.Plan(payload, 2, "2.0.0").plan_id(), bed.root)).apply();
      ASSERT_TRUE(applied.has_accepted()) << applied.DebugString();
      ASSERT_EQ(Settled(bed, applied.accepted().session_id(), bed.root).phase(),
                pb::SESSION_PHASE_COMPLETED);

      LiveProcess live;
      const int holder = holder_alive ? live.pid() : EndedPid();
      const std::string lock = bed.InRoot(".quorix-apply.lock");
      const std::string content =
          "{\"sessionId\":\"recovery\",\"pid\":" + std::to_string(holder) + "}\n";
      Put(lock, content);
      const std::string cut_rewrite = lock + ".tmp-" + std::to_string(EndedPid());
      Put(cut_rewrite, content);
      const auto answer = AnswerOf(cleanup ? CleanupOf(bed) : StatusOf(bed));
      EXPECT_TRUE(cleanup ? answer.result().has_ok() : answer.has_status()) << answer.DebugString();
      if (holder_alive) {
        EXPECT_EQ(Slurp(lock), content);
      } else {
        EXPECT_FALSE(Exists(lock));
      }
      EXPECT_FALSE(Exists(cut_rewrite));
    }
  }
}

// Settling a cut apply removes the temporary files its own writes left,
// but the data directory is every in-place root's: a temporary file there
// whose writer still runs is another apply's write in flight and stays.
TEST(Leftovers, SettlingKeepsALiveWritersTemporaryFiles) {
  CrashBed crash(pb::PLACEMENT_IN_PLACE);
  ApplyBed& bed = crash.bed();
  const std::string killed = crash.KillAt(crash.NewPlan(), Pause("entry:5"));
  LiveProcess writer;
  const std::string live = ".tmp-" + std::to_string(writer.pid());
  const std::string dead = ".tmp-" + std::to_string(EndedPid());
  const std::vector<std::string> in_flight = {bed.data_dir + "/baseline.pb" + live,
                                              bed.data_dir + "/update_apply.json" + live};
  const std::vector<std::string> left = {bed.data_dir + "/baseline.pb" + dead,
                                         bed.data_dir + "/update_apply.json" + dead};
  for (const std::string& file : in_flight) Put(file, "in flight");
  for (const std::string& file : left) Put(file, "cut");
  EXPECT_EQ(crash.StatusNow().active_session().phase(), pb::SESSION_PHASE_ROLLED_BACK);
  for (const std::string& file : in_flight) EXPECT_EQ(Slurp(file), "in flight") << file;
  for (const std::string& file : left) EXPECT_FALSE(Exists(file)) << file;
  const Tree now = Snapshot(bed.root);
  EXPECT_TRUE(now == crash.old_tree()) << Difference(now, crash.old_tree());
  EXPECT_EQ(PhaseOf(bed, killed), pb::SESSION_PHASE_ROLLED_BACK);
}

}  // namespace
}  // namespace quorix::updater
