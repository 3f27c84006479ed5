// A plan's lock: a plan's staged root holds one apply's journal, backups and
// payload at a time, and one process at a time works on it (a download
// writing it, an apply claiming it for an install root, cleanup removing
// it). An apply holds the lock only for its claim, from the look for
// unfinished applies of the plan in other install roots until its own
// session is saved, which takes moments; a download holds it for its whole
// run. So the apply waits a little, not for as long as a download may take,
// and is then refused, retryable; a second download is refused at once.
#pragma once

#include <chrono>
#include <string>

#include "quorix/internal/errs/errs.h"
#include "quorix/internal/file_lock/file_lock.h"

namespace quorix::updater {

// How long an apply waits for the lock of its plan.
inline constexpr std::chrono::milliseconds kPlanClaimWait{2000};

// The refusal of an apply whose plan's lock stayed taken for that long.
inline constexpr const char* kPlanBusyText =
    "another request is working on the files of this plan; try again when it has finished";

// The lock's file lies beside the staged root ("<staged root>.lock"), so it
// exists before the staged root does and outlives nothing it guards.
std::string planLockPath(const std::string& staged_root);

// Takes the lock of the plan whose staged root is `staged_root` (making
// the folder of its file), trying for at most `wait` (zero: once). A lock
// still held by another process then fails with kind file_lock::kLockBusy.
Result<file_lock::FileLock> takePlanLock(const std::string& staged_root,
                                         std::chrono::milliseconds wait);

}  // namespace quorix::updater
