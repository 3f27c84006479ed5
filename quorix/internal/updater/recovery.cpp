#include "quorix/internal/updater/recovery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "quorix/internal/errs/text.h"
#include "quorix/internal/file_lock/file_lock.h"
#include "quorix/internal/updater/apply.h"
#include "quorix/internal/updater/apply_lock.h"
#include "quorix/internal/updater/apply_scope.h"
#include "quorix/internal/updater/error.h"
#include "quorix/internal/updater/file_ops.h"
#include "quorix/internal/updater/journal.h"
#include "quorix/internal/updater/pipeline.h"
#include "quorix/internal/updater/plan_lock.h"
#include "quorix/internal/updater/relpath.h"
#include "quorix/internal/updater/same_place.h"
#include "quorix/internal/updater/session_record.h"
#include "quorix/internal/updater/worker.h"

namespace quorix::updater {
namespace {

// Install roots (and staged roots) are one place however a record spells
// them: a root reached through a link finds its own sessions.
bool SameRoot(const std::string& a, const std::string& b) { return samePlace(a, b); }

bool RootExists(const std::string& root) {
  struct stat st {};
  return !root.empty() && ::stat(root.c_str(), &st) == 0;
}

// Records the outcome of settling `session`: the record, then its summary
// when no later session keeps its summary in the same place.
Error SaveOutcome(const Engine& engine, const Store& store, pb::ApplySessionRecord& session,
                  pb::SessionPhase phase, const std::optional<pb::Error>& error) {
  return SessionRecorder(store).Record(session, phase, error ? &*error : nullptr, engine.now());
}

// One session being settled, with what its records need.
class Settling {
 public:
  Settling(const Engine& engine, const Store& store, const std::vector<pb::ApplySessionRecord>& all,
           pb::ApplySessionRecord session)
      : engine_(engine), store_(store), all_(all), session_(std::move(session)) {}

  Error Run();

 private:
  Error Record(pb::SessionPhase phase, const std::optional<pb::Error>& error) {
    return SaveOutcome(engine_, store_, session_, phase, error);
  }

  // An undo that cannot run or failed: the session needs attention, every
  // backup not put back stays, and the next request tries again.
  Error UndoFailed(const Error& why) {
    const std::string text = kUndoFailedText + why.text() + "; the backups stay in " +
                             joinPath(session_.staged_root(), "backup");
    (void)Record(pb::SESSION_PHASE_NEEDS_ATTENTION, newError(pb::ERROR_CODE_DISK, false, text));
    return Error::New(text, kUndoFailed);
  }

  Error CheckJournal(const pb::ApplyJournal& journal, const std::string& path) const;
  Error FinishCommitted(const pb::ApplyJournal& journal, const std::string& path);
  bool StartedBeforeThis(const std::string& session_id) const;
  bool Known(const std::string& session_id) const;
  std::string Backups() const { return joinPath(session_.staged_root(), "backup"); }

