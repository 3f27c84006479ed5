#include "console/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zub::console {

std::string os_error_text(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

zub::Result<OpenFile> open_regular_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps open() from waiting for a pipe's writer or a device;
  // O_NOCTTY keeps a terminal from becoming ours. Neither changes how a
  // regular file reads.
  OpenFile file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.fd() < 0) return zub::Err(os_error_text(errno));
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) return zub::Err(os_error_text(errno));
  if (S_ISDIR(info.st_mode)) return zub::Err(os_error_text(EISDIR));
  if (!S_ISREG(info.st_mode)) return zub::Err("not a regular file");
  return file;
}

zub::Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  auto file = open_regular_file(path);
  if (!file) return std::move(file).take_error();
  // The reported size may be 0 (/proc) or stale (a growing file): read to the
  // end, one byte past the limit at most, to tell a full file from a longer one.
  std::string text;
  char buffer[65536];
  while (text.size() <= kReadFileLimit) {
    const std::size_t want = std::min(sizeof buffer, kReadFileLimit + 1 - text.size());
    const ssize_t n = ::read(file->fd(), buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return zub::Err(os_error_text(errno));
    if (n == 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
  return zub::Err("file is larger than " + std::to_string(kReadFileLimit) + " bytes");
}

namespace {

// As many links as the system itself follows in one path.
constexpr int kMaxLinkHops = 40;

bool write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    content.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The process's file-creation mask, read without changing it (umask() would
// briefly change it for every thread).
mode_t current_umask() {
  auto status = read_file_bytes("/proc/self/status");
  if (status) {
    const auto at = status->find("\nUmask:");
    if (at != std::string::npos) {
      return static_cast<mode_t>(std::strtoul(status->c_str() + at + 7, nullptr, 8));
    }
  }
  return 022;
}

// Where a chain of symbolic links starting at `path` ends: the first name
// that is no link, or that does not exist yet. A relative link is read from
// the folder that holds it.
zub::Result<std::filesystem::path> final_name(std::filesystem::path path) {
  for (int hops = 0; hops <= kMaxLinkHops; ++hops) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      if (errno == ENOENT) return path;
      return zub::Err(os_error_text(errno));
    }
    if (!S_ISLNK(info.st_mode)) return path;
    std::error_code ec;
    std::filesystem::path target = std::filesystem::read_symlink(path, ec);
    if (ec) return zub::Err(os_error_text(ec.value()));
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return zub::Err(os_error_text(ELOOP));
}

}  // namespace

zub::Status replace_file(const std::filesystem::path& path, std::string_view content) {
  // A link (a dotfile kept elsewhere, say) stays: the file it leads to is
  // replaced in its own folder, the only place a rename can replace it.
  auto target = final_name(path);
  if (!target) return std::move(target).take_error();
  std::string temp =
      (target->parent_path() / ("." + target->filename().string() + ".tmp-XXXXXX")).string();
  if (target->parent_path().empty()) temp = "." + target->filename().string() + ".tmp-XXXXXX";
  // Created afresh (O_EXCL): never an existing file or a link planted there.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return zub::Err(os_error_text(errno));
  // mkostemp creates 0600; give the file the mode a plain create would.
  mode_t mode = 0;
  struct stat existing {};
  if (::lstat(target->c_str(), &existing) == 0) {
    mode = existing.st_mode & 07777;
  } else {
    mode = 0666 & ~current_umask();
  }
  int error = 0;
  if (::fchmod(fd, mode) != 0 || !write_all(fd, content) || ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp.c_str(), target->c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    return zub::Err(os_error_text(error));
  }
  return {};
}

}  // namespace zub::console
