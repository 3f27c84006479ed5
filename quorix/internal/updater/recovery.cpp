#include "quorix/internal/updater/recovery.h"

#include <unistd.h>

#include <set>

#include "quorix/internal/errs/text.h"
#include "quorix/internal/updater/apply.h"
#include "quorix/internal/updater/apply_lock.h"
#include "quorix/internal/updater/apply_scope.h"
#include "quorix/internal/updater/error.h"
#include "quorix/internal/updater/file_ops.h"
#include "quorix/internal/updater/journal.h"
#include "quorix/internal/updater/pipeline.h"
#include "quorix/internal/updater/relpath.h"

namespace quorix::updater {
namespace {

bool SameRoot(const std::string& a, const std::string& b) {
  return !a.empty() && !b.empty() && cleanPath(a) == cleanPath(b);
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
    session_.set_phase(phase);
    *session_.mutable_heartbeat_at() = engine_.now();
    if (error) {
      *session_.mutable_error() = *error;
    } else {
      session_.clear_error();
    }
    const Error saved = store_.saveSession(session_);
    if (!laterSummaryThere(store_.dataDir(), session_, all_)) {
      (void)writeLegacyJSONSession(sessionSummaryDir(store_.dataDir(), session_), session_);
    }
    return saved;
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
  std::set<std::string> roots;
  for (const pb::ApplySessionRecord& session : *all) {
    if (!mayNeedRecovery(session) || session.install_root().empty()) continue;
    // A root that is gone has nothing to undo, and its lock is not made.
    if (!pathExists(session.install_root())) continue;
    roots.insert(session.install_root());
  }
  bool settled = false;
  for (const std::string& root : roots) settled |= SettleUnlocked(engine, store, root);
  // Only a settled root changed records; otherwise the listing still holds.
  if (settled) return store.sessions();
  return all;
}

Result<std::optional<std::string>> unsettledElsewhere(const Engine& engine, const Store& store,
                                                      const std::string& staged_root,
                                                      const std::string& install_root) {
  const auto others = [&]() -> Result<std::set<std::string>> {
    auto all = store.sessions();
    if (!all.ok()) return all.error();
    std::set<std::string> roots;
    for (const pb::ApplySessionRecord& session : *all) {
      if (mayNeedRecovery(session) && SameRoot(session.staged_root(), staged_root) &&
          !SameRoot(session.install_root(), install_root)) {
        roots.insert(session.install_root());
      }
    }
    return roots;
  };
  auto roots = others();
  if (!roots.ok()) return roots.error();
  bool settled = false;
  for (const std::string& root : *roots) {
    if (pathExists(root)) settled |= SettleUnlocked(engine, store, root);
  }
  if (settled) roots = others();
  if (!roots.ok()) return roots.error();
  if (roots->empty()) return std::optional<std::string>();
  return std::optional<std::string>(*roots->begin());
}

}  // namespace quorix::updater
