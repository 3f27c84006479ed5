// File operations of the apply: copies that stream in the kernel, moves that
// also work across file systems, and tree removal. Backups and the staging
// directory may lie on another file system than the install root, so a move
// falls back to a flushed copy and a removal where a rename cannot cross.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "quorix/internal/errs/errs.h"

namespace quorix::updater {

// Copies `source` to `target`. The target gets the source's permission bits
// (0644 when the source has none), at most 0777, set explicitly so that the
// creation mask takes none; its directory is created first (a failure there
// shows in the open). An existing target is truncated and written; a link
// at the target's name is never followed. A copy error is reported before a
// close error.
Error copyFile(const std::string& source, const std::string& target);

// Copies `source` whole to `target`: written and flushed under `target`
// with kPartialSuffix appended, with the source's permission bits exactly
// (set-user-ID, set-group-ID and sticky bits included), then renamed into
// place, so the target is whole or absent at every instant.
Error copyWhole(const std::string& source, const std::string& target);

// Installs a payload file: copies `source` (of `size` bytes) to `target`
// with permission bits `mode` exactly, making the target's directory when
// it is missing. Made for a target that does not exist (an existing one is
// truncated and given `mode`); a link at the target's name is never
// followed.
Error installFile(const std::string& source, const std::string& target, mode_t mode, int64_t size);

// Renames `source` to `target`; where the two lie on different file systems,
// copies it as copyWhole does (flushed to disk before the source goes, with
// its permission bits exactly) and removes the source. The target is whole
// or absent at every instant.
Error moveFile(const std::string& source, const std::string& target);
inline constexpr const char* kPartialSuffix = ".quorix-partial";

// Removes `path` with everything below it; a missing path is no error.
Error removeAll(const std::string& path);

// True when something (a link included) exists at `path`.
bool pathExists(const std::string& path);

// `path` with every link and ".." in its folders resolved as far as they
// exist, the rest joined as written, and its last name kept as it is (a
// link there is what a rename or removal acts on, not where it leads).
// Empty when the last name is not a name ("", "." or "..") or the folders
// cannot be resolved.
std::string resolveFolders(const std::string& path);

// Whether `path`, resolved as resolveFolders does, lies below `dir` (whose
// links are all resolved).
bool liesBelow(const std::string& path, const std::string& dir);

// The directory part of `path` ("." when it has none).
std::string dirName(const std::string& path);

}  // namespace quorix::updater
