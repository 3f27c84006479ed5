/*
 * Computes the SHA-256 of a file while its ranges are still arriving out of order. MarkDone
 * advances a frontier over the unbroken run of finished ranges, and the background thread in Run
 * hashes up to it, strictly from front to back. The mutex guards the frontier, the finished flags
 * and the stop flag; the hash belongs to the thread until Finish has joined it.
 */
#include "quorix/sdk/prefix_hasher.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "quorix/internal/errs/text.h"
#include "quorix/sha256/sha256.h"

namespace quorix::sdk::internal {

Error HashFileRange(int fd, int64_t offset, int64_t n, sha256::Stream& hash,
                    const std::string& path) {
  std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(n, 1 << 20)));
  while (n > 0) {
    ssize_t got =
        ::pread(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(n, buf.size())), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Error::New("read " + ValidUtf8(path) + ": " + std::strerror(errno));
    // The caller promised `n` bytes, so a file that ends early is an error and not a shorter
    // digest.
    if (got == 0) return Error::New("read " + ValidUtf8(path) + ": unexpected end of file");
    hash.Update(std::string_view(buf.data(), static_cast<size_t>(got)));
    offset += got;
    n -= got;
  }
  return {};
}

PrefixHasher::PrefixHasher(int fd, std::string path, int64_t size, int64_t range_size,
                           std::vector<bool> finished)
    : fd_(fd),
      path_(std::move(path)),
      size_(size),
      range_size_(range_size),
      finished_(std::move(finished)) {
  while (frontier_ < finished_.size() && finished_[frontier_]) ++frontier_;
  // Started last, once resumed ranges are counted, since Run reads the frontier at once.
  thread_ = std::thread([this] { Run(); });
}

PrefixHasher::~PrefixHasher() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PrefixHasher::MarkDone(size_t index) {
  std::lock_guard lock(mu_);
  finished_[index] = true;
  size_t before = frontier_;
  while (frontier_ < finished_.size() && finished_[frontier_]) ++frontier_;
  // Finishing range 2 while range 0 is missing gives the thread nothing to hash, so it is not
  // woken.
  if (frontier_ != before) cv_.notify_all();
}

void PrefixHasher::Run() {
  int64_t hashed = 0;
  while (hashed < size_) {
    int64_t upto;
    {
      std::unique_lock lock(mu_);
      auto ready = [&] {
        return stop_ || std::min(static_cast<int64_t>(frontier_) * range_size_, size_) > hashed;
      };
      cv_.wait(lock, ready);
      if (stop_) return;
      // The last range may be short: 3 ranges of 4 bytes in a 10 byte file give min(12, 10) = 10.
      upto = std::min(static_cast<int64_t>(frontier_) * range_size_, size_);
    }
    // Reads without the lock, so MarkDone never waits for the disk.
    if (Error e = HashFileRange(fd_, hashed, upto - hashed, hash_, path_)) {
      std::lock_guard lock(mu_);
      err_ = e;
      return;
    }
    hashed = upto;
  }
}

Result<std::string> PrefixHasher::Finish() {
  thread_.join();  // every range is marked, so the thread runs to the end
  if (err_) return err_;
  return hash_.Hex();
}

}  // namespace quorix::sdk::internal
