// The apply survives the death of its worker: the built quorix-updater's
// worker is killed with SIGKILL at many points of an in-place and of a
// library apply, and the next request (the same plan again, a new plan of
// the same release, or status first) leaves the install root exactly the
// old version or exactly the new one, and says which. Exact points inside
// the worker are reached through its test pause (it stops itself there and
// is killed while stopped); points inside the payload scripts are seen from
// outside through the scripts' own markers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "quorix/cmd/quorix-updater/stand_in_host.h"
#include "quorix/internal/updater/apply_test_support.h"
#include "quorix/internal/updater/library.h"
#include "quorix/internal/updater/pipeline.h"
#include "quorix/internal/updater/recovery.h"
#include "quorix/sha256/sha256.h"

namespace quorix::updater {
namespace {

using namespace testbed;  // NOLINT
using namespace e2e;      // NOLINT

namespace fs = std::filesystem;

// Every file below the root with its content and permission bits; the
// lock, the write probe and the session summary are the sidecar's, not the
// installed version's.
using Tree = std::map<std::string, std::pair<std::string, unsigned>>;

Tree Snapshot(const std::string& root) {
  Tree tree;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory()) continue;
    const std::string rel = fs::relative(it->path(), root).string();
    if (rel == ".quorix-apply.lock" || rel == ".quorix-write-probe" || rel == "update_apply.json") {
      continue;
    }
    tree[rel] = {Slurp(it->path()), ModeOf(it->path())};
  }
  return tree;
}

// Names the files in which two trees differ (at most a few).
std::string Difference(const Tree& got, const Tree& want) {
  std::string out;
  int shown = 0;
  for (const auto& [rel, file] : got) {
    const auto it = want.find(rel);
    if (it == want.end()) {
      out += " extra " + rel;
    } else if (it->second != file) {
      out += " changed " + rel;
    } else {
      continue;
    }
    if (++shown == 5) return out;
  }
  for (const auto& [rel, file] : want) {
    if (!got.contains(rel)) out += " missing " + rel;
    if (++shown == 5) break;
  }
  return out;
}

bool Stopped(int pid) {
  const std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T';
}

// The scripts wait while "hold-<phase>" exists in the marker directory and
// leave "<phase>.pid" there while they run; "fail-post" makes the
// post-apply script fail.
constexpr const char* kPreScript =
    "echo $$ > \"$1/pre.pid\"\nwhile [ -e \"$1/hold-pre\" ]; do sleep 0.02; done\n";
constexpr const char* kPostScript =
    "echo $$ > \"$1/post.pid\"\nwhile [ -e \"$1/hold-post\" ]; do sleep 0.02; done\n"
    "if [ -e \"$1/fail-post\" ]; then echo refused; exit 1; fi\n";

void AddScripts(fx::PayloadBuilder& payload, const std::string& markers) {
  payload.Script("pre.sh", kPreScript);
  payload.Script("post.sh", kPostScript, pb::SCRIPT_PHASE_POST_APPLY);
  for (auto& script : *payload.table().mutable_scripts()) script.add_args(markers);
}

// How the worker is stopped: at a pause point of its own, or while one of
// the scripts runs ("pre" or "post").
struct KillPoint {
  std::string pause;
  std::string script;
  bool committed = false;  // the kill comes after the commit
};

KillPoint Pause(const std::string& point, bool committed = false) { return {point, "", committed}; }
KillPoint InScript(const std::string& phase) { return {"", phase, false}; }

enum class Next { kSamePlan, kNewPlan, kStatusFirst };

// The release an apply installs: a new one, or under library placement one
// whose directory the library holds already, the active version's or the
// previous one's.
struct Release {
  int64_t code;
  std::string version;
  const char* name;
};
const Release kNewRelease{2, "2.0.0", ""};
const Release kActiveAgain{10, "1.0.0", "_active_again"};
const Release kPreviousAgain{9, "0.9.0", "_previous_again"};

