// The operations that only read and write the data directory: skip, status
// and cleanup. None of them touches the network; status and cleanup take an
// install root's apply lock only to settle an apply whose worker is gone
// (and remove a lock whose holder is gone), and cleanup takes a plan's lock
// to remove its staged root.
#include <algorithm>
#include <filesystem>
#include <optional>

#include "quorix/internal/file_lock/file_lock.h"
#include "quorix/internal/updater/check.h"
#include "quorix/internal/updater/engine.h"
#include "quorix/internal/updater/error.h"
#include "quorix/internal/updater/io.h"
#include "quorix/internal/updater/plan_lock.h"
#include "quorix/internal/updater/policy.h"
#include "quorix/internal/updater/recovery.h"
#include "quorix/internal/updater/same_place.h"
#include "quorix/internal/updater/test_pause.h"

namespace quorix::updater {
namespace {

pb::UpdaterEvent ResultOk() {
  pb::UpdaterEvent event;
  event.mutable_result()->mutable_ok();
  return event;
}

pb::UpdaterEvent DiskFailure(const Error& err) {
  return failedEvent(newError(pb::ERROR_CODE_DISK, false, err.text()));
}

// The staged root as a resolved path when it lies inside the data
// directory's "staging" (links and ".." resolved, so neither leads
// elsewhere); none otherwise. A session record is a plain file: a staged
// root edited to name another tree must not turn cleanup into its removal.
std::optional<std::filesystem::path> InsideStaging(const std::string& data_dir,
                                                   const std::string& root) {
  namespace fs = std::filesystem;
  const auto resolve = [](const fs::path& p) -> std::optional<fs::path> {
    std::error_code ec;
    fs::path out = fs::weakly_canonical(p, ec).lexically_normal();
    if (ec) return std::nullopt;
    if (!out.empty() && out.filename().empty()) out = out.parent_path();
    return out;
  };
  const auto staging = resolve(fs::path(data_dir) / "staging");
  const auto target = resolve(root);
  if (!staging || !target) return std::nullopt;
  auto s = staging->begin();
  auto t = target->begin();
  for (; s != staging->end(); ++s, ++t) {
    if (t == target->end() || *s != *t) return std::nullopt;
  }
  if (t == target->end()) return std::nullopt;
  return target;
}

bool Finished(const pb::ApplySessionRecord& session) {
  return session.phase() == pb::SESSION_PHASE_COMPLETED ||
         session.phase() == pb::SESSION_PHASE_ROLLED_BACK;
}

// A plan's staged root may serve sessions of other install roots too: one
// that is still running or not yet settled (its root was busy) needs it.
bool NeededByAnUnfinishedSession(const std::vector<pb::ApplySessionRecord>& sessions,
                                 const std::filesystem::path& staged_root) {
  return std::any_of(sessions.begin(), sessions.end(), [&](const pb::ApplySessionRecord& session) {
    return mayNeedRecovery(session) && samePlace(session.staged_root(), staged_root);
  });
}

}  // namespace

Error Engine::handleSkip(const Context&, const pb::UpdaterRequest&, const pb::SkipOp* op,
                         const StoreTriple& triple) {
  const Store store(triple);
  auto state = store.loadState();
  if (!state.ok()) return emit(DiskFailure(state.error()));
  const int64_t code = op != nullptr ? op->code() : 0;

  // A plan that cannot be read is no reason to refuse; a mandatory one is,
  // sealed or not, expired or not.
  for (const std::string& id : osReadPlanIDs(triple)) {
    auto plan = store.loadPlan(id);
    if (!plan.ok() || plan->code() != code || !plan->mandatory()) continue;
    pb::UpdaterEvent refused;
    *refused.mutable_result()->mutable_failed()->mutable_error() =
        newError(pb::ERROR_CODE_SKIP_DENIED, false, "mandatory updates cannot be skipped");
    return emit(refused);
  }

  if (skippedSet(*state).count(code) == 0) state->add_skipped_codes(code);
  if (Error err = store.saveState(*state)) return emit(DiskFailure(err));
  return emit(ResultOk());
}

Error Engine::handleStatus(const pb::UpdaterRequest&, const StoreTriple& triple) {
  const Store store(triple);
  auto state = store.loadState();
  if (!state.ok()) return emit(DiskFailure(state.error()));
  // A session whose worker is gone is settled first, so that none is shown
  // as running without a worker.
  auto sessions = recoverAbandonedSessions(*this, store);

  pb::UpdaterEvent event;
  pb::StatusSnapshot* snapshot = event.mutable_status();
  if (state->has_last_check_at()) *snapshot->mutable_last_check_at() = state->last_check_at();
  snapshot->set_last_result(state->last_result());
  const CheckDue due =
      shouldCheck(lastCheckTime(*state), state->last_result(), nullptr, false, now());
  if (!due.may_run && due.next_allowed_at) {
    *snapshot->mutable_next_allowed_at() = *due.next_allowed_at;
  }
  snapshot->set_last_seen_sequence(state->last_seen_sequence());
  *snapshot->mutable_skipped_codes() = state->skipped_codes();

  const auto latest = sessions.ok() ? latestSessionOf(std::move(*sessions))
                                    : std::optional<pb::ApplySessionRecord>();
  if (latest) {
    const pb::ApplySessionRecord& session = *latest;
    pb::SessionView* view = snapshot->mutable_active_session();
    view->set_session_id(session.session_id());
    view->set_plan_id(session.plan_id());
    view->set_phase(session.phase());
    if (session.has_started_at()) *view->mutable_started_at() = session.started_at();
    if (session.has_error()) *view->mutable_error() = session.error();
  }

  pb::SidecarInfo* sidecar = snapshot->mutable_sidecar();
  sidecar->set_ipc(kProtocolVersion);
  sidecar->set_version(Version);
  return emit(event);
}

Error Engine::handleCleanup(const pb::UpdaterRequest&, const StoreTriple& triple) {
  const Store store(triple);
  // Settled first: the staged root of an apply cut off holds its journal and
  // backups until it is undone.
  auto sessions = recoverAbandonedSessions(*this, store);
  if (!sessions.ok()) return emit(DiskFailure(sessions.error()));
  const auto latest = latestSessionOf(*sessions);
  if (!latest || latest->staged_root().empty() || !Finished(*latest)) return emit(ResultOk());
  // Only a finished session's tree goes: no worker of it is left to use it.
  const auto root = InsideStaging(triple.data_dir, latest->staged_root());
  if (!root) return emit(ResultOk());
  // Under the plan's lock, so that no apply claims the plan and no download
  // writes it meanwhile; a plan that another request works on is left for a
  // later cleanup. The sessions are read again under it: an apply that
  // claimed the plan since has saved its session by the time the lock is
  // free.
  auto lock = takePlanLock(root->string(), std::chrono::milliseconds(0));
  if (!lock.ok()) return emit(ResultOk());
  TestPause().At("cleanup");
  auto now = store.sessions();
  if (now.ok() && !NeededByAnUnfinishedSession(*now, *root)) {
    // What cannot be removed stays until a later cleanup.
    std::error_code ignored;
    std::filesystem::remove_all(*root, ignored);
    lock->RemoveAndRelease();
  }
  return emit(ResultOk());
}

}  // namespace quorix::updater
