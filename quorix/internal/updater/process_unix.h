// Processes of the sidecar: liveness of a recorded process id, detached
// starts (the apply worker, the relaunched host) and payload scripts run
// under a deadline with their output captured. Every child starts with an
// empty signal mask and default dispositions for the signals this program
// blocks or ignores, standard input on the null device, and no descriptor
// beyond its three standard streams.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "quorix/internal/errs/errs.h"

namespace quorix::updater {

// Whether a process with this id exists (a refusal for lack of permission
// means it exists). Ids that cannot name another live process of interest
// (0 and below, 1, our own) count as not alive, so they are never signalled.
bool processAlive(int pid);

struct DetachedStart {
  std::string program;  // a path; not searched for
  std::vector<std::string> args;
  std::string workdir;
  bool new_session = false;  // setsid: outlives the terminal and group of the starter
};

// Starts a program with every standard stream on the null device and does
// not wait for it. Returns its process id.
Result<pid_t> startDetached(const DetachedStart& start);

struct ScriptRun {
  Error failure;       // none when the program exited with status 0
  std::string output;  // standard output and error together, the last 64 KiB
};

// Largest captured output kept; older bytes are dropped.
inline constexpr size_t kScriptOutputCap = 64 << 10;

// Runs `program` (searched on PATH when it holds no "/") with `args` in
// `workdir`, in a process group of its own. At `timeout` the whole group is
// killed. Once the program has exited, the output is read only until it
// closes or for a short grace, so a child that keeps it open cannot hold the
// caller. The failure reads like "exit status 3" or "signal: killed", or
// names why the program could not start.
ScriptRun runScript(const std::string& program, const std::vector<std::string>& args,
                    const std::string& workdir, std::chrono::nanoseconds timeout);

}  // namespace quorix::updater
