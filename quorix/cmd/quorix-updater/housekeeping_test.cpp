// Skip, status and cleanup of the built sidecar, on a real data directory.
#include "quorix/cmd/quorix-updater/sidecar_ops_fixture.h"

namespace quorix::updater::ops_test {
namespace {

namespace fs = std::filesystem;

// Sends skip, status, cleanup and check requests to the built sidecar and compares its answers
// with what lies in the data directory. The helpers write plans and session records straight into
// that directory, so a test can set up a state without running a download or an apply first. What
// one request stores is then read back in two ways, from the state file through State() and
// through a later status request. Order matters in most tests: the records must be on disk before
// the request that should find them.
class SidecarHousekeeping : public SidecarOps {
 protected:
  pb::UpdaterEvent Skip(std::optional<int64_t> code) const {
    pb::UpdaterRequest r = Request();
    // Calling mutable_skip() already selects the operation, so with no code the sidecar still gets
    // a skip request, one whose code reads as 0.
    pb::SkipOp* op = r.mutable_skip();
    if (code) op->set_code(*code);
    const Answer answer = Run(r);
    EXPECT_EQ(answer.events.size(), 1u);
    return answer.last();
  }

  pb::StatusSnapshot Status() const {
    pb::UpdaterRequest r = Request();
    r.mutable_status();
    const Answer answer = Run(r);
    EXPECT_EQ(answer.events.size(), 1u);
    EXPECT_TRUE(answer.last().has_status()) << answer.last().DebugString();
    return answer.last().status();
  }

  // Returns the last event without checking how many came before it, unlike Skip() and Status().
  pb::UpdaterEvent Cleanup() const {
    pb::UpdaterRequest r = Request();
    r.mutable_cleanup();
    return Run(r).last();
  }

  // `expires` is an absolute time in seconds since the epoch, so callers add to or subtract from
  // NowSeconds().
  void StorePlan(const std::string& id, int64_t code, bool mandatory, int64_t expires) const {
    pb::UpdatePlan plan;
    plan.set_plan_id(id);
    plan.set_code(code);
    plan.set_mandatory(mandatory);
    plan.mutable_expires_at()->set_seconds(expires);
    StoreSealed(plan);
  }

