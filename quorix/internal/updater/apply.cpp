/*
 * Takes an apply request from its checks to a running worker process. handleApply first runs the
 * checks that need no lock, then takes the install root's lock, settles earlier work, claims the
 * plan, saves a session record and launches a copy of this program. The saved session and the lock
 * file are what this process leaves for the worker, so both must be in place before the launch.
 * Refusals go out through emitApplyFail, and those made while this process holds the root's lock
 * release it first.
 */
#include "quorix/internal/updater/apply.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "quorix/internal/payload/payload.h"
#include "quorix/internal/updater/apply_lock.h"
#include "quorix/internal/updater/error.h"
#include "quorix/internal/updater/file_ops.h"
#include "quorix/internal/updater/json_text.h"
#include "quorix/internal/updater/plan_lock.h"
#include "quorix/internal/updater/plan_seal.h"
#include "quorix/internal/updater/process_unix.h"
#include "quorix/internal/updater/recovery.h"
#include "quorix/internal/updater/relpath.h"
#include "quorix/internal/updater/session_record.h"
#include "quorix/internal/updater/test_pause.h"

namespace quorix::updater {
namespace {

// Strictly later: equal times give false, so a plan is still accepted at the exact instant it
// expires. Nanoseconds count only when the seconds are equal.
bool After(const google::protobuf::Timestamp& a, const google::protobuf::Timestamp& b) {
  return a.seconds() > b.seconds() || (a.seconds() == b.seconds() && a.nanos() > b.nanos());
}

const char* SummaryState(pb::SessionPhase phase) {
  switch (phase) {
    case pb::SESSION_PHASE_NEEDS_ATTENTION:
    case pb::SESSION_PHASE_ROLLED_BACK:
      return "failed";
    case pb::SESSION_PHASE_COMPLETED:
      return "succeeded";
    // Every other phase lands here, including the waiting-for-exit phase a new session starts in.
    default:
      return "running";
  }
}

// The plan's checks of steps 2 to 6, as the failure answer they give.
struct Refusal {
  pb::ErrorCode code;
  std::string message;
};

// Reports the first problem in file order. A plan without files passes through the loop untouched
// and is refused by the layout check after it.
std::optional<Refusal> CheckPlanFiles(const pb::UpdatePlan& plan) {
  for (const pb::PlannedFile& file : plan.files()) {
    if (!file.downloaded() || file.local_path().empty()) {
      return Refusal{pb::ERROR_CODE_PLAN_NOT_DOWNLOADED, "download the plan before apply"};
    }
    struct stat st {};
    // A file that has vanished gets the same answer as one of the wrong size. Only the size is
    // compared here; the payload archive itself is inspected later, in planRequiresHostExit.
    if (::stat(file.local_path().c_str(), &st) != 0 || st.st_size != file.size()) {
      return Refusal{pb::ERROR_CODE_PLAN_TAMPERED, "downloaded file size mismatch"};
    }
  }
  // The emptiness test must come first, since files(0) needs at least one element. Only the first
  // file's kind decides the layout.
  if (plan.files().empty() || plan.files(0).kind() != "payload") {
    return Refusal{pb::ERROR_CODE_LAYOUT_UNSUPPORTED,
                   "artifact requires the full installation flow"};
  }
  return std::nullopt;
}

// The path depends on the plan and not on the install root, so applies of one plan to two roots
// share this directory. That is why handleApply claims it under the plan's lock.
std::string StagedRoot(const std::string& data_dir, const std::string& plan_id) {
  return joinPath(joinPath(data_dir, "staging"), plan_id);
}

pb::ApplySessionRecord NewSession(const std::string& id, const google::protobuf::Timestamp& now,
                                  const pb::UpdatePlan& plan, const pb::InstallSpec& install,
                                  const std::string& data_dir, bool install_only,
                                  bool requires_host_exit) {
  pb::ApplySessionRecord r;
  r.set_session_id(id);
  r.set_plan_id(plan.plan_id());
  r.set_phase(pb::SESSION_PHASE_WAITING_FOR_EXIT);
  *r.mutable_started_at() = now;
  *r.mutable_heartbeat_at() = now;
  r.set_install_root(install.install_root());
  r.set_staged_root(StagedRoot(data_dir, plan.plan_id()));
  r.set_target_code(plan.code());
  r.set_target_version(plan.version());
  // This is the parent of the running process, not the process itself. It has to be read while the
  // parent is alive, because an orphaned process is given a new parent.
  r.set_pid(static_cast<int32_t>(::getppid()));
  r.set_placement(install.placement());
  r.set_executable_relpath(install.executable_relpath());
  *r.mutable_preserve() = install.preserve();
  r.set_sidecar_relpath(install.sidecar_relpath());
  // Calling mutable_library() would mark the field as present even for an install without one, so
  // the copy is made only when there is something to copy.
  if (install.has_library()) *r.mutable_library() = install.library();
  // An install-only request overrides the install spec's wish to relaunch.
  r.set_relaunch(install.relaunch() && !install_only);
  r.set_install_only(install_only);
  r.set_requires_host_exit(requires_host_exit);
  return r;
}

// The path of the running program, absolute.
Result<std::string> OwnExecutable() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n < 0) return osError("readlink", "/proc/self/exe", errno);
  // readlink does not terminate the text with a zero byte, so the string is built from the
  // returned length.
  return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace

Error emitApplyFail(Engine& engine, pb::ErrorCode code, const std::string& message,
                    bool retryable) {
  pb::UpdaterEvent event;
  *event.mutable_apply()->mutable_failed()->mutable_error() = newError(code, retryable, message);
  return engine.emit(event);
}

Error assertWritable(const std::string& root) {
  if (Error err = makeDirs(root)) return err;
  const std::string probe = joinPath(root, kWriteProbeFile);
  // O_TRUNC lets a probe left by an earlier run be reused, while O_NOFOLLOW makes the open fail if
  // the name is a symbolic link, so the write cannot land outside the root through it.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  // Creating an empty file can succeed on a full disk, so two bytes are really written, and a
  // short write counts as failure.
  bool written = fd >= 0 && ::write(fd, "ok", 2) == 2;
  // Some file systems report a failed write only at close, so its result counts too.
  if (fd >= 0 && ::close(fd) != 0) written = false;
  if (!written) return Error::New("install root not writable");
  ::unlink(probe.c_str());
  return {};
}

Result<bool> planRequiresHostExit(const pb::InstallSpec* install, const pb::UpdatePlan* plan) {
  if (install == nullptr || plan == nullptr || plan->files().empty()) {
    return Error::New("plan has no files");
  }
  const pb::PlannedFile& file = plan->files(0);
  if (file.kind() != "payload") return Error::New("artifact requires the full installation flow");
  auto table = payload::Inspect(file.local_path(), "");
  if (!table.ok()) return table.error();
  const bool in_place = install->placement() == pb::PLACEMENT_IN_PLACE;
  for (const pb::FileEntry& entry : table->files()) {
    // The sidecar counts under every placement, the host's executable only in place. A payload
    // holding bin/app, with bin/app as the executable and no sidecar entry, gives true in place
    // and false under library placement.
    if (sameRelpath(entry.relpath(), install->sidecar_relpath())) return true;
    if (in_place && sameRelpath(entry.relpath(), install->executable_relpath())) return true;
  }
  return false;
}

Result<pid_t> launchApplyWorker(const std::string& data_dir, const std::string& session_id,
                                const std::string& staged_root) {
  auto self = OwnExecutable();
  if (!self.ok()) return self.error();
  const std::string dir = joinPath(staged_root, ".worker");
  const std::string program = joinPath(dir, "quorix-updater");
  // Copied beside its place and renamed into it: a worker of an earlier
  // apply of this plan may still be running the old copy on its way out,
  // and a running program cannot be opened for writing.
  // A copy that fails (a full disk) is removed again, so it holds no space.
  const std::string fresh = program + ".new";
  ::unlink(fresh.c_str());
  // Holds the first error of the three steps; each later step runs only while it is unset.
  Error copied = copyFile(*self, fresh);
  // The mode is set before the rename, so the final name never refers to a copy that cannot be
  // executed.
  if (!copied && ::chmod(fresh.c_str(), 0755) != 0) copied = osError("chmod", fresh, errno);
  if (!copied && ::rename(fresh.c_str(), program.c_str()) != 0) {
    copied = osError("rename", fresh, errno);
  }
  if (copied) {
    ::unlink(fresh.c_str());
    return copied;
  }
  return startDetached({program, {"--worker", session_id, "--data-dir", data_dir}, dir, true});
}

std::string sessionSummaryDir(const std::string& data_dir, const pb::ApplySessionRecord& record) {
  return record.placement() == pb::PLACEMENT_LIBRARY ? record.install_root() : data_dir;
}

Error writeLegacyJSONSession(const std::string& dir, const pb::ApplySessionRecord& record) {
  OrderedJSON doc;
  doc["installDir"] = record.install_root();
  // The state text is "failed" both for a rolled back session and for one needing attention; this
  // flag tells the two apart.
  doc["needsAttention"] = record.phase() == pb::SESSION_PHASE_NEEDS_ATTENTION;
  doc["pid"] = record.pid();
  doc["stagedRoot"] = record.staged_root();
  doc["startedAt"] = rfc3339(record.started_at());
  doc["state"] = SummaryState(record.phase());
  doc["targetCode"] = record.target_code();
  doc["targetVersion"] = record.target_version();
  doc["updatedAt"] = rfc3339(record.heartbeat_at());
  return atomicWrite(joinPath(dir, kSessionSummaryFile), jsonText(doc, 2) + "\n", 0644);
}

Error handleApply(Engine& engine, const Context& /*ctx*/, const pb::UpdaterRequest& request,
                  const pb::ApplyOp* op, const StoreTriple& triple) {
  if (op == nullptr || op->plan_id().empty()) {
    return emitApplyFail(engine, pb::ERROR_CODE_PLAN_UNKNOWN, "planId required");
  }
  const Store store(triple);
  auto plan = store.loadPlan(op->plan_id());
  if (!plan.ok()) return emitApplyFail(engine, pb::ERROR_CODE_PLAN_UNKNOWN, "unknown planId");
  auto key = store.planKey();
  // A plan key that cannot be loaded is answered like a wrong seal. The check comes before the
  // plan's expiry, paths and sizes are used for any decision.
  if (!key.ok() || !verifyPlan(*key, *plan)) {
    return emitApplyFail(engine, pb::ERROR_CODE_PLAN_TAMPERED, "plan hmac mismatch");
  }
  // A plan that carries no expiry time is not refused for its age.
  if (plan->has_expires_at() && After(engine.now(), plan->expires_at())) {
    return emitApplyFail(engine, pb::ERROR_CODE_PLAN_EXPIRED, "plan expired");
  }
  if (auto refusal = CheckPlanFiles(*plan)) {
    return emitApplyFail(engine, refusal->code, refusal->message);
  }
  const pb::Runtime& runtime = request.runtime();
  if (!runtime.has_install()) {
    return emitApplyFail(engine, pb::ERROR_CODE_LAYOUT_UNSUPPORTED, "install spec required");
  }
  const pb::InstallSpec& install = runtime.install();
  const std::string& root = install.install_root();
  if (root.empty()) {
    return emitApplyFail(engine, pb::ERROR_CODE_PROFILE_INVALID, "installRoot required");
  }
  // Tested before the lock is taken, because acquireApplyLock cannot tell an unwritable root from
  // a contested one: it would use up its tries and the answer would be occupied instead of
  // permission denied.
  if (Error err = assertWritable(root)) {
    return emitApplyFail(engine, pb::ERROR_CODE_PERMISSION_DENIED, err.text());
  }

  const std::string session_id = newID("sess");
  const auto now = engine.now();
  if (Error err = acquireApplyLock(root, session_id)) {
    // The lock must not be released on this path. releaseApplyLock removes the file without
    // looking at its holder, so it would drop the lock of the apply that is still running.
    return emitApplyFail(engine, pb::ERROR_CODE_OCCUPIED, err.text());
  }
  // An apply cut off before is settled before this one changes anything;
  // one that cannot be undone stops every apply of this root.
  if (Error err = recoverInstallRoot(engine, store, root)) {
    releaseApplyLock(root);
    return emitApplyFail(engine, pb::ERROR_CODE_DISK, err.text());
  }
  // The plan's staged root holds one apply's journal and backups at a time.
  // Claiming it for this root is one step under the plan's lock: from the
  // look for an unfinished apply of the plan elsewhere until this session
  // is saved, so that a second claim or a cleanup sees the first.
  const std::string staged_root = StagedRoot(runtime.data_dir(), plan->plan_id());
  // Kept in an optional so the claim can be dropped early, once the session is saved, while the
  // returns before that point drop it by leaving the function.
  std::optional<file_lock::FileLock> claim;
  if (auto lock = takePlanLock(staged_root, kPlanClaimWait); lock.ok()) {
    claim.emplace(std::move(*lock));
  } else {
    releaseApplyLock(root);
    // A busy plan lock is marked retryable, since its holder may soon be done; other lock errors
    // are answered as disk failures without that mark.
    if (lock.error().Is(file_lock::kLockBusy)) {
      return emitApplyFail(engine, pb::ERROR_CODE_OCCUPIED, kPlanBusyText, true);
    }
    return emitApplyFail(engine, pb::ERROR_CODE_DISK, lock.error().text());
  }
  auto elsewhere = unsettledElsewhere(engine, store, staged_root, root);
  if (!elsewhere.ok() || *elsewhere) {
    releaseApplyLock(root);
    if (!elsewhere.ok())
      return emitApplyFail(engine, pb::ERROR_CODE_DISK, elsewhere.error().text());
    return emitApplyFail(engine, pb::ERROR_CODE_OCCUPIED,
                         "an apply of this plan to " + **elsewhere + " has not finished", true);
  }
  // CheckPlanFiles has already refused an empty plan and a first file of another kind, so an error
  // here comes from inspecting the payload archive.
  auto requires_exit = planRequiresHostExit(&install, &*plan);
  if (!requires_exit.ok()) {
    releaseApplyLock(root);
    return emitApplyFail(engine, pb::ERROR_CODE_PLAN_TAMPERED, requires_exit.error().text());
  }
  pb::ApplySessionRecord record = NewSession(session_id, now, *plan, install, runtime.data_dir(),
                                             op->install_only(), *requires_exit);
  TestPause().At("claim");
  // Must come before the launch: the worker's command line carries only the session id and the
  // data directory, so the rest has to be found in the saved record.
  if (Error err = store.saveSession(record)) {
    releaseApplyLock(root);
    return emitApplyFail(engine, pb::ERROR_CODE_DISK, err.text());
  }
  claim.reset();  // claimed: the saved session now holds the plan
  SessionRecorder recorder(store);
  recorder.WriteSummary(record);

  // Despite its name this holds the launch error, so it stays unset when the worker has started.
  Error launched;
  // A launcher set on the engine replaces the built-in one. It reports only an error and no
  // process id, so the lock is not handed over on this path.
  if (engine.LaunchWorker) {
    launched = engine.LaunchWorker(runtime.data_dir(), session_id, record.staged_root());
  } else {
    auto worker = launchApplyWorker(runtime.data_dir(), session_id, record.staged_root());
    if (worker.ok()) {
      // From here the lock names the worker, so no apply can take it over as
      // stale between this process's exit and the worker's own rewrite.
      handOverApplyLock(root, session_id, ::getpid(), *worker);
    } else {
      launched = worker.error();
    }
  }
  // The session is already saved as waiting for exit. Without the new phase it would go on looking
  // like an apply in progress although no worker exists. It is recorded before the lock is
  // released, so the next apply of this root finds it settled that way.
  if (launched) {
    const pb::Error failure = newError(pb::ERROR_CODE_DISK, true, launched.text());
    (void)recorder.Record(record, pb::SESSION_PHASE_NEEDS_ATTENTION, &failure, engine.now());
    releaseApplyLock(root);
    return emitApplyFail(engine, pb::ERROR_CODE_DISK,
                         "failed to start apply worker: " + launched.text());
  }

  pb::UpdaterEvent event;
  pb::ApplyAccepted* accepted = event.mutable_apply()->mutable_accepted();
  accepted->set_session_id(session_id);
  accepted->set_plan_id(plan->plan_id());
  accepted->set_requires_host_exit(*requires_exit);
  // The root's lock stays in place on success. An error returned here means only that the answer
  // could not be written; the worker has been started all the same.
  return engine.emit(event);
}

}  // namespace quorix::updater
