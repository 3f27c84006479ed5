// Payload archives: a zip whose member "files.pb" holds the FileTable that
// lists every file and script with its size and SHA-256. An archive is
// checked completely (names, table, sizes, CRC, digests, nothing undeclared)
// before anything of it is used, and unpacked into a staging directory as
// regular files only, never through links and never outside the directory.
#pragma once

#include <string>

#include "quorix/api/updater/v1/payload.pb.h"
#include "quorix/internal/errs/errs.h"

namespace quorix::payload {

inline constexpr const char* kTableEntry = "files.pb";
inline constexpr const char* kTableSchema = "quorix.payload/1";
// Largest file table read into memory; a bigger one is refused.
inline constexpr int64_t kMaxTableBytes = 32 << 20;

using updater::v1::FileTable;

struct Package {
  FileTable Table;
  std::string FilesRoot;    // <destination>/files
  std::string ScriptsRoot;  // <destination>/scripts
};

// Checks the archive and returns its table. With a destination, the
// destination is replaced by the archive's "files" and "scripts" trees, and
// only once every check has passed; with an empty destination nothing is
// written.
Result<FileTable> Inspect(const std::string& archive, const std::string& destination);

// Inspect with a destination; the package's roots lie inside it.
Result<Package> Extract(const std::string& archive, const std::string& destination);

// Nothing when `relpath` is a clean relative path ("a/b.txt") whose every
// segment passes model::CheckFilename; else "invalid relative path %q" or
// the segment's refusal.
Error CheckRelpath(const std::string& relpath);

}  // namespace quorix::payload
