/*
 * Takes an exclusive flock on a file and makes sure the locked file is still the one its path
 * names. Take opens, locks and then compares, starting over when the file was removed or replaced
 * in between. The open descriptor is the lock: moving hands it over, and closing it releases.
 */
#include "quorix/internal/file_lock/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "quorix/internal/errs/text.h"

namespace quorix::file_lock {
namespace {

// Whether `fd` is the file that `path` names: a holder may have removed
// (and another taker re-created) it while this one waited.
bool Names(int fd, const std::string& path) {
  struct stat open_file {};
  struct stat named {};
  // lstat does not follow a link, so a link put at the path never passes for the locked file.
  return ::fstat(fd, &open_file) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

Error PathError(const char* op, const std::string& path, int err) {
  return Error::New(ValidUtf8(std::string(op) + " " + path + ": " + std::strerror(err)));
}

}  // namespace

Result<FileLock> FileLock::Take(const std::string& path, Wait wait) {
  const int operation = LOCK_EX | (wait == Wait::kNo ? LOCK_NB : 0);
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return PathError("open", path, errno);
    int locked;
    // A signal can interrupt a waiting flock; that is no failure, so it is simply called again.
    while ((locked = ::flock(fd, operation)) != 0 && errno == EINTR) {
    }
    if (locked != 0) {
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) return Error::New("locked by another process: " + path, kLockBusy);
      return PathError("flock", path, err);
    }
    if (Names(fd, path)) return FileLock(path, fd);
    ::close(fd);
  }
}

FileLock::FileLock(FileLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing drops the lock
}

void FileLock::RemoveAndRelease() {
  // The file is unlinked before the lock is dropped, so a waiter that wakes up finds the name gone
  // and retries.
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

bool FileLock::IsNamed(const std::string& path) const { return fd_ >= 0 && Names(fd_, path); }

}  // namespace quorix::file_lock
