#include "quorix/sdk/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "quorix/internal/errs/text.h"
#include "quorix/internal/file_lock/file_lock.h"
#include "quorix/sdk/http_fetcher.h"
#include "quorix/sdk/part_meta.h"
#include "quorix/sdk/prefix_hasher.h"
#include "quorix/sha256/sha256.h"

namespace quorix::sdk::internal {

namespace {

using namespace std::chrono_literals;

Error PathError(const std::string& op, const std::string& path, int err) {
  return Error::New(op + " " + ValidUtf8(path) + ": " + std::strerror(err));
}

// Creates `dir` and its parents with mode 0755.
void MkdirAll(const std::string& dir) {
  if (dir.empty()) return;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return;
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) MkdirAll(dir.substr(0, slash));
  ::mkdir(dir.c_str(), 0755);
}

std::string DirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? "/" : path.substr(0, slash);
}

void RemoveQuietly(const std::string& path) { ::unlink(path.c_str()); }

// Whether the open file `fd` has exactly `size` bytes and the lower-case
// hexadecimal SHA-256 `sha256` (an upper-case expectation never matches).
Result<bool> openFileMatches(int fd, const std::string& path, const std::string& sha256,
                             int64_t size) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return PathError("stat", path, errno);
  if (st.st_size != size) return false;
  sha256::Stream hash;
  if (Error err = HashFileRange(fd, 0, size, hash, path)) return err;
  return hash.Hex() == sha256;
}

// The same for the file at `path`.
Result<bool> fileMatches(const std::string& path, const std::string& sha256, int64_t size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  Result<bool> matches = openFileMatches(fd, path, sha256, size);
  ::close(fd);
  return matches;
}

// The error kind of an attempt whose ".part" file another download is
// writing: that download's files are left alone and nothing is retried.
constexpr char kPartBusyKind[] = "download.part-busy";

// The ".part" file of one attempt, open and locked for the attempt's whole
// life. The lock (dropped by the kernel when the process ends) keeps every
// other download of the same destination, in this process or another, from
// writing into it, truncating it or removing it while this attempt fills,
// verifies and renames it; the open file is what gets verified and what
// gets renamed, whatever the path names by then.
class PartFile {
 public:
  static Result<PartFile> Open(const std::string& path) {
    auto lock = file_lock::FileLock::Take(path, file_lock::FileLock::Wait::kNo);
    if (lock.ok()) return PartFile(std::move(*lock));
    if (lock.error().Is(file_lock::kLockBusy)) {
      return Error::New(ValidUtf8(path) + " is being written by another download", kPartBusyKind);
    }
    return lock.error();
  }

  int fd() const { return lock_.fd(); }
  const std::string& path() const { return lock_.path(); }

  // Moves this very file to `destination`. It goes by way of a name that only
  // this process uses, where it is checked to be the open file: when someone
  // put another file at the ".part" name, that one never reaches the
  // destination.
  Error MoveTo(const std::string& destination) const {
    const std::string own = path() + "." + std::to_string(::getpid()) + ".verified";
    if (::rename(path().c_str(), own.c_str()) != 0) return RenameError(path(), own, errno);
    if (!lock_.IsNamed(own)) {
      RemoveQuietly(own);
      return Error::New(ValidUtf8(path()) + " was replaced while it was downloaded");
    }
    RemoveQuietly(destination);
    if (::rename(own.c_str(), destination.c_str()) != 0) {
      const int err = errno;
      RemoveQuietly(own);
      return RenameError(own, destination, err);
    }
    return {};
  }

  // Removes the ".part" name when it still names this file.
  void RemoveIfNamed() const {
    if (lock_.IsNamed(path())) RemoveQuietly(path());
  }

 private:
  explicit PartFile(file_lock::FileLock lock) : lock_(std::move(lock)) {}

  static Error RenameError(const std::string& from, const std::string& to, int err) {
    return Error::New("rename " + ValidUtf8(from) + " " + ValidUtf8(to) + ": " +
                      std::strerror(err));
  }

  file_lock::FileLock lock_;
};

Error WriteAllAt(int fd, const char* p, size_t n, int64_t offset, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, offset);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return PathError("write", path, errno);
    p += w;
    n -= static_cast<size_t>(w);
    offset += w;
  }
  return {};
}

// The ".part" file as a sink for one stream, from its current position.
class FileWriter : public Writer {
 public:
  FileWriter(int fd, int64_t offset, const std::string& path)
      : fd_(fd), offset_(offset), path_(path) {}
  Error Write(std::string_view data, size_t* written) override {
    Error err = WriteAllAt(fd_, data.data(), data.size(), offset_, path_);
    *written = err ? 0 : data.size();
    offset_ += static_cast<int64_t>(*written);
    return err;
  }

 private:
  int fd_;
  int64_t offset_;
  const std::string& path_;
};

