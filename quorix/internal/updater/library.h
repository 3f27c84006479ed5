// The library of installed versions: under library placement the install
// root holds each version in its own directory below "versions", described
// by its "quorix-version.json", and "active.json" names the version in use
// and the one in use before it. Apply adds versions and prunes old ones;
// the host can list them, switch to another and roll back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quorix/api/updater/v1/updater.pb.h"
#include "quorix/internal/errs/errs.h"
#include "quorix/internal/updater/engine.h"

namespace quorix::updater {

inline constexpr const char* kActivePointerFile = "active.json";
inline constexpr const char* kVersionMetaFile = "quorix-version.json";
inline constexpr const char* kVersionsDir = "versions";

// "active.json": paths are relative to the install root, "/"-separated.
struct ActivePointer {
  int64_t code = 0;
  std::string version;
  std::string path;
  std::string executable;  // left out of the file when empty
  std::string previous;    // left out of the file when empty
};

// "quorix-version.json" in a version's directory.
struct VersionMeta {
  int64_t code = 0;
  std::string version;
  std::string path;
  std::string executable;  // left out of the file when empty
};

// A missing, unreadable or malformed file reads as none.
std::optional<ActivePointer> readActive(const std::string& install_root);
// Replaces the pointer whole; it keeps its mode (0644 for a new one).
Error writeActive(const std::string& install_root, const ActivePointer& pointer);
std::optional<VersionMeta> readVersionMeta(const std::string& version_dir);
Error writeVersionMeta(const std::string& version_dir, const VersionMeta& meta);

// Directory name of a version below "versions": the version text with every
// "/" made "_", or "code-<code>" for an empty text. A text that would name
// "versions" itself or leave it ("." or "..", or holding "\" or NUL) is
// refused.
Result<std::string> versionDirName(const std::string& version, int64_t code);

// Removes surplus versions with everything under them. Kept: the pointer's
// path, `new_path`, the pointer's previous (when retain is 2 or more),
// versions of reserved codes, then the newest by directory name until
// `retain` paths are kept (retain 0 or less means 2). Reports nothing.
void pruneVersions(const std::string& install_root, int retain,
                   const std::vector<int64_t>& reserved_codes, const std::string& new_path,
                   const std::optional<ActivePointer>& pointer);

// The installed versions sorted by code (equal codes in directory order).
pb::InstalledList listInstalled(const std::string& install_root);

// Points "active.json" at the installed version with `code`.
Error switchActive(const std::string& install_root, int64_t code);

// Points "active.json" back at its previous version.
Error rollbackActive(const std::string& install_root);

// The three library operations; each writes one event.
Error handleListInstalled(Engine& engine, const pb::UpdaterRequest& request);
Error handleSwitchActive(Engine& engine, const pb::UpdaterRequest& request,
                         const pb::SwitchActiveOp* op);
Error handleRollback(Engine& engine, const pb::UpdaterRequest& request);

}  // namespace quorix::updater
