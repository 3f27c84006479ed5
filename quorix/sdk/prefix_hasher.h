// SHA-256 of a file that is being filled in fixed-size ranges in any order:
// a background thread hashes the finished prefix as it grows, so the digest
// is ready moments after the last range lands instead of after a second
// full read of the file.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quorix/internal/errs/errs.h"
#include "quorix/sha256/sha256.h"

namespace quorix::sdk::internal {

// Feeds `n` bytes of `fd` from `offset` into `hash`; `path` names the file in
// errors.
Error HashFileRange(int fd, int64_t offset, int64_t n, sha256::Stream& hash,
                    const std::string& path);

class PrefixHasher {
 public:
  // `fd` stays open and owned by the caller until Finish() or the destructor.
  PrefixHasher(int fd, std::string path, int64_t size, int64_t range_size,
               std::vector<bool> finished);
  ~PrefixHasher();  // stops without a result when Finish() was not reached
  PrefixHasher(const PrefixHasher&) = delete;
  PrefixHasher& operator=(const PrefixHasher&) = delete;

  // Range `index` is in the file now.
  void MarkDone(size_t index);
  // Waits until every range is marked and hashed; the digest, or a read error.
  Result<std::string> Finish();

 private:
  void Run();

  const int fd_;
  const std::string path_;
  const int64_t size_;
  const int64_t range_size_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<bool> finished_;
  size_t frontier_ = 0;  // ranges [0, frontier_) are all in the file
  bool stop_ = false;
  Error err_;
  sha256::Stream hash_;
  std::thread thread_;
};

}  // namespace quorix::sdk::internal
