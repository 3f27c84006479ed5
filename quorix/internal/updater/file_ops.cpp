#include "quorix/internal/updater/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "quorix/internal/errs/text.h"
#include "quorix/internal/updater/error.h"
#include "quorix/internal/updater/store.h"

namespace quorix::updater {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Streams the rest of `in` into `out`: in the kernel where it can, else
// through a buffer. Returns 0 or the errno of the failing side.
// With `expected` at 0 or above the copy ends once that many bytes are
// across, without the call that would only report the end.
int CopyContent(int in, int out, bool* read_side, int64_t expected = -1) {
  int64_t copied = 0;
  while (true) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n > 0) {
      copied += n;
      if (expected >= 0 && copied >= expected) return 0;
      continue;
    }
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) break;
    *read_side = false;
    return errno;
  }
  std::vector<char> buffer(1 << 20);
  while (true) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      *read_side = true;
      return errno;
    }
    if (n == 0) return 0;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        *read_side = false;
        return errno;
      }
      done += w;
    }
  }
}

// Opens `target` with `flags` (which create it), making its directory
// first when that is what is missing.
int OpenMakingDir(const std::string& target, int flags, mode_t mode) {
  int fd = ::open(target.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0 && errno == ENOENT) {  // the directory is made only when missing
    (void)makeDirs(dirName(target));
    fd = ::open(target.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  }
  return fd;
}

// Copies `source` to `target` with the source's permission bits set
// explicitly (the creation mask takes bits from a file created with a
// mode): all of them with `exact_mode`, else at most 0777 and 0644 for a
// source without any.
Error CopyFlushed(const std::string& source, const std::string& target, bool flush,
                  bool exact_mode) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return osError("open", source, errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return osError("stat", source, errno);
  mode_t perm = st.st_mode & (exact_mode ? 07777 : 0777);
  if (perm == 0 && !exact_mode) perm = 0644;
  Fd out(OpenMakingDir(target, O_WRONLY | O_CREAT | O_TRUNC, perm & 0777));
  if (out.get() < 0) return osError("open", target, errno);
  bool read_side = false;
  if (const int err = CopyContent(in.get(), out.get(), &read_side)) {
    return osError(read_side ? "read" : "write", read_side ? source : target, err);
  }
  // After the content: a write by anyone but root clears the set-ID bits.
  if (::fchmod(out.get(), perm) != 0) return osError("chmod", target, errno);
  if (flush && ::fsync(out.get()) != 0) return osError("sync", target, errno);
  if (::close(out.release()) != 0) return osError("close", target, errno);
  return {};
}

// The process's file creation mask, read without changing it; none when
// it cannot be read.
std::optional<mode_t> CreationMask() {
  auto status = readFile("/proc/self/status");
  if (!status.ok()) return std::nullopt;
  const size_t at = status->find("\nUmask:");
  if (at == std::string::npos) return std::nullopt;
  return static_cast<mode_t>(std::strtoul(status->c_str() + at + 7, nullptr, 8));
}

}  // namespace

Error installFile(const std::string& source, const std::string& target, mode_t mode, int64_t size) {
  static const std::optional<mode_t> mask = CreationMask();
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return osError("open", source, errno);
  int fd = OpenMakingDir(target, O_WRONLY | O_CREAT | O_EXCL, mode);
  const bool created = fd >= 0;
  if (fd < 0 && errno == EEXIST) {
    fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  }
  Fd out(fd);
  if (out.get() < 0) return osError("open", target, errno);
  bool read_side = false;
  if (const int err = CopyContent(in.get(), out.get(), &read_side, size)) {
    return osError(read_side ? "read" : "write", read_side ? source : target, err);
  }
  // A file made here already has `mode` unless the creation mask took bits.
  if ((!created || !mask || (mode & *mask) != 0) && ::fchmod(out.get(), mode) != 0) {
    return osError("chmod", target, errno);
  }
  if (::close(out.release()) != 0) return osError("close", target, errno);
  return {};
}

std::string dirName(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string resolveFolders(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path p(path);
  const fs::path name = p.filename();
  if (name.empty() || name == "." || name == "..") return {};
  std::error_code ec;
  const fs::path folder = fs::weakly_canonical(p.parent_path().empty() ? "." : p.parent_path(), ec);
  if (ec) return {};
  return (folder / name).string();
}

bool liesBelow(const std::string& path, const std::string& dir) {
  namespace fs = std::filesystem;
  const std::string resolved = resolveFolders(path);
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(dir, ec);
  if (resolved.empty() || ec || dir.empty()) return false;
  const fs::path below(resolved);
  auto b = base.begin();
  auto p = below.begin();
  for (; b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // the trailing "/" of a folder
    if (p == below.end() || *p != *b) return false;
  }
  return p != below.end();
}

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Error copyFile(const std::string& source, const std::string& target) {
  return CopyFlushed(source, target, false, false);
}

Error copyWhole(const std::string& source, const std::string& target) {
  const std::string partial = target + kPartialSuffix;
  ::unlink(partial.c_str());
  if (Error err = CopyFlushed(source, partial, true, true)) {
    ::unlink(partial.c_str());
    return err;
  }
  if (::rename(partial.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(partial.c_str());
    return osError("rename", partial, err);
  }
  return {};
}

Error moveFile(const std::string& source, const std::string& target) {
  if (::rename(source.c_str(), target.c_str()) == 0) return {};
  if (errno != EXDEV) return osError("rename", source, errno);
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) return osError("rename", source, errno);
  if (!S_ISREG(st.st_mode)) return osError("rename", source, EXDEV);
  // The source goes only once the target is whole.
  if (Error err = copyWhole(source, target)) return err;
  if (::unlink(source.c_str()) != 0) {
    const int err = errno;
    ::unlink(target.c_str());
    return osError("remove", source, err);
  }
  return {};
}

Error removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Error::New(ValidUtf8("remove " + path + ": " + ec.message()));
  return {};
}

}  // namespace quorix::updater