  const Engine& engine_;
  const Store& store_;
  const std::vector<pb::ApplySessionRecord>& all_;
  pb::ApplySessionRecord session_;
};

// A journal is a plain file read back from disk: its undo may only act on
// what the session's own apply writes, and it must account for every
// backup, which the undo puts back and recovery then removes. Both are
// checked before anything is undone, so a journal that fails either is not
// undone in part.
Error Settling::CheckJournal(const pb::ApplyJournal& journal, const std::string& path) const {
  auto scope = ApplyScope::Of(session_, store_.dataDir());
  if (!scope.ok()) return scope.error();
  for (const pb::JournalEntry& entry : journal.entries()) {
    if (Error err = scope->Check(entry)) return err;
  }
  return checkBackupsAccounted(Backups(), journal, path, false);
}

// Finishes an apply whose journal is committed: only steps that can run
// again are left after the commit. Its backups hold the files the new
// version replaced, and go, when its journal accounts for each.
Error Settling::FinishCommitted(const pb::ApplyJournal& journal, const std::string& path) {
  if (Error err = checkBackupsAccounted(Backups(), journal, path, false)) return err;
  const std::string files_root = joinPath(joinPath(session_.staged_root(), kPayloadDir), "files");
  if (session_.placement() != pb::PLACEMENT_LIBRARY) {
    finishCommitted(session_, session_.install_root(), files_root);
  } else {
    auto version = libraryVersion(session_, session_.target_code(), session_.target_version());
    if (!version.ok()) return version.error();
    finishCommitted(session_, version->dir, files_root);
    if (Error err =
            completeLibraryVersion(session_, session_.target_code(), session_.target_version())) {
      return err;
    }
  }
  discardBackups(session_.staged_root());
  return {};
}

bool Settling::Known(const std::string& session_id) const {
  for (const pb::ApplySessionRecord& other : all_) {
    if (other.session_id() == session_id) return true;
  }
  return false;
}

// Whether the session `session_id` started before this one: its journal
// is then one this session never replaced, as it never began its own.
bool Settling::StartedBeforeThis(const std::string& session_id) const {
  for (const pb::ApplySessionRecord& other : all_) {
    if (other.session_id() == session_id) return startedBefore(other, session_);
  }
  return false;
}

Error Settling::Run() {
  const std::string journal_path = joinPath(session_.staged_root(), kJournalFile);
  auto read = readJournal(journal_path);
  if (!read.ok()) return UndoFailed(read.error());
  std::optional<pb::ApplyJournal> journal = std::move(*read);
  // The staged root belongs to the plan: the journal there may be an
  // earlier session's, left by an apply that was finished; this session
  // then changed nothing yet. One of a later session means this session's
  // own was replaced: nothing can say any more what it changed.
  if (journal && journal->session_id() != session_.session_id()) {
    // Every apply saves its session before its journal: an id of no
    // session is damage, and the backups there may be anyone's.
    if (!Known(journal->session_id())) {
      return UndoFailed(Error::New("journal " + journal_path + " names the session " +
                                   Quote(journal->session_id()) + ", of which there is no record"));
    }
    if (!StartedBeforeThis(journal->session_id())) {
      removeApplyDebris(store_.dataDir(), session_);
      (void)Record(pb::SESSION_PHASE_NEEDS_ATTENTION,
                   newError(pb::ERROR_CODE_DISK, false, kJournalReplacedText));
      return {};
    }
    journal.reset();
  }

  if (journal && journal->committed()) {
    if (Error err = FinishCommitted(*journal, journal_path)) {
      const std::string text = "apply was interrupted after its commit: " + err.text();
      (void)Record(pb::SESSION_PHASE_NEEDS_ATTENTION, newError(pb::ERROR_CODE_DISK, false, text));
      return Error::New(text);
    }
    removeApplyDebris(store_.dataDir(), session_);
    return Record(pb::SESSION_PHASE_COMPLETED, std::nullopt);
  }

  if (journal) {
    if (Error err = CheckJournal(*journal, journal_path)) return UndoFailed(err);
    // Before the undo, so that the folders the apply made are left as the
    // apply's entries left them.
    removeApplyDebris(store_.dataDir(), session_);
    std::vector<std::string> kept;
    if (Error err = undoJournal(*journal, &kept)) return UndoFailed(err);
    if (session_.placement() == pb::PLACEMENT_IN_PLACE) {
      if (Error err = restoreBaseline(session_.staged_root(), store_.dataDir())) {
        return UndoFailed(err);
      }
    }
    // Whatever is left in a folder the apply made is nothing its journal
    // names: entries of it were lost, or someone else put it there.
    if (!kept.empty()) {
      return UndoFailed(Error::New("the folder " + kept.front() +
                                   ", which the apply made, holds what no entry of journal " +
                                   journal_path + " names"));
    }
  } else {
    removeApplyDebris(store_.dataDir(), session_);
  }
  // A worker that never left the wait has not touched the version directory.
  if (session_.placement() == pb::PLACEMENT_LIBRARY &&
      session_.phase() != pb::SESSION_PHASE_WAITING_FOR_EXIT) {
    if (auto version = libraryVersion(session_, session_.target_code(), session_.target_version());
        version.ok()) {
      removeUndoneVersion(session_.install_root(), version->path);
    }
  }
  if (journal) {
    // Undone in full: only pieces of cut copies may be left to remove.
    if (Error err = checkBackupsAccounted(Backups(), *journal, journal_path, true)) {
      return UndoFailed(err);
    }
    // A record that cannot be saved below must not lead a later recovery
    // to undo the journal again over what came after.
    closeUndoneJournal(session_.staged_root());
  }
  return Record(pb::SESSION_PHASE_ROLLED_BACK,
                newError(pb::ERROR_CODE_DISK, true, kInterruptedText));
}

// Settles every session of `root` that may need it, under its lock; a root
// whose lock a live process holds is left to that process. Whether it was
// settled.
bool SettleUnlocked(const Engine& engine, const Store& store, const std::string& root) {
  if (acquireApplyLock(root, "recovery")) return false;
  (void)recoverInstallRoot(engine, store, root);
  releaseApplyLock(root);
  return true;
}

// A session whose install root no longer exists has nothing there to undo
// and no lock to take: unless its worker still runs, it is settled, final,
// so that it no longer holds its plan. Its backups are set aside in its
// staged root, where no later apply of the plan uses or discards them; they
// go with the staged root. The caller holds the plan's lock, so the record
// read here is the one to act on. Whether it was settled.
bool SettleGone(const Engine& engine, const Store& store, const std::string& session_id) {
  auto session = store.loadSession(session_id);
  if (!session.ok() || !mayNeedRecovery(*session) || RootExists(session->install_root()) ||
      workerStillRuns(*session)) {
    return false;
  }
  removeApplyDebris(store.dataDir(), *session);
  std::string text = kRootGoneText + session->install_root() + "; nothing was undone";
  const std::string backups = joinPath(session->staged_root(), "backup");
  if (!session->staged_root().empty() && pathExists(backups)) {
    const std::string kept = backups + "-" + session->session_id();
    text +=
        "; its backups stay in " + (::rename(backups.c_str(), kept.c_str()) == 0 ? kept : backups);
  }
  (void)SaveOutcome(engine, store, *session, pb::SESSION_PHASE_NEEDS_ATTENTION,
                    newError(pb::ERROR_CODE_DISK, false, text));
  return true;
}

// SettleGone under the lock of the session's plan, taken without waiting:
// a plan that another request works on is left for a later settling.
bool SettleGoneUnderPlanLock(const Engine& engine, const Store& store,
                             const pb::ApplySessionRecord& session) {
  std::optional<file_lock::FileLock> plan_lock;
  if (RootExists(session.staged_root())) {
    auto lock = takePlanLock(session.staged_root(), std::chrono::milliseconds(0));
    if (!lock.ok()) return false;
    plan_lock.emplace(std::move(*lock));
  }
  return SettleGone(engine, store, session.session_id());
}

}  // namespace

bool mayNeedRecovery(const pb::ApplySessionRecord& session) {
  switch (session.phase()) {
    case pb::SESSION_PHASE_COMPLETED:
    case pb::SESSION_PHASE_ROLLED_BACK:
      return false;
    case pb::SESSION_PHASE_NEEDS_ATTENTION:
      return session.error().message().starts_with(kUndoFailedText);
    default:
      return true;
  }
}

Error recoverInstallRoot(const Engine& engine, const Store& store,
                         const std::string& install_root) {
  auto all = store.sessions();
  if (!all.ok()) return all.error();
  Error first;
  for (const pb::ApplySessionRecord& session : *all) {
    if (!mayNeedRecovery(session) || !SameRoot(session.install_root(), install_root)) continue;
    if (Error err = Settling(engine, store, *all, session).Run(); err && !first) first = err;
  }
  return first;
}

Result<std::vector<pb::ApplySessionRecord>> recoverAbandonedSessions(const Engine& engine,
                                                                     const Store& store) {
  auto all = store.sessions();
  if (!all.ok()) return all;
  // Each install root once, however its sessions spell it.
  struct Root {
    std::string path;
    bool unsettled = false;
  };
  std::vector<Root> roots;
  std::vector<const pb::ApplySessionRecord*> gone;
  for (const pb::ApplySessionRecord& session : *all) {
    const std::string& root = session.install_root();
    if (root.empty()) continue;
    const bool unsettled = mayNeedRecovery(session);
    if (!RootExists(root)) {
      if (unsettled) gone.push_back(&session);
      continue;
    }
    auto it = std::find_if(roots.begin(), roots.end(),
                           [&](const Root& known) { return SameRoot(known.path, root); });
    if (it == roots.end()) it = roots.insert(roots.end(), Root{root});
    it->unsettled |= unsettled;
  }
  bool settled = false;
  for (const Root& root : roots) {
    if (root.unsettled) {
      settled |= SettleUnlocked(engine, store, root.path);
    } else {
      // A process that died holding the lock (a recovery killed after
      // its last record) would leave it there for ever.
      removeStaleApplyLock(root.path);
    }
  }
  for (const pb::ApplySessionRecord* session : gone) {
    settled |= SettleGoneUnderPlanLock(engine, store, *session);
  }
  // Only a settled root changed records; otherwise the listing still holds.
  if (settled) return store.sessions();
  return all;
}

Result<std::optional<std::string>> unsettledElsewhere(const Engine& engine, const Store& store,
                                                      const std::string& staged_root,
                                                      const std::string& install_root) {
  // The sessions of the plan in other install roots that may still need
  // its staged root.
  const auto others = [&]() -> Result<std::vector<pb::ApplySessionRecord>> {
    auto all = store.sessions();
    if (!all.ok()) return all.error();
    std::vector<pb::ApplySessionRecord> out;
    for (pb::ApplySessionRecord& session : *all) {
      if (mayNeedRecovery(session) && SameRoot(session.staged_root(), staged_root) &&
          !SameRoot(session.install_root(), install_root)) {
        out.push_back(std::move(session));
      }
    }
    return out;
  };
  auto sessions = others();
  if (!sessions.ok()) return sessions.error();
  bool settled = false;
  std::vector<std::string> tried;
  for (const pb::ApplySessionRecord& session : *sessions) {
    const std::string& root = session.install_root();
    if (!RootExists(root)) {
      settled |= SettleGone(engine, store, session.session_id());
    } else if (std::none_of(tried.begin(), tried.end(),
                            [&](const std::string& t) { return SameRoot(t, root); })) {
      tried.push_back(root);
      settled |= SettleUnlocked(engine, store, root);
    }
  }
  if (settled) sessions = others();
  if (!sessions.ok()) return sessions.error();
  if (sessions->empty()) return std::optional<std::string>();
  return std::optional<std::string>(sessions->front().install_root());
}

}  // namespace quorix::updater
