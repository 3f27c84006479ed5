#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "quorix/internal/model/model.h"
#include "quorix/sha256/sha256.h"

namespace quorix::model {
namespace {

// Large reads keep the digest, not the system calls, the bottleneck.
constexpr size_t kReadBuffer = 1 << 20;
// Files above this size are read on a second thread while being hashed;
// for smaller ones starting a thread costs more than it saves.
constexpr off_t kPipelineFrom = 8 << 20;

}  // namespace

Error PathError(const std::string& op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return Error::New(op + " " + path + ": " + reason);
}

namespace {

// Reads the whole file into the digest, one buffer at a time.
Error HashSequential(int fd, const std::string& path, sha256::Stream& digest, int64_t* size) {
  std::vector<char> buf(kReadBuffer);
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    digest.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
    *size += n;
  }
}

// The same with reading on a second thread, so that copying the next
// buffer out of the kernel overlaps hashing the previous one; both cost
// about as much on large files.
Error HashPipelined(int fd, const std::string& path, sha256::Stream& digest, int64_t* size) {
  constexpr size_t kSlots = 4;
  struct Slot {
    std::vector<char> data = std::vector<char>(kReadBuffer);
    ssize_t length = 0;  // bytes read; 0 at the end, -1 after an error
  };
  std::array<Slot, kSlots> slots;
  std::mutex mu;
  std::condition_variable cv;
  size_t produced = 0;  // slots filled by the reader
  size_t consumed = 0;  // slots hashed
  bool stop = false;
  int read_errno = 0;

  std::thread reader([&] {
    for (size_t i = 0;; ++i) {
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stop || i - consumed < kSlots; });
        if (stop) return;
      }
      Slot& slot = slots[i % kSlots];
      ssize_t n;
      do {
        n = ::read(fd, slot.data.data(), slot.data.size());
      } while (n < 0 && errno == EINTR);
      const int err = n < 0 ? errno : 0;
      {
        std::lock_guard lock(mu);
        slot.length = n;
        read_errno = err;
        produced = i + 1;
      }
      cv.notify_all();
      if (n <= 0) return;
    }
  });

  Error result;
  for (size_t i = 0;; ++i) {
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return produced > i; });
    }
    const Slot& slot = slots[i % kSlots];
    if (slot.length < 0) {
      result = PathError("read", path, read_errno);
      break;
    }
    if (slot.length == 0) break;
    digest.Update(std::string_view(slot.data.data(), static_cast<size_t>(slot.length)));
    *size += slot.length;
    {
      std::lock_guard lock(mu);
      consumed = i + 1;
    }
    cv.notify_all();
  }
  {
    std::lock_guard lock(mu);
    stop = true;
  }
  cv.notify_all();
  reader.join();
  return result;
}

}  // namespace

Result<FileDigest> Sha256File(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  struct stat st {};
  const bool large = ::fstat(fd, &st) == 0 && st.st_size > kPipelineFrom;
  sha256::Stream digest;
  FileDigest out;
  const Error err = large ? HashPipelined(fd, path, digest, &out.size)
                          : HashSequential(fd, path, digest, &out.size);
  ::close(fd);
  if (err) return err;
  out.sha256 = digest.Hex();
  return out;
}

}  // namespace quorix::model