// The in-memory sink of one range: stores what fits, fails on the rest.
class writerAtBuf : public Writer {
 public:
  explicit writerAtBuf(std::vector<char>& buf) : buf_(buf) {}
  Error Write(std::string_view data, size_t* written) override {
    size_t n = std::min(data.size(), buf_.size() - pos_);
    std::memcpy(buf_.data() + pos_, data.data(), n);
    pos_ += n;
    *written = n;
    return n < data.size() ? Error::New("short write") : Error();
  }

 private:
  std::vector<char>& buf_;
  size_t pos_ = 0;
};

struct Chunk {
  int64_t start;
  int64_t end;  // inclusive
};

// Whether `range` is one of the ranges a parallel download of `size` bytes
// in `range_size` pieces is cut into.
bool IsRangeOf(const std::pair<int64_t, int64_t>& range, int64_t size, int64_t range_size) {
  const auto [start, end] = range;
  return start >= 0 && start < size && start % range_size == 0 &&
         end == std::min(start + range_size, size) - 1;
}

// The ranged transfer into the ".part" file. On success `digest` holds the
// SHA-256 of the whole file, hashed while the ranges arrived.
Error downloadParallel(const Context& ctx, Fetcher& fetcher, const std::string& url,
                       const ArtifactSpec& artifact, const PartFile& part,
                       const std::string& meta_path, int64_t workers, int64_t range_size,
                       const ProgressFunc& progress, std::string* digest) {
  const int fd = part.fd();
  const std::string& part_path = part.path();
  if (::ftruncate(fd, artifact.size) != 0) return PathError("truncate", part_path, errno);

  // Resume counts only what the side file can vouch for: ranges of this
  // layout, each once. Anything else in its list (another range size, a
  // damaged entry, a repeat) says nothing about the file and is dropped, so
  // progress never runs past the total.
  PartMeta record;
  int64_t received = 0;
  std::set<std::pair<int64_t, int64_t>> finished;
  if (auto meta = loadPartMeta(meta_path);
      meta && meta->url == url && meta->sha256 == artifact.sha256) {
    record = PartMeta{meta->url, meta->size, meta->sha256, {}};
    for (const auto& d : meta->done) {
      if (!IsRangeOf(d, artifact.size, range_size) || !finished.insert(d).second) continue;
      record.done.push_back(d);
      received += d.second - d.first + 1;
    }
  }
  std::vector<Chunk> todo;
  std::vector<bool> in_file;  // per range, for the hasher
  for (int64_t start = 0; start < artifact.size; start += range_size) {
    Chunk c{start, std::min(start + range_size, artifact.size) - 1};
    in_file.push_back(finished.count({c.start, c.end}) > 0);
    if (!in_file.back()) todo.push_back(c);
  }
  PrefixHasher hasher(fd, part_path, artifact.size, range_size, std::move(in_file));

  std::mutex mu;  // the ".part" writes, `received`, `record`, the side file, the callback
  std::mutex sched_mu;
  size_t next = 0;
  Error slot;                // the first error a range left
  bool ctx_stopped = false;  // scheduling stopped because the context ended

  auto offer = [&](Error e) {
    std::lock_guard lock(sched_mu);
    if (!slot) slot = std::move(e);
  };
  auto worker = [&] {
    std::vector<char> buf;
    while (true) {
      Chunk c;
      {
        std::lock_guard lock(sched_mu);
        if (next >= todo.size() || slot) return;
        if (ctx.Done()) {
          ctx_stopped = true;
          return;
        }
        c = todo[next++];
      }
      const int64_t len = c.end - c.start + 1;
      buf.resize(static_cast<size_t>(len));
      writerAtBuf sink(buf);
      TransferResult res = fetcher.DownloadRange(ctx, url, c.start, c.end, sink);
      if (res.err) {
        offer(res.err);
        continue;
      }
      if (res.bytes != len) {
        offer(Error::New("short range read"));
        continue;
      }
      std::lock_guard lock(mu);
      if (Error e = WriteAllAt(fd, buf.data(), buf.size(), c.start, part_path)) {
        offer(e);
        continue;
      }
      hasher.MarkDone(static_cast<size_t>(c.start / range_size));
      received += len;
      record.url = url;
      record.size = artifact.size;
      record.sha256 = artifact.sha256;
      record.done.emplace_back(c.start, c.end);
      writePartMeta(meta_path, record);
      if (progress) progress(Progress{received, artifact.size, 0});
    }
  };
  const size_t threads = std::min<size_t>(static_cast<size_t>(workers), todo.size());
  std::vector<std::thread> pool;
  for (size_t i = 0; i < threads; ++i) pool.emplace_back(worker);
  for (auto& t : pool) t.join();
  if (ctx_stopped) return ctx.Err();
  if (slot) return slot;
  auto hex = hasher.Finish();
  if (!hex.ok()) return hex.error();
  *digest = *hex;
  return {};
}

