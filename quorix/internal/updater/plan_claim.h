// Claiming a plan: a plan's staged root holds one apply's journal, backups
// and payload at a time, and one process at a time works on it (a download
// writing it, an apply claiming it for an install root, cleanup removing
// it) under the plan's lock (planLockPath). An apply holds the lock only
// for its claim, from the look for unfinished applies of the plan in other
// install roots until its own session is saved, which takes moments; a
// download holds it for its whole run. So the apply waits a little, not
// for as long as a download may take, and is then refused, retryable.
#pragma once

#include <chrono>
#include <string>

#include "quorix/internal/errs/errs.h"
#include "quorix/internal/updater/file_lock.h"

namespace quorix::updater {

// How long an apply waits for the lock of its plan.
inline constexpr std::chrono::milliseconds kPlanClaimWait{2000};

// The refusal of an apply whose plan's lock stayed taken for that long.
inline constexpr const char* kPlanBusyText =
    "another request is working on the files of this plan; try again when it has finished";

// Takes the lock of the plan whose staged root is `staged_root` (making
// the folder of its file), trying for at most `wait`. A lock still held by
// another process then fails with kind kLockBusy.
Result<FileLock> takePlanLock(const std::string& staged_root, std::chrono::milliseconds wait);

}  // namespace quorix::updater
