// The apply request, first stage of an apply: proves that the plan is
// genuine, unexpired and downloaded and that its payload is sound, makes sure
// the install root is writable, takes the install root's apply lock, records
// the apply session, starts the detached worker that does the rest, and
// answers at once whether the host must exit first. The lock then belongs to
// the worker.
#pragma once

#include <sys/types.h>

#include <string>

#include "quorix/api/updater/v1/updater.pb.h"
#include "quorix/internal/errs/errs.h"
#include "quorix/internal/updater/engine.h"
#include "quorix/internal/updater/store.h"

namespace quorix::updater {

inline constexpr const char* kWriteProbeFile = ".quorix-write-probe";
inline constexpr const char* kSessionSummaryFile = "update_apply.json";

// Writes exactly one `apply` event; returns only the write's error.
Error handleApply(Engine& engine, const Context& ctx, const pb::UpdaterRequest& request,
                  const pb::ApplyOp* op, const StoreTriple& triple);

// The `apply` event whose result is a failure, not retryable unless said.
Error emitApplyFail(Engine& engine, pb::ErrorCode code, const std::string& message,
                    bool retryable = false);

// Creates the root (mode 0755) and proves a file can be written in it.
Error assertWritable(const std::string& root);

// Whether the payload replaces the sidecar, or under in-place placement the
// host's executable, so that the host must exit before the worker changes
// anything. Checks the whole payload archive first.
Result<bool> planRequiresHostExit(const pb::InstallSpec* install, const pb::UpdatePlan* plan);

// Copies this program to <staged root>/.worker/quorix-updater and starts the
// copy as "--worker <session id> --data-dir <data dir>" in that directory,
// in a session of its own with every standard stream on the null device, so
// it outlives this process and the host. Returns its process id.
Result<pid_t> launchApplyWorker(const std::string& data_dir, const std::string& session_id,
                                const std::string& staged_root);

// Writes "update_apply.json", the session's summary for people and outside
// tools, into `dir`.
Error writeLegacyJSONSession(const std::string& dir, const pb::ApplySessionRecord& record);

// Where the summary of `record` lies: the install root under library
// placement, else the data directory.
std::string sessionSummaryDir(const std::string& data_dir, const pb::ApplySessionRecord& record);

}  // namespace quorix::updater
