// An undo brings the old version back exactly, through the built
// quorix-updater: every file with its content and mode (also when the
// backups lie on another file system, where they are copies), the pointer
// with its mode, the folders that existed and no folder the apply made, and
// through a folder link in the install root as the apply wrote through it.
// Each undo is the worker's own (its post-apply script fails) or that of a
// status after the worker was killed; a retry of the plan then installs
// exactly the new version.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ostream>
#include <string>
#include <vector>

#include "quorix/cmd/quorix-updater/crash_bed.h"
#include "quorix/internal/updater/recovery.h"

namespace quorix::updater {
namespace {

using namespace crash;  // NOLINT

// Who undoes the apply: the worker, whose post-apply script fails, or the
// status after the worker was killed at `kill`.
struct Undo {
  const char* name;
  pb::Placement placement;
  Release release;
  std::string kill;  // empty: the worker's own undo
  bool retry;        // then the plan again
};

void PrintTo(const Undo& u, std::ostream* os) { *os << u.name; }

std::string UndoName(const testing::TestParamInfo<Undo>& info) { return info.param.name; }

// Undoes an apply of `crash`'s plan as `undo` says, checks that the root is
// exactly the old version and, with a retry, that the plan then installs
// exactly `fresh`.
void UndoThenRetry(CrashBed& crash, const Undo& undo, const Tree& fresh) {
  const std::string plan = crash.NewPlan();
  if (undo.kill.empty()) {
    fx::WriteBytes(crash.markers() + "/fail-post", "");
    const auto done = Finished(crash.bed(), crash.Accepted(plan));
    EXPECT_EQ(done.phase(), pb::SESSION_PHASE_ROLLED_BACK) << done.error().message();
    ::unlink((crash.markers() + "/fail-post").c_str());
  } else {
    const std::string killed = crash.KillAt(plan, Pause(undo.kill));
    const auto status = crash.StatusNow();
    EXPECT_EQ(status.active_session().session_id(), killed);
    EXPECT_EQ(status.active_session().phase(), pb::SESSION_PHASE_ROLLED_BACK)
        << status.active_session().error().message();
  }
  const Tree now = Snapshot(crash.bed().root);
  EXPECT_TRUE(now == crash.old_tree()) << Difference(now, crash.old_tree());
  if (!undo.retry) return;
  EXPECT_EQ(Finished(crash.bed(), crash.Accepted(plan)).phase(), pb::SESSION_PHASE_COMPLETED);
  const Tree retried = Snapshot(crash.bed().root);
  EXPECT_TRUE(retried == fresh) << Difference(retried, fresh);
}

const pb::Placement kInPlace = pb::PLACEMENT_IN_PLACE;
const pb::Placement kLibrary = pb::PLACEMENT_LIBRARY;

// The backups lie on another file system than the install root: each move
// to a backup and back is a copy, whose mode no creation mask may trim
// (0664 and 0666 files, a 0640 pointer).
class AcrossFileSystems : public testing::TestWithParam<Undo> {};

TEST_P(AcrossFileSystems, ModesComeBackExactly) {
  const Undo& undo = GetParam();
  const std::string other = "/dev/shm";
  struct stat there {};
  struct stat here {};
  zub::scratch::ScratchDir probe;
  if (::stat(other.c_str(), &there) != 0 || ::stat(probe.path().c_str(), &here) != 0 ||
      there.st_dev == here.st_dev) {
    GTEST_SKIP() << other << " is not another file system than " << probe.path();
  }
  const Tree fresh = undo.retry ? NewTree(undo.placement, undo.release, other) : Tree();
  CrashBed crash(undo.placement, undo.release, other);
  UndoThenRetry(crash, undo, fresh);
}

INSTANTIATE_TEST_SUITE_P(
    Undos, AcrossFileSystems,
    testing::Values(
        Undo{"InPlace_worker", kInPlace, kNewRelease, "", true},
        Undo{"InPlace_status_after_moved_120", kInPlace, kNewRelease, "moved:120", false},
        Undo{"Library_active_again_worker", kLibrary, kActiveAgain, "", false},
        Undo{"Library_active_again_status_after_pointer", kLibrary, kActiveAgain, "pointer", true},
        Undo{"Library_new_status_after_pointer", kLibrary, kNewRelease, "pointer", false}),
    UndoName);

// "lib", which holds most installed files, is a link to a folder elsewhere:
// the apply writes through it, and so does its undo.
class FolderLinkInTheRoot : public testing::TestWithParam<Undo> {};

TEST_P(FolderLinkInTheRoot, IsUndoneAsTheApplyWroteThroughIt) {
  const Undo& undo = GetParam();
  const Tree fresh = undo.retry ? NewTree(undo.placement, undo.release) : Tree();
  CrashBed crash(undo.placement, undo.release);
  crash.LinkFolder(undo.placement == kInPlace ? "lib" : "versions");
  UndoThenRetry(crash, undo, fresh);
  struct stat link {};
  const std::string linked = crash.bed().InRoot(undo.placement == kInPlace ? "lib" : "versions");
  EXPECT_TRUE(::lstat(linked.c_str(), &link) == 0 && S_ISLNK(link.st_mode));
}

INSTANTIATE_TEST_SUITE_P(Undos, FolderLinkInTheRoot,
                         testing::Values(Undo{"InPlace_worker", kInPlace, kNewRelease, "", false},
                                         Undo{"InPlace_status_after_entry_5", kInPlace, kNewRelease,
                                              "entry:5", false},
                                         Undo{"InPlace_status_after_moved_150", kInPlace,
                                              kNewRelease, "moved:150", true},
                                         Undo{"Library_active_again_status_after_entry_30",
                                              kLibrary, kActiveAgain, "entry:30", true}),
                         UndoName);

// Folders the apply made go with its undo; folders that were there stay,
// empty ones included, also one the new version fills.
class FoldersTheApplyMade : public testing::TestWithParam<Undo> {};

TEST_P(FoldersTheApplyMade, GoAndNoOthers) {
  const Undo& undo = GetParam();
  CrashBed crash(undo.placement, undo.release);
  const std::string target =
      undo.placement == kInPlace ? crash.bed().root : crash.bed().InRoot("versions/1.0.0");
  for (const char* folder : {"lib/empty", "resources"}) {
    ASSERT_FALSE(makeDirs(joinPath(target, folder)));
  }
  crash.Resnapshot();
  for (const char* folder : {"lib/empty/", "resources/"}) {
    const std::string rel = joinPath(target, folder).substr(crash.bed().root.size() + 1);
    ASSERT_TRUE(crash.old_tree().contains(rel)) << rel;
  }
  ASSERT_FALSE(
      crash.old_tree().contains(joinPath(target, "lib/new/").substr(crash.bed().root.size() + 1)));
  UndoThenRetry(crash, undo, {});
}

INSTANTIATE_TEST_SUITE_P(
    Undos, FoldersTheApplyMade,
    testing::Values(Undo{"InPlace_worker", kInPlace, kNewRelease, "", false},
                    Undo{"InPlace_status_after_baseline", kInPlace, kNewRelease, "baseline", false},
                    Undo{"Library_active_again_worker", kLibrary, kActiveAgain, "", false},
                    Undo{"Library_new_status_after_pointer", kLibrary, kNewRelease, "pointer",
                         false}),
    UndoName);

}  // namespace
}  // namespace quorix::updater
