#include "quorix/internal/updater/session_record.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "quorix/internal/updater/apply.h"
#include "quorix/internal/updater/apply_test_support.h"

namespace quorix::updater {
namespace {

using namespace testbed;  // NOLINT

// A session of a new plan in `root`, saved as started `seconds` from now.
pb::ApplySessionRecord SavedSession(ApplyBed& bed, pb::Placement placement, const std::string& root,
                                    int seconds) {
  fx::PayloadBuilder payload;
  payload.File("a.txt", "a");
  auto session = bed.Session(bed.Plan(payload, 2, "2.0.0"), placement);
  session.set_install_root(root);
  session.mutable_started_at()->set_seconds(session.started_at().seconds() + seconds);
  EXPECT_FALSE(bed.store.saveSession(session));
  return session;
}

// The summary describes the latest session of its place: the data
// directory in place, the install root (however it is spelled) in a
// library.
TEST(SessionSummary, OnlyTheLatestSessionOfItsPlaceWritesIt) {
  struct Case {
    const char* name;
    pb::Placement placement;
    // Saves the other session; the root it names given the bed.
    std::function<void(ApplyBed&)> other;
    bool written;
  };
  const auto other_root = [](ApplyBed& bed) { return bed.scratch / "other-root"; };
  const auto alias = [](ApplyBed& bed) {
    const std::string link = bed.scratch / "alias";
    EXPECT_EQ(::symlink(bed.root.c_str(), link.c_str()), 0);
    return link;
  };
  const Case cases[] = {
      {"no other session", pb::PLACEMENT_IN_PLACE, [](ApplyBed&) {}, true},
      {"a later session of another root in place", pb::PLACEMENT_IN_PLACE,
       [&](ApplyBed& bed) { SavedSession(bed, pb::PLACEMENT_IN_PLACE, other_root(bed), 60); },
       false},
      {"an earlier session of another root in place", pb::PLACEMENT_IN_PLACE,
       [&](ApplyBed& bed) { SavedSession(bed, pb::PLACEMENT_IN_PLACE, other_root(bed), -60); },
       true},
      {"a later library session in another root", pb::PLACEMENT_LIBRARY,
       [&](ApplyBed& bed) { SavedSession(bed, pb::PLACEMENT_LIBRARY, other_root(bed), 60); }, true},
      {"a later library session through a link to this root", pb::PLACEMENT_LIBRARY,
       [&](ApplyBed& bed) { SavedSession(bed, pb::PLACEMENT_LIBRARY, alias(bed), 60); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApplyBed bed;
    ASSERT_FALSE(makeDirs(bed.root));
    ASSERT_FALSE(makeDirs(other_root(bed)));
    const auto session = SavedSession(bed, c.placement, bed.root, 0);
    c.other(bed);
    const std::string summary =
        joinPath(sessionSummaryDir(bed.data_dir, session), kSessionSummaryFile);
    Put(summary, "the later session's");
    SessionRecorder(bed.store).WriteSummary(session);
    if (c.written) {
      EXPECT_NE(Slurp(summary).find("\"startedAt\""), std::string::npos) << Slurp(summary);
    } else {
      EXPECT_EQ(Slurp(summary), "the later session's");
    }
  }
}

// A worker records its wait for the host every half second with one
// recorder: a later session that appears during the wait is seen at the
// next write, not only at the next phase.
TEST(SessionSummary, ALaterSessionIsSeenAtTheNextHeartbeat) {
  ApplyBed bed;
  ASSERT_FALSE(makeDirs(bed.root));
  auto waiting = SavedSession(bed, pb::PLACEMENT_IN_PLACE, bed.root, 0);
  SessionRecorder recorder(bed.store);
  const std::string summary = joinPath(bed.data_dir, kSessionSummaryFile);
  ASSERT_FALSE(recorder.Record(waiting, pb::SESSION_PHASE_WAITING_FOR_EXIT, nullptr, Now()));
  EXPECT_NE(Slurp(summary).find("\"installDir\": \"" + bed.root + "\""), std::string::npos);

  auto later = SavedSession(bed, pb::PLACEMENT_IN_PLACE, bed.scratch / "root-b", 60);
  later.set_phase(pb::SESSION_PHASE_COMPLETED);
  ASSERT_FALSE(bed.store.saveSession(later));
  ASSERT_FALSE(writeLegacyJSONSession(bed.data_dir, later));
  const std::string theirs = Slurp(summary);
  for (const auto phase : {pb::SESSION_PHASE_WAITING_FOR_EXIT, pb::SESSION_PHASE_WAITING_FOR_EXIT,
                           pb::SESSION_PHASE_COPYING, pb::SESSION_PHASE_COMPLETED}) {
    ASSERT_FALSE(recorder.Record(waiting, phase, nullptr, Now()));
    EXPECT_EQ(Slurp(summary), theirs);
    EXPECT_EQ(bed.store.loadSession(waiting.session_id())->phase(), phase);
  }
}

// An install root that is gone is not made again for the summary it held.
TEST(SessionSummary, AFolderThatIsGoneIsNotMade) {
  ApplyBed bed;
  const auto session = SavedSession(bed, pb::PLACEMENT_LIBRARY, bed.root, 0);
  SessionRecorder(bed.store).WriteSummary(session);
  EXPECT_FALSE(Exists(bed.root));
}

}  // namespace
}  // namespace quorix::updater
