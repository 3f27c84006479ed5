#include "quorix/internal/updater/worker.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>

#include "quorix/internal/file_lock/file_lock.h"
#include "quorix/internal/updater/apply.h"
#include "quorix/internal/updater/apply_lock.h"
#include "quorix/internal/updater/engine.h"
#include "quorix/internal/updater/error.h"
#include "quorix/internal/updater/file_ops.h"
#include "quorix/internal/updater/journal.h"
#include "quorix/internal/updater/library.h"
#include "quorix/internal/updater/pipeline.h"
#include "quorix/internal/updater/process_unix.h"
#include "quorix/internal/updater/relpath.h"
#include "quorix/internal/updater/session_record.h"
#include "quorix/internal/updater/store.h"

namespace quorix::updater {
namespace {

// Tests may shorten the wait for the host, and only under test automation:
// QUORIX_TEST_HOST_EXIT_LIMIT_MS with ZUB_TEST_AUTOMATION=1.
std::chrono::milliseconds HostExitLimit() {
  const char* automation = std::getenv("ZUB_TEST_AUTOMATION");
  const char* limit = std::getenv("QUORIX_TEST_HOST_EXIT_LIMIT_MS");
  if (automation != nullptr && std::string_view(automation) == "1" && limit != nullptr) {
    const long ms = std::strtol(limit, nullptr, 10);
    if (ms > 0) return std::chrono::milliseconds(ms);
  }
  return kHostExitLimit;
}

// Records a phase of the session: the record and its summary, both
// rewritten whole; failures are ignored and the apply goes on. The summary
// is written only while no later session keeps its summary in the same
// place; that is looked at each time, also at every heartbeat of the wait
// for the host, loading only the records that are new since.
class PhaseRecorder {
 public:
  PhaseRecorder(const Engine& engine, const Store& store, pb::ApplySessionRecord& session)
      : engine_(engine), session_(session), recorder_(store) {}

  void Record(pb::SessionPhase phase, const pb::Error* error = nullptr) {
    (void)recorder_.Record(session_, phase, error, engine_.now());
  }

 private:
  const Engine& engine_;
  pb::ApplySessionRecord& session_;
  SessionRecorder recorder_;
};

// The worker's own lock (workerLockPath), held while it runs; its file goes
// with it. Without it (a staged root that cannot hold it) the worker still
// runs.
class WorkerLock {
 public:
  WorkerLock(const std::string& staged_root, const std::string& session_id) {
    const std::string path = workerLockPath(staged_root, session_id);
    if (makeDirs(dirName(path))) return;
    if (auto lock = file_lock::FileLock::Take(path, file_lock::FileLock::Wait::kNo); lock.ok()) {
      lock_.emplace(std::move(*lock));
    }
  }
  ~WorkerLock() {
    if (lock_) lock_->RemoveAndRelease();
  }
  WorkerLock(const WorkerLock&) = delete;
  WorkerLock& operator=(const WorkerLock&) = delete;

 private:
  std::optional<file_lock::FileLock> lock_;
};

// The program the worker starts again once the apply is done.
std::string RelaunchProgram(const pb::ApplySessionRecord& session) {
  const std::string& root = session.install_root();
  if (session.placement() == pb::PLACEMENT_LIBRARY) {
    if (const auto pointer = readActive(root)) {
      if (!pointer->executable.empty()) return joinPath(root, pointer->executable);
      std::string base = cleanPath(session.executable_relpath());
      if (const size_t slash = base.rfind('/'); slash != std::string::npos) {
        base = base.substr(slash + 1);
      }
      return joinPath(joinPath(root, pointer->path), base);
    }
  }
  return joinPath(root, session.executable_relpath());
}

}  // namespace

std::string durationText(std::chrono::milliseconds d) {
  int64_t ms = d.count();
  std::string sign;
  if (ms < 0) {
    sign = "-";
    ms = -ms;
  }
  if (ms == 0) return "0s";
  if (ms < 1000) return sign + std::to_string(ms) + "ms";
  const int64_t hours = ms / 3600000;
  const int64_t minutes = ms / 60000 % 60;
  const int64_t millis = ms % 60000;
  std::string seconds = std::to_string(millis / 1000);
  if (millis % 1000 != 0) {
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(millis % 1000));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    seconds += f;
  }
  std::string out = sign;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  return out + seconds + "s";
}

