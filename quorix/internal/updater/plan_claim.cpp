/*
 * Takes a plan's lock file by polling: it makes the parent folder, then repeats non-blocking
 * attempts with a short sleep between them until one ends the loop.
 */
#include "quorix/internal/updater/plan_claim.h"

#include <thread>

#include "quorix/internal/updater/store.h"

namespace quorix::updater {
namespace {

constexpr auto kRetryPause = std::chrono::milliseconds(20);

}  // namespace

Result<FileLock> takePlanLock(const std::string& staged_root, std::chrono::milliseconds wait) {
  const std::string path = planLockPath(staged_root);
  if (const size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
    if (Error err = makeDirs(path.substr(0, slash))) return err;
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto lock = FileLock::Take(path, FileLock::Wait::kNo);
    // Errors other than a busy lock return at once, since waiting is meant only for another holder
    // to let go.
    if (lock.ok() || !lock.error().Is(kLockBusy) || std::chrono::steady_clock::now() >= deadline) {
      return lock;
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

}  // namespace quorix::updater
