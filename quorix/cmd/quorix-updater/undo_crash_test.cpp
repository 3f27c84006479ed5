// Undoing an apply survives its own death: the undo of an apply cut off
// before its commit is itself killed, once or more, part-way -- in the
// worker's own rollback after a failing post-apply script, or in the
// recovery that a status, apply, cleanup, switch or rollback request runs
// first -- and the next request still ends exactly where one whole undo
// ends: the old version, every file with its content and mode, the pointer
// as it was, nothing extra; the killed session reads as undone. A retry of
// the plan then installs exactly the new version. Each undo stops itself
// after a given number of undone entries (its test pause) and is killed
// while stopped.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "quorix/cmd/quorix-updater/crash_bed.h"
#include "quorix/internal/updater/recovery.h"

namespace quorix::updater {
namespace {

using namespace crash;  // NOLINT

// Who runs the undo that is cut.
enum class Undoer { kWorker, kStatus, kApply, kCleanup, kSwitch, kRollback };
// The request after the cuts.
enum class Then { kStatus, kCleanup, kSamePlan };

struct Cut {
  Undoer undoer;
  size_t after;  // entries undone when it is killed
};

struct UndoCase {
  pb::Placement placement;
  Release release;
  std::vector<Cut> cuts;
  Then then;
};

const char* UndoerName(Undoer undoer) {
  switch (undoer) {
    case Undoer::kWorker:
      return "worker";
    case Undoer::kStatus:
      return "status";
    case Undoer::kApply:
      return "apply";
    case Undoer::kCleanup:
      return "cleanup";
    case Undoer::kSwitch:
      return "switch";
    case Undoer::kRollback:
      return "rollback";
  }
  return "";
}

std::string CaseText(const UndoCase& c) {
  std::string name = c.placement == pb::PLACEMENT_LIBRARY ? "Library" : "InPlace";
  name += c.release.name;
  for (const Cut& cut : c.cuts) {
    name += std::string("_") + UndoerName(cut.undoer) + "_cut_at_" + std::to_string(cut.after);
  }
  name += c.then == Then::kStatus    ? "_then_status"
          : c.then == Then::kCleanup ? "_then_cleanup"
                                     : "_then_same_plan";
  return name;
}

std::string CaseName(const testing::TestParamInfo<UndoCase>& info) { return CaseText(info.param); }

void PrintTo(const UndoCase& c, std::ostream* os) { *os << CaseText(c); }

// The cases of one placement and release. The worker's undo covers the
// journal up to its failing post-apply script; a request's undo follows a
// worker killed just before its commit, so it covers the whole journal.
std::vector<UndoCase> Cases(pb::Placement placement, const Release& release,
                            const std::vector<std::pair<std::vector<Cut>, Then>>& table) {
  std::vector<UndoCase> out;
  for (const auto& [cuts, then] : table) out.push_back({placement, release, cuts, then});
  return out;
}

std::vector<UndoCase> AllCases() {
  using U = Undoer;
  using T = Then;
  std::vector<UndoCase> all;
  const auto add = [&](std::vector<UndoCase> cases) {
    all.insert(all.end(), cases.begin(), cases.end());
  };
  // In place: 252 files replaced or added and 4 folders made, then 30 stale
  // files removed; 286 entries for either undo.
  add(Cases(pb::PLACEMENT_IN_PLACE, kNewRelease,
            {{{{U::kWorker, 1}}, T::kStatus},
             {{{U::kWorker, 141}}, T::kSamePlan},
             {{{U::kWorker, 286}}, T::kCleanup},
             {{{U::kStatus, 2}}, T::kStatus},
             {{{U::kStatus, 286}}, T::kSamePlan},
             {{{U::kApply, 30}}, T::kSamePlan},
             {{{U::kCleanup, 200}}, T::kStatus},
             {{{U::kWorker, 60}, {U::kStatus, 120}}, T::kSamePlan},
             {{{U::kStatus, 100}, {U::kApply, 250}}, T::kCleanup}}));
  // A new version: its folder, the 173 files of the table and the 18
  // folders they need (192), then the meta file and the pointer (194).
  add(Cases(pb::PLACEMENT_LIBRARY, kNewRelease,
            {{{{U::kWorker, 1}}, T::kSamePlan},
             {{{U::kWorker, 90}}, T::kStatus},
             {{{U::kWorker, 192}}, T::kCleanup},
             {{{U::kStatus, 194}}, T::kStatus},
             {{{U::kApply, 2}}, T::kSamePlan},
             {{{U::kCleanup, 60}}, T::kStatus},
             {{{U::kSwitch, 100}}, T::kStatus},
             {{{U::kRollback, 193}}, T::kSamePlan},
             {{{U::kWorker, 50}, {U::kRollback, 120}}, T::kStatus}}));
  // A version the library holds, installed again: 4 entries set aside what
  // the table does not ship (the meta file among them), then the table's
  // 173 files, the 17 the directory held among them, and the 5 folders
  // they need (182); the pointer makes 183. The entries undone last are the
  // files set aside.
  for (const Release& again : {kActiveAgain, kPreviousAgain}) {
    add(Cases(pb::PLACEMENT_LIBRARY, again,
              {{{{U::kWorker, 1}}, T::kStatus},
               {{{U::kWorker, 90}}, T::kCleanup},
               {{{U::kWorker, 180}}, T::kStatus},
               {{{U::kWorker, 182}}, T::kSamePlan},
               {{{U::kStatus, 3}}, T::kStatus},
               {{{U::kStatus, 183}}, T::kStatus},
               {{{U::kApply, 181}}, T::kSamePlan},
               {{{U::kCleanup, 40}}, T::kStatus},
               {{{U::kSwitch, 175}}, T::kStatus},
               {{{U::kRollback, 182}}, T::kCleanup},
               {{{U::kWorker, 60}, {U::kStatus, 120}, {U::kApply, 182}}, T::kStatus},
               {{{U::kStatus, 150}, {U::kRollback, 181}}, T::kSamePlan}}));
  }
  return all;
}

class UndoCrash : public testing::TestWithParam<UndoCase> {};

TEST_P(UndoCrash, AnUndoCutShortEndsWhereOneWholeUndoEnds) {
  const UndoCase& c = GetParam();
  const bool library = c.placement == pb::PLACEMENT_LIBRARY;
  CrashBed crash(c.placement, c.release);
  const std::string plan = crash.NewPlan();
  const auto undo_at = [](const Cut& cut) { return "undo:" + std::to_string(cut.after); };

  std::string killed;
  size_t next_cut = 0;
  if (c.cuts.front().undoer == Undoer::kWorker) {
    const std::string refuse = crash.markers() + "/fail-post";
    fx::WriteBytes(refuse, "");
    killed = crash.KillAt(plan, Pause(undo_at(c.cuts.front())));
    ::unlink(refuse.c_str());
    next_cut = 1;
  } else {
    killed = crash.KillAt(plan, Pause(library ? "pointer" : "baseline"));
  }
  for (; next_cut < c.cuts.size(); ++next_cut) {
    const Cut& cut = c.cuts[next_cut];
    SCOPED_TRACE(UndoerName(cut.undoer));
    switch (cut.undoer) {
      case Undoer::kStatus:
        crash.CutRequest(crash.Status(), undo_at(cut));
        break;
      case Undoer::kApply:
        crash.CutRequest(crash.Request(plan), undo_at(cut));
        break;
      case Undoer::kCleanup:
        crash.CutRequest(crash.Cleanup(), undo_at(cut));
        break;
      case Undoer::kSwitch:
        crash.CutRequest(crash.SwitchTo(9), undo_at(cut));
        break;
      case Undoer::kRollback:
        crash.CutRequest(crash.Rollback(), undo_at(cut));
        break;
      case Undoer::kWorker:
        FAIL() << "only the first undo is the worker's";
    }
    EXPECT_EQ(PhaseOf(crash.bed(), killed), pb::SESSION_PHASE_COPYING);
  }

  if (c.then == Then::kSamePlan) {
    const std::string session = crash.Accepted(plan);
    EXPECT_EQ(Finished(crash.bed(), session).phase(), pb::SESSION_PHASE_COMPLETED);
    const Tree now = Snapshot(crash.bed().root);
    const Tree fresh = NewTree(c.placement, c.release);
    EXPECT_TRUE(now == fresh) << Difference(now, fresh);
  } else {
    if (c.then == Then::kCleanup) {
      EXPECT_TRUE(crash.Answer(crash.Cleanup()).result().has_ok());
    }
    const auto status = crash.StatusNow();
    EXPECT_EQ(status.active_session().session_id(), killed);
    EXPECT_EQ(status.active_session().phase(), pb::SESSION_PHASE_ROLLED_BACK);
    EXPECT_EQ(status.active_session().error().message(), kInterruptedText);
    const Tree now = Snapshot(crash.bed().root);
    EXPECT_TRUE(now == crash.old_tree()) << Difference(now, crash.old_tree());
  }
  const auto record = *crash.bed().store.loadSession(killed);
  EXPECT_EQ(record.phase(), pb::SESSION_PHASE_ROLLED_BACK);
  EXPECT_EQ(record.error().message(), kInterruptedText);
}

INSTANTIATE_TEST_SUITE_P(CutUndos, UndoCrash, testing::ValuesIn(AllCases()), CaseName);

}  // namespace
}  // namespace quorix::updater
