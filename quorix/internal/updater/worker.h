// The apply worker, second stage of an apply: a detached copy of the sidecar
// that takes over the install root's lock, waits for the host to exit when
// the payload replaces a running file, applies the content, relaunches the
// host, and records every step in the stored session and its summary. It
// writes no frames; the lock is gone on every way out once it is taken over.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "quorix/internal/errs/errs.h"

namespace quorix::updater {

// How long the worker waits for the host to exit.
inline constexpr std::chrono::seconds kHostExitLimit{300};
// How often it looks, recording a heartbeat each time.
inline constexpr std::chrono::milliseconds kHostExitPoll{500};

// Returns once process `pid` is gone (at once for 0 and below); calls
// `heartbeat` before each pause while it runs. Fails with "host process %d
// did not exit within %s" once `limit` has passed.
Error waitForHostExit(int pid, std::chrono::milliseconds limit,
                      const std::function<void()>& heartbeat);

// Go-style duration text: "5m0s", "1h0m0s", "2.5s", "300ms".
std::string durationText(std::chrono::milliseconds d);

}  // namespace quorix::updater
