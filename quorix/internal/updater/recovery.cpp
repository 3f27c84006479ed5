#include "quorix/internal/updater/recovery.h"

#include <unistd.h>

#include <set>

#include "quorix/internal/updater/apply.h"
#include "quorix/internal/updater/apply_lock.h"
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

Error Record(const Engine& engine, const Store& store, pb::ApplySessionRecord& session,
             pb::SessionPhase phase, const std::optional<pb::Error>& error) {
  session.set_phase(phase);
  *session.mutable_heartbeat_at() = engine.now();
  if (error) {
    *session.mutable_error() = *error;
  } else {
    session.clear_error();
  }
  const Error saved = store.saveSession(session);
  (void)writeLegacyJSONSession(sessionSummaryDir(store.dataDir(), session), session);
  return saved;
}

bool Below(const std::string& path, const std::string& dir) {
  const std::string base = cleanPath(dir);
  return !dir.empty() && cleanPath(path).starts_with(base == "/" ? base : base + "/");
}

// A journal is a plain file read back from disk: its undo may only put
// files of the install root back from the session's own backups.
Error CheckJournal(const pb::ApplyJournal& journal, const pb::ApplySessionRecord& session) {
  const std::string backups = joinPath(session.staged_root(), "backup");
  for (const pb::JournalEntry& entry : journal.entries()) {
    if (!Below(entry.dest_path(), session.install_root()) ||
        (!entry.backup_path().empty() && !Below(entry.backup_path(), backups))) {
      return Error::New("journal entry outside the install root: " + entry.dest_path());
    }
  }
  return {};
}

// Finishes an apply whose journal is committed: only steps that can run
// again are left after the commit.
Error FinishCommitted(const pb::ApplySessionRecord& session) {
  const std::string files_root = joinPath(joinPath(session.staged_root(), "payload"), "files");
  if (session.placement() != pb::PLACEMENT_LIBRARY) {
    finishCommitted(session, session.install_root(), files_root);
  } else {
    auto version = libraryVersion(session, session.target_code(), session.target_version());
    if (!version.ok()) return version.error();
    finishCommitted(session, version->dir, files_root);
    if (Error err =
            completeLibraryVersion(session, session.target_code(), session.target_version())) {
      return err;
    }
  }
  discardBackups(session.staged_root());
  return {};
}

Error RecoverSession(const Engine& engine, const Store& store, pb::ApplySessionRecord session) {
  const std::string journal_path = joinPath(session.staged_root(), kJournalFile);
  auto journal = readJournal(journal_path);
  // The staged root belongs to the plan: its journal may be another
  // session's.
  if (journal && journal->session_id() != session.session_id()) journal.reset();

  if (journal && journal->committed()) {
    if (Error err = FinishCommitted(session)) {
      const std::string text = "apply was interrupted after its commit: " + err.text();
      (void)Record(engine, store, session, pb::SESSION_PHASE_NEEDS_ATTENTION,
                   newError(pb::ERROR_CODE_DISK, false, text));
      return Error::New(text);
    }
    return Record(engine, store, session, pb::SESSION_PHASE_COMPLETED, std::nullopt);
  }

  Error undone = journal ? CheckJournal(*journal, session) : Error();
  if (!undone && journal) undone = undoJournal(*journal);
  if (!undone && journal && session.placement() == pb::PLACEMENT_IN_PLACE) {
    undone = restoreBaseline(session.staged_root(), store.dataDir());
  }
  if (undone) {
    const std::string text = kUndoFailedText + undone.text() + "; the backups stay in " +
                             joinPath(session.staged_root(), "backup");
    (void)Record(engine, store, session, pb::SESSION_PHASE_NEEDS_ATTENTION,
                 newError(pb::ERROR_CODE_DISK, false, text));
    return Error::New(text, kUndoFailed);
  }
  // A worker that never left the wait has not touched the version directory.
  if (session.placement() == pb::PLACEMENT_LIBRARY &&
      session.phase() != pb::SESSION_PHASE_WAITING_FOR_EXIT) {
    if (auto version = libraryVersion(session, session.target_code(), session.target_version());
        version.ok()) {
      removeUndoneVersion(session.install_root(), version->path);
    }
  }
  // Undone in full: the journal has nothing left to say, and a record that
  // cannot be saved below must not lead a later recovery to undo it again
  // over what came after.
  if (journal) ::unlink(journal_path.c_str());
  return Record(engine, store, session, pb::SESSION_PHASE_ROLLED_BACK,
                newError(pb::ERROR_CODE_DISK, true, kInterruptedText));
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
    if (Error err = RecoverSession(engine, store, session); err && !first) first = err;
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
  for (const std::string& root : roots) {
    if (acquireApplyLock(root, "recovery")) continue;  // a live process is at work there
    (void)recoverInstallRoot(engine, store, root);
    releaseApplyLock(root);
    settled = true;
  }
  // Only a settled root changed records; otherwise the listing still holds.
  if (settled) return store.sessions();
  return all;
}

}  // namespace quorix::updater
