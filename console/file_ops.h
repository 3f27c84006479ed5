// File work the console shares: the system's error text, opening and reading
// the files it owns or is pointed at, and replacing a file whole so that a
// crash never leaves half of it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "console/result.h"

namespace zub::console {

// The most read_file_bytes reads of one file: far above any file the console
// reads whole (preferences, connections, server metadata, manifests, /proc).
inline constexpr std::size_t kReadFileLimit = std::size_t{4} << 20;

// "<strerror> (os error N)", the form every system error text takes.
std::string os_error_text(int error);

// An open file descriptor that closes itself.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(OpenFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  OpenFile& operator=(OpenFile&&) = delete;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();

  int fd() const { return fd_; }

 private:
  int fd_;
};

// Opens `path` (links followed) for reading as a regular file. Opening never
// waits: a named pipe without a writer or a device is opened without
// blocking and then refused, so a special file planted where a file is
// expected fails at once instead of freezing or feeding the reader without
// end. A folder fails with the system's "Is a directory" text, any other
// special file with "not a regular file"; other failures with the system's
// error text.
zub::Result<OpenFile> open_regular_file(const std::filesystem::path& path);

// The whole content of the regular file `path` (opened as above). /proc files
// report size 0, so the file is read to its end, never by its reported size.
// A file longer than kReadFileLimit fails without being read further. Fails
// with the system's error text or one of the texts above.
zub::Result<std::string> read_file_bytes(const std::filesystem::path& path);

// Replaces the file at `path` whole with `content`, so that a reader or a
// crash sees the old file or the new one, never half of one: the content is
// written to a new temporary file in the file's own folder, flushed to
// storage and renamed over it. Every file the console writes whole is saved
// here.
//
// When `path` is a symbolic link (a chain of them), the link stays and the
// file it leads to is replaced, in that file's folder. A link to nothing
// creates the file it names, as writing through it would: the user who
// keeps the file elsewhere gets it there. An existing file keeps its mode; a
// new one gets 0666 less the umask.
//
// Fails with the system's error text only (a link loop: "Too many levels of
// symbolic links"); the old file is then untouched and no temporary file is
// left.
zub::Status replace_file(const std::filesystem::path& path, std::string_view content);

}  // namespace zub::console
