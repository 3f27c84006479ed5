// Recovery of applies that were cut off: a worker that died (killed, out of
// memory, a crash) or never started leaves its session in a running phase
// and possibly an uncommitted journal. Under the install root's apply lock
// such a session is settled from its journal on disk before anything else
// changes the install root: an uncommitted apply is undone, a committed one
// is finished. Status and cleanup settle them too, so no session reads as
// running without a worker.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quorix/api/updater/v1/updater.pb.h"
#include "quorix/internal/errs/errs.h"
#include "quorix/internal/updater/engine.h"
#include "quorix/internal/updater/store.h"

namespace quorix::updater {

// The error recorded for an apply that was undone after its worker ended.
inline constexpr const char* kInterruptedText =
    "apply was interrupted before it finished; its changes were undone";

// The error recorded for an apply cut off whose journal a later apply of
// the same plan replaced: nothing tells any more what it changed. It is
// final; the next apply of the install root goes ahead.
inline constexpr const char* kJournalReplacedText =
    "apply was interrupted and a later apply replaced its journal; its changes could not be undone";

// How the error recorded for an apply cut off whose install root is gone
// begins; the root follows, then "; nothing was undone" and where its
// backups were set aside, if it had any. It is final: the plan is free for
// other install roots.
inline constexpr const char* kRootGoneText =
    "apply was interrupted and its install root no longer exists: ";

// Whether `session` may have been cut off: a running phase, or an undo that
// failed before and is to be tried again. Only the apply lock tells whether
// its worker is still at work.
bool mayNeedRecovery(const pb::ApplySessionRecord& session);

// Settles every session of `install_root` that mayNeedRecovery, whichever
// path (a link, another spelling) the session names the root by. The
// caller holds the install root's apply lock, so no worker of them is
// alive.
// Returns the failure of an undo (the session is then recorded as needing
// attention, its remaining backups kept) or of recording the outcome;
// nothing may change the install root after such a failure.
Error recoverInstallRoot(const Engine& engine, const Store& store, const std::string& install_root);

// For status and cleanup: every install root with a session that
// mayNeedRecovery is settled under its lock; a root whose lock a live
// process holds is left to that process. A session whose install root no
// longer exists is settled under its plan's lock (kRootGoneText) unless its
// worker still runs or another request works on the plan. Every other root
// of the sessions loses a lock whose holder has ended. Failures of a
// settling are recorded, not returned. Returns every session record as it
// stands afterwards (Store::sessions), so the caller need not list them
// again.
Result<std::vector<pb::ApplySessionRecord>> recoverAbandonedSessions(const Engine& engine,
                                                                     const Store& store);

// A plan's journal, backups and payload lie in its one staged root, so
// only one install root at a time may have an apply of it unfinished. For
// an apply of the plan whose staged root is `staged_root` to
// `install_root`: another install root whose session of that plan may
// still need the staged root (running, or cut off and not yet settled);
// none when there is none. A root whose lock is free is settled first, as
// status would, and a session whose root is gone is settled as such. The
// caller holds the plan's lock (planLockPath).
Result<std::optional<std::string>> unsettledElsewhere(const Engine& engine, const Store& store,
                                                      const std::string& staged_root,
                                                      const std::string& install_root);

}  // namespace quorix::updater