// The single-stream transfer into the ".part" file: from where a ".part"
// left by this same download ends, else from the start.
Error downloadStream(const Context& ctx, Fetcher& fetcher, const std::string& url,
                     const ArtifactSpec& artifact, const PartFile& part,
                     const std::string& meta_path, const ProgressFunc& progress) {
  struct stat st;
  if (::fstat(part.fd(), &st) != 0) return PathError("stat", part.path(), errno);
  int64_t offset = 0;
  if (st.st_size > 0 && st.st_size <= artifact.size) {
    auto meta = loadPartMeta(meta_path);
    if (meta && meta->url == url && meta->sha256 == artifact.sha256 &&
        meta->size == artifact.size) {
      offset = st.st_size;
    }
  }
  if (offset == 0 && ::ftruncate(part.fd(), 0) != 0) {
    return PathError("truncate", part.path(), errno);
  }
  FileWriter out(part.fd(), offset, part.path());
  TransferResult res = fetcher.Download(ctx, url, offset, out, progress);
  if (res.err) return res.err;
  writePartMeta(meta_path, PartMeta{url, artifact.size, artifact.sha256, {}});
  return {};
}

// Fills the locked ".part" file from one mirror, verifies that very file and
// moves it to the destination.
Error fetchVerifyAndPlace(const Context& ctx, Fetcher& fetcher, const std::string& url,
                          const ArtifactSpec& artifact, const PartFile& part,
                          const std::string& destination, const std::string& meta_path,
                          int64_t workers, int64_t range_size, const ProgressFunc& progress) {
  auto probe = fetcher.Probe(ctx, url);
  const bool parallel = probe.ok() && probe->AcceptRanges &&
                        probe->ContentLength == artifact.size && workers > 1 &&
                        range_size < artifact.size;
  Result<bool> matches = false;
  if (parallel) {
    std::string digest;
    if (Error e = downloadParallel(ctx, fetcher, url, artifact, part, meta_path, workers,
                                   range_size, progress, &digest)) {
      return e;
    }
    struct stat st;
    if (::fstat(part.fd(), &st) != 0) return PathError("stat", part.path(), errno);
    matches = st.st_size == artifact.size && digest == artifact.sha256;
  } else {
    if (Error e = downloadStream(ctx, fetcher, url, artifact, part, meta_path, progress)) return e;
    matches = openFileMatches(part.fd(), part.path(), artifact.sha256, artifact.size);
  }
  if (!matches.ok()) return matches.error();
  if (!*matches) return Error::New("sha256 or size mismatch");
  if (Error e = part.MoveTo(destination)) return e;
  RemoveQuietly(meta_path);
  return {};
}

// One attempt from one mirror. A failed attempt leaves nothing behind: its
// side files are removed while it still holds the ".part" file, so the next
// attempt starts over.
Error downloadOne(const Context& ctx, Fetcher& fetcher, const std::string& url,
                  const ArtifactSpec& artifact, const std::string& destination, int64_t workers,
                  int64_t range_size, const ProgressFunc& progress) {
  const std::string part_path = destination + ".part";
  const std::string meta_path = destination + ".part.meta";
  MkdirAll(DirOf(destination));
  auto part = PartFile::Open(part_path);
  if (!part.ok()) {
    if (!part.error().Is(kPartBusyKind)) {
      RemoveQuietly(part_path);
      RemoveQuietly(meta_path);
    }
    return part.error();
  }
  Error err = fetchVerifyAndPlace(ctx, fetcher, url, artifact, *part, destination, meta_path,
                                  workers, range_size, progress);
  if (err) {
    part->RemoveIfNamed();
    RemoveQuietly(meta_path);
  }
  return err;
}

}  // namespace

Result<std::string> DownloadSpec(const Context& ctx, Fetcher* fetcher, const ArtifactSpec* artifact,
                                 const std::string& destination, const Policy& policy,
                                 const ProgressFunc& progress) {
  if (!artifact || artifact->urls.empty()) return Error::New("nil artifact or empty urls");
  HTTPFetcher default_fetcher;
  Fetcher& f = fetcher ? *fetcher : default_fetcher;
  const Policy p = policy.WithDefaults();

  if (auto m = fileMatches(destination, artifact->sha256, artifact->size); m.ok() && *m) {
    return std::string();
  }
  Error last;
  for (const std::string& url : artifact->urls) {
    for (int64_t k = 0; k < p.MaxAttempts; ++k) {
      if (k > 0 && ctx.Wait(200ms * (int64_t{1} << std::min<int64_t>(k - 1, 20)))) {
        return ctx.Err();
      }
      last = downloadOne(ctx, f, url, *artifact, destination, p.ParallelWorkers, p.ChunkSize,
                         progress);
      if (!last) return url;
      if (last.Is(kPartBusyKind)) return last;
    }
  }
  return last;
}

}  // namespace quorix::sdk::internal
