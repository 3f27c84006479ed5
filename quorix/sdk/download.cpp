#include "quorix/sdk/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "quorix/internal/errs/text.h"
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

// Whether the file at `path` has exactly `size` bytes and the lower-case
// hexadecimal SHA-256 `sha256` (an upper-case expectation never matches).
Result<bool> fileMatches(const std::string& path, const std::string& sha256, int64_t size) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
  if (st.st_size != size) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  sha256::Stream hash;
  Error err = HashFileRange(fd, 0, size, hash, path);
  ::close(fd);
  if (err) return err;
  return hash.Hex() == sha256;
}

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

// The ranged transfer into the ".part" file. On success `digest` holds the
// SHA-256 of the whole file, hashed while the ranges arrived.
Error downloadParallel(const Context& ctx, Fetcher& fetcher, const std::string& url,
                       const ArtifactSpec& artifact, const std::string& part_path,
                       const std::string& meta_path, int64_t workers, int64_t range_size,
                       const ProgressFunc& progress, std::string* digest) {
  int fd = ::open(part_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return PathError("open", part_path, errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::ftruncate(fd, artifact.size) != 0) return PathError("truncate", part_path, errno);

  PartMeta record;
  int64_t received = 0;
  std::set<std::pair<int64_t, int64_t>> finished;
  if (auto meta = loadPartMeta(meta_path);
      meta && meta->url == url && meta->sha256 == artifact.sha256) {
    record = *meta;
    for (const auto& d : meta->done) {
      finished.insert(d);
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

// One attempt from one mirror.
Error downloadOne(const Context& ctx, Fetcher& fetcher, const std::string& url,
                  const ArtifactSpec& artifact, const std::string& destination, int64_t workers,
                  int64_t range_size, const ProgressFunc& progress) {
  const std::string part_path = destination + ".part";
  const std::string meta_path = destination + ".part.meta";
  MkdirAll(DirOf(destination));

  auto probe = fetcher.Probe(ctx, url);
  const bool parallel = probe.ok() && probe->AcceptRanges &&
                        probe->ContentLength == artifact.size && workers > 1 &&
                        range_size < artifact.size;
  Result<bool> matches = false;
  if (parallel) {
    std::string digest;
    if (Error e = downloadParallel(ctx, fetcher, url, artifact, part_path, meta_path, workers,
                                   range_size, progress, &digest)) {
      return e;
    }
    struct stat st;
    if (::stat(part_path.c_str(), &st) != 0) return PathError("stat", part_path, errno);
    matches = st.st_size == artifact.size && digest == artifact.sha256;
  } else {
    int64_t offset = 0;
    struct stat st;
    if (::stat(part_path.c_str(), &st) == 0) {
      auto meta = loadPartMeta(meta_path);
      if (meta && meta->url == url && meta->sha256 == artifact.sha256 &&
          meta->size == artifact.size && st.st_size <= artifact.size) {
        offset = st.st_size;
      } else {
        RemoveQuietly(part_path);
      }
    }
    int fd = ::open(part_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return PathError("open", part_path, errno);
    if (offset == 0 && ::ftruncate(fd, 0) != 0) {
      int err = errno;
      ::close(fd);
      return PathError("truncate", part_path, err);
    }
    FileWriter out(fd, offset, part_path);
    TransferResult res = fetcher.Download(ctx, url, offset, out, progress);
    int close_err = ::close(fd) == 0 ? 0 : errno;
    if (res.err) return res.err;
    if (close_err) return PathError("close", part_path, close_err);
    writePartMeta(meta_path, PartMeta{url, artifact.size, artifact.sha256, {}});
    matches = fileMatches(part_path, artifact.sha256, artifact.size);
  }

  if (!matches.ok()) return matches.error();
  if (!*matches) {
    RemoveQuietly(part_path);
    RemoveQuietly(meta_path);
    return Error::New("sha256 or size mismatch");
  }
  RemoveQuietly(destination);
  if (::rename(part_path.c_str(), destination.c_str()) != 0) {
    return Error::New("rename " + ValidUtf8(part_path) + " " + ValidUtf8(destination) + ": " +
                      std::strerror(errno));
  }
  RemoveQuietly(meta_path);
  return {};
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
      RemoveQuietly(destination + ".part");
      RemoveQuietly(destination + ".part.meta");
    }
  }
  return last;
}

}  // namespace quorix::sdk::internal
