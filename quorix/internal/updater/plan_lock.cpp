/*
 * Derives a plan's lock file path from its staged root and takes that lock by polling with
 * non-blocking attempts, so that the wait stays bounded by the caller's limit.
 */
#include "quorix/internal/updater/plan_lock.h"

#include <thread>

#include "quorix/internal/updater/store.h"

namespace quorix::updater {
namespace {

constexpr auto kRetryPause = std::chrono::milliseconds(20);

}  // namespace

std::string planLockPath(const std::string& staged_root) {
  // Trailing slashes go first, or "/a/p/" would give "/a/p/.lock", a different file from
  // "/a/p.lock", and two holders would not exclude each other.
  std::string path = staged_root;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path + ".lock";
}

Result<file_lock::FileLock> takePlanLock(const std::string& staged_root,
                                         std::chrono::milliseconds wait) {
  const std::string path = planLockPath(staged_root);
  if (const size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
    if (Error err = makeDirs(path.substr(0, slash))) return err;
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto lock = file_lock::FileLock::Take(path, file_lock::FileLock::Wait::kNo);
    if (lock.ok() || !lock.error().Is(file_lock::kLockBusy) ||
        std::chrono::steady_clock::now() >= deadline) {
      return lock;
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

}  // namespace quorix::updater
