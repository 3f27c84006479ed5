// The install root's apply lock: the one guard between the processes that
// change an install root (apply requests and their workers, the library's
// switch and rollback). The file ".quorix-apply.lock" names the holder's
// session and process id; a lock whose process has ended, or whose content
// does not decode, is stale and taken over. Every change of the file
// happens under an advisory lock on the install root directory, so two
// processes that both find the same stale lock cannot both win, and the file
// is always replaced whole, so a reader never sees it half-written.
#pragma once

#include <string>

#include "quorix/internal/errs/errs.h"

namespace quorix::updater {

inline constexpr const char* kApplyLockFile = ".quorix-apply.lock";

// Takes the lock for this process (creating the root with mode 0755 first).
// Fails with "apply already running (pid N)" while a live process holds it,
// or "could not acquire apply lock" when the file could be neither created
// nor read in 12 tries 40 ms apart.
Error acquireApplyLock(const std::string& root, const std::string& session_id);

// Rewrites the lock to name `pid` for `session_id`; failures are ignored.
void refreshApplyLock(const std::string& root, const std::string& session_id, int pid);

// Hands the lock from `from_pid` to `to_pid`, but only while it still names
// `from_pid` and `session_id`: a holder that has already rewritten or
// released it keeps what it did. Failures are ignored.
void handOverApplyLock(const std::string& root, const std::string& session_id, int from_pid,
                       int to_pid);

// Removes the lock; failures are ignored.
void releaseApplyLock(const std::string& root);

// Removes the lock when it is stale (its process has ended, or its content
// does not decode), with the temporary files of rewrites that died with
// their writer: what a process killed while it held the lock leaves.
// Failures are ignored.
void removeStaleApplyLock(const std::string& root);

}  // namespace quorix::updater