  // A session record started `started` seconds after the epoch whose staged
  // root is <data>/staging/<plan>, with a file in it.
  pb::ApplySessionRecord StoreSession(const std::string& id, const std::string& plan,
                                      pb::SessionPhase phase, int64_t started) const {
    pb::ApplySessionRecord session;
    session.set_session_id(id);
    session.set_plan_id(plan);
    session.set_phase(phase);
    session.mutable_started_at()->set_seconds(started);
    session.set_staged_root(DataDir() + "/staging/" + plan);
    // The staged root gets real content, so that a cleanup has something to remove and a test can
    // see whether it did.
    fs::create_directories(session.staged_root() + "/payload");
    WriteFile(session.staged_root() + "/payload/a.bin", "x");
    fs::create_directories(DataDir() + "/sessions");
    // The file is named after the session id, so storing the same id again replaces the record
    // instead of adding a second session.
    WriteFile(DataDir() + "/sessions/" + id + ".pb", session.SerializeAsString());
    return session;
  }
};

TEST_F(SidecarHousekeeping, SkipRecordsEachCodeOnceInOrder) {
  // The third skip repeats the first code. It is still answered with ok but must add no entry.
  for (int64_t code : {1013100, 1013300, 1013100}) {
    EXPECT_TRUE(Skip(code).result().has_ok());
  }
  EXPECT_TRUE(Skip(std::nullopt).result().has_ok()) << "a skip without its code skips 0";
  const pb::PersistedState state = State();
  // The codes stay in the order of their first skip and are not sorted: 0 is the smallest and
  // comes last.
  EXPECT_EQ(std::vector<int64_t>(state.skipped_codes().begin(), state.skipped_codes().end()),
            (std::vector<int64_t>{1013100, 1013300, 0}));
  const pb::StatusSnapshot status = Status();
  EXPECT_EQ(std::vector<int64_t>(status.skipped_codes().begin(), status.skipped_codes().end()),
            (std::vector<int64_t>{1013100, 1013300, 0}));
}

TEST_F(SidecarHousekeeping, MandatoryPlansCannotBeSkipped) {
  // A mandatory plan blocks the skip of its code even when it expired a day ago.
  StorePlan("plan-a", 1013100, true, NowSeconds() - 86400);  // expired
  StorePlan("plan-b", 1013200, false, NowSeconds() + 86400);
  // These bytes do not parse as a plan. Neither this file nor the directory below may stop the
  // search through the plans, whether the skip is then refused or accepted.
  WriteFile(PlanPath("plan-broken"), "\xff\xff");
  fs::create_directories(DataDir() + "/plans/x.pb");  // listed as a plan id, not loadable

  const pb::UpdaterEvent refused = Skip(1013100);
  ASSERT_TRUE(refused.result().has_failed()) << refused.DebugString();
  const pb::Error& error = refused.result().failed().error();
  EXPECT_EQ(error.code(), pb::ERROR_CODE_SKIP_DENIED);
  EXPECT_FALSE(error.retryable());
  EXPECT_EQ(error.message(), "mandatory updates cannot be skipped");
  // The refusal must come before anything is recorded.
  EXPECT_TRUE(State().skipped_codes().empty());

  EXPECT_TRUE(Skip(1013200).result().has_ok());
  EXPECT_TRUE(Skip(1013999).result().has_ok()) << "no plan for the code";
  // The two codes are 1013200, whose plan is not mandatory, and 1013999, which has no plan. The
  // refused 1013100 is not among them.
  EXPECT_EQ(State().skipped_codes_size(), 2);
}

TEST_F(SidecarHousekeeping, SkipThenCheckAnswersUpToDate) {
  wux::Index index = NewIndex(2);
  AddVersion(index, kCurrent, 0, {"cur.zip", "cur"});
  // This is the one version above kCurrent, so once its code is skipped the check has nothing left
  // to offer.
  AddVersion(index, kCurrent + 100, 0, {"a.zip", "a"});
  Publish("/index.pb", index);
  ASSERT_TRUE(Skip(kCurrent + 100).result().has_ok());
  const Answer answer = Run(CheckRequest(true));
  ASSERT_TRUE(answer.last().check().has_up_to_date()) << answer.last().DebugString();
  EXPECT_EQ(answer.last().check().up_to_date().sequence(), 2);
  // The check stores its result, and a separate status request finds it there.
  EXPECT_EQ(Status().last_result(), pb::LAST_RESULT_UP_TO_DATE);
}

TEST_F(SidecarHousekeeping, StatusBeforeAnyCheck) {
  const std::string version = zub::sidecar_process::Run(QUORIX_UPDATER_PATH, {"-version"}, "").err;
  const pb::StatusSnapshot status = Status();
  EXPECT_FALSE(status.has_last_check_at());
  EXPECT_FALSE(status.has_next_allowed_at());
  EXPECT_FALSE(status.has_active_session());
  EXPECT_EQ(status.last_result(), pb::LAST_RESULT_UNSPECIFIED);
  EXPECT_EQ(status.last_seen_sequence(), 0);
  EXPECT_EQ(status.sidecar().ipc(), 3u);
  EXPECT_EQ(status.sidecar().path(), "");
  // `version` is the whole standard error text of -version with its line end, hence the added
  // newline.
  EXPECT_EQ(status.sidecar().version() + "\n", version);
  // Reading the status made the data directory and its state file only.
  EXPECT_TRUE(fs::exists(StatePath()));
  EXPECT_FALSE(fs::exists(DataDir() + "/plan.key"));
}

TEST_F(SidecarHousekeeping, StatusShowsTheThrottleWhileItHolds) {
  const struct {
    pb::LastResult result;
    int64_t ago;
    // Seconds from the last check to the next allowed one, or nothing when that moment has passed
    // and status leaves the field out.
    std::optional<int64_t> next_after_check;
  } cases[] = {
      {pb::LAST_RESULT_FAILED, 1800, 3600},
      {pb::LAST_RESULT_FAILED, 7200, std::nullopt},
      {pb::LAST_RESULT_UP_TO_DATE, 7200, 86400},
      {pb::LAST_RESULT_THROTTLED, 7200, 86400},
  };
  // A failed check holds for 3600 seconds, the other two results for 86400. After 1800 seconds a
  // failure still blocks for another 1800; after 7200 it no longer does, while an up-to-date
  // result has 79200 left. These margins are wide enough that the time a run takes does not change
  // the outcome.
  for (const auto& c : cases) {
    pb::PersistedState state;
    const int64_t last = NowSeconds() - c.ago;
    state.mutable_last_check_at()->set_seconds(last);
    // An odd fraction of a second shows that the next allowed time is the last check plus the
    // window, with the nanoseconds carried over.
    state.mutable_last_check_at()->set_nanos(250);
    state.set_last_result(c.result);
    state.set_last_seen_sequence(12);
    // Differs from the index sequence, so a status that reported the wrong one of the two would
    // fail.
    state.set_last_seen_directory_sequence(13);
    SaveState(state);
    const pb::StatusSnapshot status = Status();
    EXPECT_EQ(status.last_check_at().DebugString(), state.last_check_at().DebugString());
    EXPECT_EQ(status.last_result(), c.result);
    EXPECT_EQ(status.last_seen_sequence(), 12);
    ASSERT_EQ(status.has_next_allowed_at(), c.next_after_check.has_value()) << c.ago;
    if (c.next_after_check) {
      EXPECT_EQ(status.next_allowed_at().seconds(), last + *c.next_after_check);
      EXPECT_EQ(status.next_allowed_at().nanos(), 250);
    }
  }
}

TEST_F(SidecarHousekeeping, StatusAndCleanupFollowTheLatestSession) {
  // This session started earlier, at 100 against 200, yet its name sorts after session-new. Taking
  // the last name would pick the wrong session.
  StoreSession("session-old", "plan-old", pb::SESSION_PHASE_COMPLETED, 100);
  pb::ApplySessionRecord waiting =
      StoreSession("session-new", "plan-new", pb::SESSION_PHASE_NEEDS_ATTENTION, 200);
  *waiting.mutable_error() = pb::Error();
  waiting.mutable_error()->set_message("copy failed");
  WriteFile(DataDir() + "/sessions/session-new.pb", waiting.SerializeAsString());
  // A staging folder that no session record mentions; cleanup must leave it alone.
  fs::create_directories(DataDir() + "/staging/plan-other");

  pb::StatusSnapshot status = Status();
  ASSERT_TRUE(status.has_active_session());
  EXPECT_EQ(status.active_session().session_id(), "session-new");
  EXPECT_EQ(status.active_session().plan_id(), "plan-new");
  EXPECT_EQ(status.active_session().phase(), pb::SESSION_PHASE_NEEDS_ATTENTION);
  EXPECT_EQ(status.active_session().started_at().seconds(), 200);
  EXPECT_EQ(status.active_session().error().message(), "copy failed");

  // The latest session has not finished: nothing is removed.
  EXPECT_TRUE(Cleanup().result().has_ok());
  EXPECT_TRUE(fs::exists(DataDir() + "/staging/plan-new/payload/a.bin"));
  EXPECT_TRUE(fs::exists(DataDir() + "/staging/plan-old"));

  // Once it completed (or rolled back), its staged root goes and nothing else.
  for (pb::SessionPhase phase : {pb::SESSION_PHASE_COMPLETED, pb::SESSION_PHASE_ROLLED_BACK}) {
    // Writes the payload again, which the previous round removed, and replaces the record with one
    // in the new phase.
    StoreSession("session-new", "plan-new", phase, 200);
    EXPECT_EQ(Status().active_session().phase(), phase);
    EXPECT_TRUE(Cleanup().result().has_ok());
    EXPECT_FALSE(fs::exists(DataDir() + "/staging/plan-new"));
    // The old session is completed too, but cleanup acts on the latest session only.
    EXPECT_TRUE(fs::exists(DataDir() + "/staging/plan-old/payload/a.bin"));
    EXPECT_TRUE(fs::exists(DataDir() + "/staging/plan-other"));
    EXPECT_TRUE(fs::exists(DataDir() + "/sessions/session-new.pb"));
  }
  EXPECT_TRUE(Cleanup().result().has_ok()) << "a staged root already gone";
}

TEST_F(SidecarHousekeeping, CleanupRemovesNothingOutsideStaging) {
  const std::string outside = dir_ / "precious";
  fs::create_directories(outside);
  WriteFile(outside + "/keep.txt", "keep");
  fs::create_directories(DataDir() + "/staging");
  // The link lies inside staging but leads out of it, so a removal that followed it would take
  // keep.txt.
  fs::create_directory_symlink(outside, DataDir() + "/staging/plan-link");
  const std::string roots[] = {
      outside,
      DataDir() + "/staging/../../precious",
      DataDir() + "/staging/plan-link",
      DataDir() + "/staging",
      DataDir() + "/staging/",
      DataDir(),
  };
  // Each round overwrites the same record, so the root under test belongs to the only session
  // there is. Cleanup answers ok for each of them, and neither the outside file nor the staging
  // folder itself may go.
  for (const std::string& root : roots) {
    SCOPED_TRACE(root);
    pb::ApplySessionRecord session;
    session.set_session_id("session-x");
    session.set_phase(pb::SESSION_PHASE_COMPLETED);
    session.set_staged_root(root);
    fs::create_directories(DataDir() + "/sessions");
    WriteFile(DataDir() + "/sessions/session-x.pb", session.SerializeAsString());
    EXPECT_TRUE(Cleanup().result().has_ok());
    EXPECT_TRUE(fs::exists(outside + "/keep.txt"));
    EXPECT_TRUE(fs::exists(DataDir() + "/staging"));
  }
}

TEST_F(SidecarHousekeeping, DataDirectoryFailures) {
  // The data directory is a file: every operation answers a disk failure.
  WriteFile(DataDir(), "not a directory");
  pb::UpdaterRequest skip = Request();
  skip.mutable_skip()->set_code(1);
  pb::UpdaterRequest status = Request();
  status.mutable_status();
  for (const pb::UpdaterRequest& r : {skip, status}) {
    const Answer answer = Run(r);
    ASSERT_TRUE(answer.last().has_failed()) << answer.last().DebugString();
    EXPECT_EQ(answer.last().failed().error().code(), pb::ERROR_CODE_DISK);
    EXPECT_FALSE(answer.last().failed().error().retryable());
    EXPECT_NE(answer.last().failed().error().message().find(DataDir()), std::string::npos);
  }
  // Status needs no valid profile, but an empty data directory fails it.
  pb::UpdaterRequest bare;
  // Without a hello the request would fail earlier, as a protocol mismatch. The unset minimum
  // reads as 0, so the window is 0 to 3 and status gets as far as the data directory.
  bare.mutable_hello()->set_ipc_max(3);
  bare.mutable_status();
  const Answer answer = Run(bare);
  EXPECT_EQ(answer.last().failed().error().code(), pb::ERROR_CODE_DISK);
}

}  // namespace
}  // namespace quorix::updater::ops_test