// One install root with its old version, the payload of the new one and
// the apply requests for it.
class CrashBed {
 public:
  explicit CrashBed(pb::Placement placement, Release release = kNewRelease)
      : placement_(placement), release_(std::move(release)) {
    markers_ = bed_.scratch / "markers";
    EXPECT_FALSE(makeDirs(markers_));
    if (placement == pb::PLACEMENT_IN_PLACE) {
      InstallOldInPlace();
    } else {
      InstallOldLibrary();
    }
    AddScripts(payload_, markers_);
    old_ = Snapshot(bed_.root);
  }

  ApplyBed& bed() { return bed_; }
  const Tree& old_tree() const { return old_; }
  const std::string& markers() const { return markers_; }

  std::string NewPlan() { return bed_.Plan(payload_, release_.code, release_.version).plan_id(); }

  pb::UpdaterRequest Request(const std::string& plan_id) const {
    auto r = ApplyRequestFor(bed_, plan_id);
    auto* install = r.mutable_runtime()->mutable_install();
    install->set_placement(placement_);
    install->set_relaunch(false);
    install->clear_preserve();
    return r;
  }

  pb::UpdaterRequest Status() const {
    auto r = Request("");
    r.clear_apply();
    r.mutable_status();
    return r;
  }

  // Applies `plan_id` from a host that exits at once; the session id.
  std::string Accepted(const std::string& plan_id, std::vector<std::string> env = {}) {
    zub::scratch::ScratchDir host_dir;
    StandInHost host(host_dir.path(), Request(plan_id), std::move(env));
    const auto answer = host.Apply();
    host.Exit();
    EXPECT_TRUE(answer.has_accepted()) << answer.DebugString();
    return answer.accepted().session_id();
  }

  // The answer event of one request from a host that exits at once.
  pb::UpdaterEvent Answer(const pb::UpdaterRequest& request) {
    zub::scratch::ScratchDir dir;
    StandInHost host(dir.path(), request);
    const auto events = host.Answer();
    host.Exit();
    return events.empty() ? pb::UpdaterEvent() : events.back();
  }

  pb::StatusSnapshot StatusNow() { return Answer(Status()).status(); }

  // Starts an apply of `plan_id` and kills its worker at `point`; the
  // killed session's id.
  std::string KillAt(const std::string& plan_id, const KillPoint& point) {
    std::vector<std::string> env = {"ZUB_TEST_AUTOMATION=1"};
    if (!point.pause.empty()) env.push_back("QUORIX_TEST_PAUSE_AT=" + point.pause);
    const std::string hold = markers_ + "/hold-" + point.script;
    const std::string script_pid = markers_ + "/" + point.script + ".pid";
    if (!point.script.empty()) fx::WriteBytes(hold, "");
    const std::string session = Accepted(plan_id, env);
    int worker = 0;
    EXPECT_TRUE(Eventually([&] {
      worker = LockHolder(bed_);
      if (worker <= 1 || ::kill(worker, 0) != 0) return false;
      return point.script.empty() ? Stopped(worker) : Exists(script_pid);
    })) << "the worker did not reach "
        << point.pause << point.script;
    // Never a signal to a process group or to every process.
    if (worker <= 1) {
      ADD_FAILURE() << "no worker holds the lock";
      return session;
    }
    EXPECT_EQ(::kill(worker, SIGKILL), 0);
    EXPECT_TRUE(Eventually([&] { return ::kill(worker, 0) != 0; }));
    if (!point.script.empty()) {
      ::unlink(hold.c_str());  // the orphaned script ends on its own
      EXPECT_TRUE(Eventually([&] {
        const int pid = std::atoi(Slurp(script_pid).c_str());
        return pid > 0 && ::kill(pid, 0) != 0;
      }));
      ::unlink(script_pid.c_str());
    }
    EXPECT_EQ(PhaseOf(bed_, session), pb::SESSION_PHASE_COPYING);
    return session;
  }

 private:
  static std::string Old(int i) { return "old content " + std::to_string(i); }
  static std::string Rel(int i) {
    return "lib/d" + std::to_string(i % 12) + "/f" + std::to_string(i) + ".bin";
  }

