// An exclusive advisory lock on a named file, held by one process at a time
// and dropped by the kernel when that process ends (killed or not), so a
// crash never leaves it taken. The holder may remove the file while it holds
// the lock: a taker that was waiting on the removed file notices and takes
// the lock on the file's new incarnation instead, so two takers never both
// believe they hold it. The sidecar guards a plan's staged files, its
// session summaries and a download's ".part" file with it.
#pragma once

#include <string>

#include "quorix/internal/errs/errs.h"

namespace quorix::file_lock {

// The error kind of a lock that another process holds (Take without waiting).
inline constexpr const char* kLockBusy = "lock-busy";

class FileLock {
 public:
  enum class Wait { kNo, kYes };

  // Takes the lock on `path`, creating the file (mode 0644, never through a
  // link) when it is missing; its folder must exist. Without waiting, a lock
  // that another process holds fails with kind kLockBusy.
  static Result<FileLock> Take(const std::string& path, Wait wait);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Removes the lock's file and lets the lock go.
  void RemoveAndRelease();

  // Whether `path` names the locked file (it may have been renamed there, or
  // removed or replaced meanwhile).
  bool IsNamed(const std::string& path) const;

  const std::string& path() const { return path_; }
  // The locked file, open for reading and writing: a holder may keep its
  // content in it.
  int fd() const { return fd_; }

 private:
  FileLock(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::string path_;
  int fd_ = -1;
};

}  // namespace quorix::file_lock
