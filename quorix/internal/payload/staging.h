// The tree an extraction writes into: a fresh directory beside the
// destination that replaces the destination only when the whole archive has
// been checked, so that a refused archive leaves the old tree as it was.
// Files are created below it relative to directory handles, exclusively and
// without following links, so no name can lead a write outside the tree.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "quorix/internal/errs/errs.h"

namespace quorix::payload {

std::string JoinPath(const std::string& dir, const std::string& name);

// Removes the staging trees beside `destination` that a process killed
// while it extracted left behind.
void RemoveAbandonedStaging(const std::string& destination);

class StagedFile {
 public:
  explicit StagedFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  Error Write(std::string_view data);
  Error Close();

 private:
  int fd_;
  std::string path_;
};

class Staging {
 public:
  // Creates the staging directory beside `destination` (and the
  // destination's parents, mode 0755).
  static Result<Staging> Begin(const std::string& destination);
  Staging(Staging&& other) noexcept;
  Staging& operator=(Staging&&) = delete;
  ~Staging();  // removes the staging tree unless committed

  // A new regular file at `relpath` ("files/a/b.txt") with permission bits
  // `perm` (at most 0777), its directories created with mode 0755.
  Result<std::unique_ptr<StagedFile>> Create(const std::string& relpath, unsigned perm);

  // Removes the destination with everything in it and moves the staging
  // tree into its place.
  Error Commit();

 private:
  Staging(std::string destination, std::string root, int root_fd);
  Result<int> DirectoryFor(const std::string& dir);

  std::string destination_;
  std::string root_;
  int root_fd_ = -1;
  std::string cached_dir_;  // the directory of the last file created
  int cached_fd_ = -1;
  bool committed_ = false;
};

}  // namespace quorix::payload