  // The new version: most old files changed (some with new modes), every
  // eighth dropped, some added, the host's program and the sidecar.
  void BuildPayload(int files) {
    for (int i = 0; i < files; ++i) {
      if (i % 8 == 0) continue;
      payload_.File(Rel(i), "new content " + std::to_string(i) + std::string(i % 7 * 300, 'n'));
      if (i % 5 == 0) payload_.table().mutable_files()->rbegin()->set_mode(0755);
    }
    for (int j = 0; j < 40; ++j) payload_.File("lib/new/n" + std::to_string(j), "added");
    payload_.File("bin/zub-console", "program v2", 0755);
    payload_.table().mutable_files()->rbegin()->set_mode(0755);
    payload_.File(kSidecarRel, "sidecar v2", 0755);
  }

  void InstallOldInPlace() {
    constexpr int kFiles = 240;
    pb::Baseline baseline;
    baseline.set_schema(kBaselineSchema);
    baseline.set_code(1);
    for (int i = 0; i < kFiles; ++i) {
      Put(bed_.InRoot(Rel(i)), Old(i));
      if (i % 3 == 0) ::chmod(bed_.InRoot(Rel(i)).c_str(), 0600);
      auto* entry = baseline.add_files();
      entry->set_relpath(Rel(i));
      entry->set_sha256(sha256::Hex(Old(i)));
    }
    Put(bed_.InRoot("bin/zub-console"), "program v1");
    ::chmod(bed_.InRoot("bin/zub-console").c_str(), 0755);
    Put(bed_.InRoot("quorix-updater"), "sidecar v1");
    ::chmod(bed_.InRoot("quorix-updater").c_str(), 0755);
    EXPECT_FALSE(makeDirs(bed_.data_dir));
    EXPECT_FALSE(saveBaseline(joinPath(bed_.data_dir, kBaselineFile), baseline));
    BuildPayload(kFiles);
  }

  void InstallOldLibrary() {
    for (const auto& [code, version] : {std::pair<int64_t, std::string>{9, "0.9.0"},
                                        std::pair<int64_t, std::string>{10, "1.0.0"}}) {
      const std::string path = "versions/" + version;
      for (int i = 0; i < 20; ++i) Put(bed_.InRoot(path + "/" + Rel(i)), version + Old(i));
      EXPECT_FALSE(
          writeVersionMeta(bed_.InRoot(path), {code, version, path, path + "/bin/zub-console"}));
    }
    EXPECT_FALSE(writeActive(bed_.root, {10, "1.0.0", "versions/1.0.0",
                                         "versions/1.0.0/bin/zub-console", "versions/0.9.0"}));
    Put(bed_.InRoot("quorix-updater"), "sidecar v1");
    BuildPayload(150);
  }

  ApplyBed bed_;
  pb::Placement placement_;
  Release release_;
  std::string markers_;
  fx::PayloadBuilder payload_;
  Tree old_;
};

// The new version as an apply that nobody interrupts leaves it.
Tree NewTree(pb::Placement placement, const Release& release) {
  CrashBed clean(placement, release);
  const std::string session = clean.Accepted(clean.NewPlan());
  EXPECT_EQ(Finished(clean.bed(), session).phase(), pb::SESSION_PHASE_COMPLETED);
  return Snapshot(clean.bed().root);
}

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
  // 210 changed files, 40 added, the program and the sidecar: 252 entries,
  // then 30 stale files removed (entries 253 to 282).
  for (int k : {1, 2, 40, 90, 160, 230, 252, 253, 270, 282}) {
    in_place.push_back(Pause("entry:" + std::to_string(k)));
  }
  for (int k : {3, 150, 260}) in_place.push_back(Pause("moved:" + std::to_string(k)));
  in_place.push_back(Pause("baseline"));
  in_place.push_back(Pause("commit", true));
  std::vector<KillPoint> library = {InScript("pre"), InScript("post")};
  // 131 changed files, 40 added, the program and the sidecar: 173 entries.
  for (int k : {1, 70, 173}) library.push_back(Pause("entry:" + std::to_string(k)));
  // The pointer moves before the commit.
  library.push_back(Pause("pointer"));
  library.push_back(Pause("commit", true));
  // A version installed again: its directory's 20 files and meta file are
  // set aside first (entries 1 to 21), then the 173 entries of the table.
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
