// The apply worker, second stage of an apply: a detached copy of the sidecar
// that takes over the install root's lock, waits for the host to exit when
// the payload replaces a running file, applies the content, relaunches the
// host, and records every step in the stored session and its summary. It
// writes no frames; the lock is gone on every way out once it is taken over.
// A session settled before its worker began (its root gone) is left alone.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "quorix/api/updater/v1/updater.pb.h"
#include "quorix/internal/errs/errs.h"

namespace quorix::updater {

namespace pb = quorix::updater::v1;

// How long the worker waits for the host to exit.
inline constexpr std::chrono::seconds kHostExitLimit{300};
// How often it looks, recording a heartbeat each time.
inline constexpr std::chrono::milliseconds kHostExitPoll{500};

// The lock a worker holds on "<staged root>/.worker/<session id>.lock"
// while it runs, and removes when it ends: where the install root (and with
// it the apply lock) is gone, it tells whether the worker still runs.
std::string workerLockPath(const std::string& staged_root, const std::string& session_id);

// Whether the worker of `session` still runs: its lock is held. A lock
// found free is what a killed worker left, and goes.
bool workerStillRuns(const pb::ApplySessionRecord& session);

// Returns once process `pid` is gone (at once for 0 and below); calls
// `heartbeat` before each pause while it runs. Fails with "host process %d
// did not exit within %s" once `limit` has passed.
Error waitForHostExit(int pid, std::chrono::milliseconds limit,
                      const std::function<void()>& heartbeat);

// Go-style duration text: "5m0s", "1h0m0s", "2.5s", "300ms".
std::string durationText(std::chrono::milliseconds d);

}  // namespace quorix::updater