Error waitForHostExit(int pid, std::chrono::milliseconds limit,
                      const std::function<void()>& heartbeat) {
  if (pid <= 0) return {};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (processAlive(pid)) {
    if (std::chrono::steady_clock::now() > deadline) {
      return Error::New("host process " + std::to_string(pid) + " did not exit within " +
                        durationText(limit));
    }
    if (heartbeat) heartbeat();
    std::this_thread::sleep_for(kHostExitPoll);
  }
  return {};
}

std::string workerLockPath(const std::string& staged_root, const std::string& session_id) {
  return joinPath(joinPath(staged_root, ".worker"), session_id + ".lock");
}

bool workerStillRuns(const pb::ApplySessionRecord& session) {
  if (session.staged_root().empty() || !isPlainID(session.session_id())) return false;
  auto lock = file_lock::FileLock::Take(workerLockPath(session.staged_root(), session.session_id()),
                                        file_lock::FileLock::Wait::kNo);
  if (!lock.ok()) return lock.error().Is(file_lock::kLockBusy);
  lock->RemoveAndRelease();
  return false;
}

Error Engine::RunWorker(const std::string& data_dir, const std::string& session_id) {
  const Store store(StoreTriple{data_dir, "", ""});
  auto session = store.loadSession(session_id);
  if (!session.ok()) return session.error();
  auto plan = store.loadPlan(session->plan_id());
  if (!plan.ok()) return plan.error();
  const WorkerLock alive(session->staged_root(), session_id);
  // Read again under the worker's lock: a session whose root went away
  // before the worker began may have been settled meanwhile, and nothing
  // may act on it any more.
  session = store.loadSession(session_id);
  if (!session.ok()) return session.error();
  if (session->phase() != pb::SESSION_PHASE_WAITING_FOR_EXIT) {
    return Error::New("session " + session_id + " was settled before its worker began");
  }

  const std::string root = session->install_root();
  refreshApplyLock(root, session_id, ::getpid());
  PhaseRecorder phases(*this, store, *session);

  if (session->requires_host_exit()) {
    const auto limit = HostExitLimit();
    if (Error err = waitForHostExit(session->pid(), limit,
                                    [&] { phases.Record(pb::SESSION_PHASE_WAITING_FOR_EXIT); })) {
      const pb::Error record = newError(pb::ERROR_CODE_OCCUPIED, true, err.text());
      phases.Record(pb::SESSION_PHASE_NEEDS_ATTENTION, &record);
      releaseApplyLock(root);
      return err;
    }
  }

  phases.Record(pb::SESSION_PHASE_COPYING);
  // The host starts again as soon as the new version is complete; the
  // backups are removed after that.
  const auto relaunch = [&] {
    if (session->relaunch() && !session->executable_relpath().empty() && !session->install_only()) {
      phases.Record(pb::SESSION_PHASE_RELAUNCHING);
      // A host that cannot be started is no failure of the apply.
      (void)startDetached({RelaunchProgram(*session), {}, root, false});
    }
  };
  if (Error err = applyPlan(data_dir, *session, *plan, relaunch)) {
    const pb::Error record = newError(pb::ERROR_CODE_DISK, false, err.text());
    // A failed undo leaves the install root mixed, its backups kept.
    const bool incomplete =
        err.text().find("INCOMPLETE") != std::string::npos || err.Is(kUndoFailed);
    phases.Record(incomplete ? pb::SESSION_PHASE_NEEDS_ATTENTION : pb::SESSION_PHASE_ROLLED_BACK,
                  &record);
    releaseApplyLock(root);
    return err;
  }

  phases.Record(pb::SESSION_PHASE_COMPLETED);
  releaseApplyLock(root);
  return {};
}

}  // namespace quorix::updater
