// The apply survives the death of its worker: the built quorix-updater's
// worker is killed with SIGKILL at many points of an in-place and of a
// library apply, and the next request (the same plan again, a new plan of
// the same release, or status first) leaves the install root exactly the
// old version or exactly the new one, and says which. Exact points inside
// the worker are reached through its test pause (it stops itself there and
// is killed while stopped); points inside the payload scripts are seen from
// outside through the scripts' own markers.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <string>
#include <tuple>
#include <vector>

#include "quorix/cmd/quorix-updater/crash_bed.h"
#include "quorix/internal/updater/recovery.h"

namespace quorix::updater {
namespace {

using namespace crash;  // NOLINT

namespace fs = std::filesystem;

enum class Next { kSamePlan, kNewPlan, kStatusFirst };

bool AlreadyHeld(const Release& release) { return release.version != kNewRelease.version; }

struct CrashCase {
  pb::Placement placement;
  KillPoint point;
  Next next;
  Release release = kNewRelease;
};

std::string CaseText(const CrashCase& c) {
  std::string name = c.placement == pb::PLACEMENT_LIBRARY ? "Library" : "InPlace";
  name += c.release.name;
  name += "_";
  name += c.point.script.empty() ? c.point.pause : c.point.script + "_script";
  name += c.next == Next::kSamePlan  ? "_then_same_plan"
          : c.next == Next::kNewPlan ? "_then_new_plan"
                                     : "_then_status";
  return name;
}

std::string CaseName(const testing::TestParamInfo<CrashCase>& info) {
  std::string name = CaseText(info.param);
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

void PrintTo(const CrashCase& c, std::ostream* os) { *os << CaseText(c); }

// The kill points of each placement, each followed in turn by one of the
// three next requests.
std::vector<CrashCase> CrashCases() {
  std::vector<KillPoint> in_place = {InScript("pre"), InScript("post")};
  // 210 changed files, 40 added (with their folder, entry 211), the program
  // and the sidecar (with three folders): 256 entries, then 30 stale files
  // removed (entries 257 to 286).
  for (int k : {1, 2, 40, 90, 160, 211, 230, 256, 257, 274, 286}) {
    in_place.push_back(Pause("entry:" + std::to_string(k)));
  }
  for (int k : {3, 150, 264}) in_place.push_back(Pause("moved:" + std::to_string(k)));
  in_place.push_back(Pause("baseline"));
  in_place.push_back(Pause("commit", true));
  std::vector<KillPoint> library = {InScript("pre"), InScript("post")};
  // The version's folder (entry 1), then 131 changed files, 40 added, the
  // program and the sidecar, with the 18 folders they need: 192 entries.
  for (int k : {1, 2, 70, 192}) library.push_back(Pause("entry:" + std::to_string(k)));
  // The pointer moves before the commit.
  library.push_back(Pause("pointer"));
  library.push_back(Pause("commit", true));
  // A version installed again: what its directory holds and the table does
  // not ship (3 files and the meta file) is set aside first (entries 1 to
  // 4), then the 178 entries of the table (5 of them folders), the 17 files
  // it held among them.
  const std::vector<KillPoint> again = {InScript("pre"),   Pause("entry:1"),     Pause("moved:11"),
                                        Pause("moved:21"), Pause("entry:90"),    InScript("post"),
                                        Pause("pointer"),  Pause("commit", true)};
  const std::vector<KillPoint> previous_again = {Pause("moved:11"), Pause("entry:22"),
                                                 Pause("pointer"), Pause("commit", true)};

  std::vector<CrashCase> cases;
  int round = 0;
  for (const auto& [placement, release, points] :
       {std::tuple{pb::PLACEMENT_IN_PLACE, kNewRelease, in_place},
        std::tuple{pb::PLACEMENT_LIBRARY, kNewRelease, library},
        std::tuple{pb::PLACEMENT_LIBRARY, kActiveAgain, again},
        std::tuple{pb::PLACEMENT_LIBRARY, kPreviousAgain, previous_again}}) {
    for (const KillPoint& point : points) {
      cases.push_back({placement, point, static_cast<Next>(round++ % 3), release});
    }
  }
  return cases;
}

class ApplyCrash : public testing::TestWithParam<CrashCase> {};

TEST_P(ApplyCrash, KilledWorkerEndsInTheOldOrTheNewVersion) {
  const CrashCase& c = GetParam();
  const bool library = c.placement == pb::PLACEMENT_LIBRARY;
  const Tree fresh = NewTree(c.placement, c.release);
  CrashBed crash(c.placement, c.release);
  ASSERT_NE(crash.old_tree(), fresh);
  const std::string plan = crash.NewPlan();
  const std::string killed = crash.KillAt(plan, c.point);
  const bool committed = c.point.committed;
  const pb::SessionPhase settled =
      committed ? pb::SESSION_PHASE_COMPLETED : pb::SESSION_PHASE_ROLLED_BACK;

  // A release whose directory the library held comes back whole; a retry
  // installs it again and would hide its loss, so status looks first.
  if (c.next == Next::kStatusFirst || committed || AlreadyHeld(c.release)) {
    // Status settles the session, and the root holds one whole version.
    const auto status = crash.StatusNow();
    EXPECT_EQ(status.active_session().session_id(), killed);
    EXPECT_EQ(status.active_session().phase(), settled);
    if (!committed) {
      EXPECT_EQ(status.active_session().error().message(), kInterruptedText);
    }
    const Tree now = Snapshot(crash.bed().root);
    const Tree& want = committed ? fresh : crash.old_tree();
    EXPECT_TRUE(now == want) << Difference(now, want);
  }
  const std::string retry = c.next == Next::kSamePlan ? plan : crash.NewPlan();
  const std::string session = crash.Accepted(retry);
  EXPECT_EQ(Finished(crash.bed(), session).phase(), pb::SESSION_PHASE_COMPLETED);
  Tree now = Snapshot(crash.bed().root);
  Tree want = fresh;
  if (library && committed) {
    // The retry installs the active version again, which makes the
    // pointer's previous version itself.
    EXPECT_EQ(readActive(crash.bed().root)->previous, "versions/" + c.release.version);
    now.erase("active.json");
    want.erase("active.json");
  }
  EXPECT_TRUE(now == want) << Difference(now, want);
  const auto record = *crash.bed().store.loadSession(killed);
  EXPECT_EQ(record.phase(), settled);
  if (!committed) {
    EXPECT_EQ(record.error().message(), kInterruptedText);
  }
}

INSTANTIATE_TEST_SUITE_P(KillPoints, ApplyCrash, testing::ValuesIn(CrashCases()), CaseName);

TEST(ApplyCrashRetry, SamePlanRetriedWithAFailingPostScriptEndsWithTheOldVersion) {
  CrashBed crash(pb::PLACEMENT_IN_PLACE);
  const std::string plan = crash.NewPlan();
  crash.KillAt(plan, Pause("moved:120"));
  fx::WriteBytes(crash.markers() + "/fail-post", "");
  const std::string session = crash.Accepted(plan);
  const auto done = Finished(crash.bed(), session);
  EXPECT_EQ(done.phase(), pb::SESSION_PHASE_ROLLED_BACK);
  EXPECT_EQ(done.error().message(), "post-apply script: post.sh failed: exit status 1: refused");
  const Tree now = Snapshot(crash.bed().root);
  EXPECT_TRUE(now == crash.old_tree()) << Difference(now, crash.old_tree());
}

TEST(ApplyCrashRetry, RollbackAfterAKilledLibraryApplyActsOnTheFinishedApply) {
  CrashBed crash(pb::PLACEMENT_LIBRARY);
  const std::string killed = crash.KillAt(crash.NewPlan(), Pause("commit", true));
  auto rollback = crash.Status();
  rollback.clear_status();
  rollback.mutable_rollback();
  EXPECT_TRUE(crash.Answer(rollback).result().has_ok());
  EXPECT_EQ(crash.bed().store.loadSession(killed)->phase(), pb::SESSION_PHASE_COMPLETED);
  const auto pointer = readActive(crash.bed().root);
  ASSERT_TRUE(pointer);
  EXPECT_EQ(pointer->path, "versions/1.0.0");
  EXPECT_EQ(pointer->previous, "versions/2.0.0");
}

TEST(ApplyWorkerStart, NoSpaceForTheWorkerLeavesNothingWaiting) {
  ApplyBed bed;
  ASSERT_FALSE(makeDirs(bed.data_dir));
  struct stat program {};
  ASSERT_EQ(::stat(QUORIX_UPDATER_PATH, &program), 0);
  // Room for the records and the payload, and for half of the worker's copy.
  const long size = (1 << 20) + program.st_size / 2;
  const std::string options = "size=" + std::to_string(size);
  if (::mount("tmpfs", bed.data_dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno)
                 << "): the test needs the right to mount one";
  }
  struct Unmount {
    std::string dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{bed.data_dir};

  Put(bed.InRoot("bin/zub-console"), "v1");
  fx::PayloadBuilder payload;
  payload.File("lib/a.txt", "a");
  const auto plan = bed.Plan(payload, 2, "2.0.0");
  zub::scratch::ScratchDir host_dir;
  StandInHost host(host_dir.path(), ApplyRequestFor(bed, plan.plan_id()));
  const auto answer = host.Apply();
  host.Exit();
  ASSERT_TRUE(answer.has_failed()) << answer.DebugString();
  EXPECT_EQ(answer.failed().error().code(), pb::ERROR_CODE_DISK);
  EXPECT_NE(answer.failed().error().message().find("No space left on device"), std::string::npos)
      << answer.failed().error().message();

  const std::string worker_dir = bed.data_dir + "/staging/" + plan.plan_id() + "/.worker";
  std::vector<std::string> left;
  std::error_code ec;
  for (fs::directory_iterator it(worker_dir, ec), end; !ec && it != end; it.increment(ec)) {
    left.push_back(it->path().filename());
  }
  EXPECT_TRUE(left.empty()) << left.front();
  auto latest = bed.store.latestSession();
  ASSERT_TRUE(latest.ok() && latest->has_value());
  EXPECT_EQ((*latest)->phase(), pb::SESSION_PHASE_NEEDS_ATTENTION);
  EXPECT_FALSE(Exists(bed.InRoot(".quorix-apply.lock")));
  EXPECT_NE(Slurp(bed.data_dir + "/update_apply.json").find("\"state\": \"failed\""),
            std::string::npos);
  EXPECT_EQ(Slurp(bed.InRoot("bin/zub-console")), "v1");
}

}  // namespace
}  // namespace quorix::updater
