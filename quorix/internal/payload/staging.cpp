/*
 * Writes an extraction into a hidden sibling of the destination and swaps it in at the end. Begin
 * makes the directory and keeps a handle to it, Create opens each file relative to that handle,
 * and Commit renames the tree into place. Until Commit succeeds, destroying the Staging deletes
 * the tree.
 */
#include "quorix/internal/payload/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "quorix/internal/model/model.h"

namespace quorix::payload {
namespace {

namespace fs = std::filesystem;

using model::PathError;

}  // namespace

// Here the result serves only for error texts; files are opened through directory handles.
std::string JoinPath(const std::string& dir, const std::string& name) {
  return (fs::path(dir) / name).lexically_normal().string();
}

StagedFile::~StagedFile() {
  if (fd_ >= 0) ::close(fd_);
}

Error StagedFile::Write(std::string_view data) {
  // write may accept only part of the data, so the loop continues with the rest; an interrupted
  // call is repeated.
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path_, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error StagedFile::Close() {
  const int fd = fd_;
  // Cleared before closing, so the destructor does not close the descriptor again even when close
  // reports an error.
  fd_ = -1;
  if (::close(fd) != 0) return PathError("close", path_, errno);
  return {};
}

Staging::Staging(std::string destination, std::string root, int root_fd)
    : destination_(std::move(destination)), root_(std::move(root)), root_fd_(root_fd) {}

// Begin returns by value, so the source is destroyed while the tree is still in use. It must give
// up both descriptors and the duty to delete.
Staging::Staging(Staging&& other) noexcept
    : destination_(std::move(other.destination_)),
      root_(std::move(other.root_)),
      root_fd_(other.root_fd_),
      cached_dir_(std::move(other.cached_dir_)),
      cached_fd_(other.cached_fd_),
      committed_(other.committed_) {
  other.root_fd_ = -1;
  other.cached_fd_ = -1;
  other.committed_ = true;  // the moved-from value owns nothing
}

Staging::~Staging() {
  if (cached_fd_ >= 0) ::close(cached_fd_);
  if (root_fd_ >= 0) ::close(root_fd_);
  if (!committed_) {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
}

namespace {

// The destination without a trailing "/", and the name prefix of its
// staging trees.
std::pair<fs::path, std::string> StagingPlace(const std::string& destination) {
  fs::path dest = fs::path(destination).lexically_normal();
  if (dest.has_filename() == false) dest = dest.parent_path();  // trailing "/"
  // "/srv/pkg/" gives "/srv/pkg" and ".pkg.staging-".
  return {dest, "." + dest.filename().string() + ".staging-"};
}

}  // namespace

void RemoveAbandonedStaging(const std::string& destination) {
  const auto [dest, prefix] = StagingPlace(destination);
  const fs::path parent = dest.has_parent_path() ? dest.parent_path() : fs::path(".");
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with(prefix)) continue;
    // A separate error code, so one tree that cannot be removed does not end the loop.
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

Result<Staging> Staging::Begin(const std::string& destination) {
  const auto [dest, prefix] = StagingPlace(destination);
  const fs::path parent = dest.has_parent_path() ? dest.parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return PathError("mkdir", parent.string(), ec.value());
  // Being a sibling keeps the later rename within one directory. mkdtemp creates it with mode
  // 0700, which is widened because it becomes the destination.
  std::string root = (parent / (prefix + "XXXXXX")).string();
  if (::mkdtemp(root.data()) == nullptr) return PathError("mkdir", root, errno);
  ::chmod(root.c_str(), 0755);
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Saved because the cleanup can change errno.
    const int err = errno;
    fs::remove_all(root, ec);
    return PathError("open", root, err);
  }
  return Staging(dest.string(), root, fd);
}

// Creates and opens one segment at a time: "files/a" opens "files" below the root, then "a" below
// that. An empty `dir` yields the root. The cache owns the returned descriptor; callers must not
// close it, and it is valid until another directory is requested.
Result<int> Staging::DirectoryFor(const std::string& dir) {
  if (cached_fd_ >= 0 && cached_dir_ == dir) return cached_fd_;
  // A duplicate, since the loop closes each handle it leaves and root_fd_ must stay open.
  int fd = ::dup(root_fd_);
  if (fd < 0) return PathError("open", root_, errno);
  size_t start = 0;
  while (start < dir.size()) {
    size_t slash = dir.find('/', start);
    if (slash == std::string::npos) slash = dir.size();
    const std::string seg = dir.substr(start, slash - start);
    start = slash + 1;
    if (::mkdirat(fd, seg.c_str(), 0755) != 0 && errno != EEXIST) {
      const int err = errno;
      ::close(fd);
      return PathError("mkdir", JoinPath(root_, dir.substr(0, slash)), err);
    }
    // O_NOFOLLOW: an existing link in place of a directory is refused.
    const int next = ::openat(fd, seg.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    ::close(fd);
    if (next < 0) return PathError("open", JoinPath(root_, dir.substr(0, slash)), err);
    fd = next;
  }
  // The old entry is dropped only after the whole walk has succeeded.
  if (cached_fd_ >= 0) ::close(cached_fd_);
  cached_dir_ = dir;
  cached_fd_ = fd;
  return fd;
}

Result<std::unique_ptr<StagedFile>> Staging::Create(const std::string& relpath, unsigned perm) {
  const size_t slash = relpath.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : relpath.substr(0, slash);
  const std::string leaf = slash == std::string::npos ? relpath : relpath.substr(slash + 1);
  auto dirfd = DirectoryFor(dir);
  if (!dirfd.ok()) return dirfd.error();
  // O_EXCL refuses a name that already exists, and the mask drops setuid, setgid and sticky bits.
  const int fd = ::openat(*dirfd, leaf.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm & 0777);
  // Errors name the final path, not the temporary one.
  const std::string path = JoinPath(destination_, relpath);
  if (fd < 0) return PathError("open", path, errno);
  return std::make_unique<StagedFile>(fd, path);
}

Error Staging::Commit() {
  std::error_code ec;
  // rename cannot replace a directory that is not empty, so the old tree goes first.
  fs::remove_all(destination_, ec);
  if (ec) return PathError("remove", destination_, ec.value());
  if (::rename(root_.c_str(), destination_.c_str()) != 0) {
    return PathError("rename", destination_, errno);
  }
  committed_ = true;
  return {};
}

}  // namespace quorix::payload
