/*
 * Keeps the record of which installed version is in use and changes it on request. The handlers
 * check the request; a switch or rollback then runs under the apply lock, after any interrupted
 * apply has been settled, while listing takes no lock. Both changes read active.json, work out a
 * new pointer and replace the file whole, storing the path that was active as the previous one.
 * Listing and pruning walk the directories below "versions" and describe them from their meta
 * files. Nothing is kept in memory between calls.
 */
#include "quorix/internal/updater/library.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "quorix/internal/errs/text.h"
#include "quorix/internal/updater/apply_lock.h"
#include "quorix/internal/updater/error.h"
#include "quorix/internal/updater/file_ops.h"
#include "quorix/internal/updater/json_text.h"
#include "quorix/internal/updater/recovery.h"
#include "quorix/internal/updater/relpath.h"
#include "quorix/internal/updater/store.h"

namespace quorix::updater {
namespace {

struct VersionDir {
  std::string name;
  std::string path;  // versions/<name>
};

// The directories below "versions" in ascending byte order of their names;
// none when it cannot be listed.
std::optional<std::vector<VersionDir>> ListVersionDirs(const std::string& install_root) {
  const std::string dir = joinPath(install_root, kVersionsDir);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<VersionDir> out;
  while (const dirent* entry = ::readdir(d)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // lstat does not follow links, so a link to a directory is not taken as a version: it is
    // neither listed nor pruned.
    if (::lstat(joinPath(dir, name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    out.push_back({name, std::string(kVersionsDir) + "/" + name});
  }
  ::closedir(d);
  // readdir promises no order. listInstalled relies on this one for equal codes, and pruneVersions
  // reverses it.
  std::sort(out.begin(), out.end(),
            [](const VersionDir& a, const VersionDir& b) { return a.name < b.name; });
  return out;
}

std::optional<nlohmann::json> ReadObject(const std::string& path) {
  auto text = readFile(path);
  if (!text.ok()) return std::nullopt;
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

// Reads the member `key` into `out`; false when it has the wrong type.
bool ReadInt(const nlohmann::json& doc, const char* key, int64_t& out) {
  const auto* v = findKey(doc, key);
  // An absent or null member is no error and leaves `out` as it was, here the default of the
  // caller's struct.
  if (v == nullptr || v->is_null()) return true;
  // The parser stores a non-negative integer as unsigned, so a value above INT64_MAX is refused
  // before the cast could turn it negative. Negative numbers reach the signed branch below, and
  // 1.5 is refused there as no integer.
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(v->get<uint64_t>());
    return true;
  }
  if (!v->is_number_integer()) return false;
  out = v->get<int64_t>();
  return true;
}

bool ReadString(const nlohmann::json& doc, const char* key, std::string& out) {
  const auto* v = findKey(doc, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

Error WriteJSON(const std::string& path, const OrderedJSON& doc, mode_t mode = 0644) {
  return atomicWrite(path, jsonText(doc, 2) + "\n", mode);
}

// The permission bits of the regular file at `path`; 0644 when there is none.
mode_t ModeOr0644(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0644;
  return st.st_mode & 07777;
}

// "code-<decimal>" names the code of an undescribed version directory.
std::optional<int64_t> CodeFromName(const std::string& name) {
  constexpr std::string_view kPrefix = "code-";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = std::string_view(name).substr(kPrefix.size());
  // from_chars accepts a minus sign but no plus, so one plus is dropped by hand: "code-+7" gives
  // 7.
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  int64_t code = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), code);
  // The number must fill the whole rest: "code-7x" stops early and a value too large for int64_t
  // sets ec, and both give none.
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return code;
}

std::string InstallRoot(const pb::UpdaterRequest& request) {
  return request.runtime().install().install_root();
}

// Returns the error of writing the event, not the failure reported in it: a refusal that reached
// the host is a success for the caller.
Error Fail(Engine& engine, pb::ErrorCode code, bool retryable, const std::string& message) {
  return engine.emit(failedEvent(newError(code, retryable, message)));
}

Error Ok(Engine& engine) {
  pb::UpdaterEvent ok;
  ok.mutable_result()->mutable_ok();
  return engine.emit(ok);
}

// A library operation that changes the pointer: under the apply lock, which
// is released after the answer has been written.
Error UnderLock(Engine& engine, const pb::UpdaterRequest& request, const std::string& root,
                const char* owner, pb::ErrorCode failure_code,
                const std::function<Error()>& change) {
  // This is the one exit without a release, since the lock was never taken.
  if (Error err = acquireApplyLock(root, owner)) {
    return Fail(engine, pb::ERROR_CODE_OCCUPIED, true, err.text());
  }
  // An apply cut off is settled first, so that finishing it later cannot
  // move the pointer away from what this request chose.
  if (!request.runtime().data_dir().empty()) {
    if (Error err = recoverInstallRoot(engine, Store(storeTriple(request)), root)) {
      const Error written = Fail(engine, pb::ERROR_CODE_DISK, false, err.text());
      releaseApplyLock(root);
      return written;
    }
  }
  // Runs only after recovery, so the change reads the pointer as recovery left it.
  const Error changed = change();
  const Error written = changed ? Fail(engine, failure_code, false, changed.text()) : Ok(engine);
  releaseApplyLock(root);
  return written;
}

}  // namespace

std::optional<ActivePointer> readActive(const std::string& install_root) {
  const auto doc = ReadObject(joinPath(install_root, kActivePointerFile));
  if (!doc) return std::nullopt;
  ActivePointer p;
  // One member of the wrong type voids the whole pointer, while missing members keep their
  // defaults, so "{}" reads as code 0 with empty texts.
  if (!ReadInt(*doc, "code", p.code) || !ReadString(*doc, "version", p.version) ||
      !ReadString(*doc, "path", p.path) || !ReadString(*doc, "executable", p.executable) ||
      !ReadString(*doc, "previous", p.previous)) {
    return std::nullopt;
  }
  return p;
}

Error writeActive(const std::string& install_root, const ActivePointer& pointer) {
  OrderedJSON doc;
  doc["code"] = pointer.code;
  doc["version"] = pointer.version;
  doc["path"] = pointer.path;
  if (!pointer.executable.empty()) doc["executable"] = pointer.executable;
  if (!pointer.previous.empty()) doc["previous"] = pointer.previous;
  // A pointer replaced keeps the mode it was given.
  const std::string path = joinPath(install_root, kActivePointerFile);
  return WriteJSON(path, doc, ModeOr0644(path));
}

std::optional<VersionMeta> readVersionMeta(const std::string& version_dir) {
  const auto doc = ReadObject(joinPath(version_dir, kVersionMetaFile));
  if (!doc) return std::nullopt;
  VersionMeta m;
  if (!ReadInt(*doc, "code", m.code) || !ReadString(*doc, "version", m.version) ||
      !ReadString(*doc, "path", m.path) || !ReadString(*doc, "executable", m.executable)) {
    return std::nullopt;
  }
  return m;
}

Error writeVersionMeta(const std::string& version_dir, const VersionMeta& meta) {
  OrderedJSON doc;
  doc["code"] = meta.code;
  doc["version"] = meta.version;
  doc["path"] = meta.path;
  if (!meta.executable.empty()) doc["executable"] = meta.executable;
  return WriteJSON(joinPath(version_dir, kVersionMetaFile), doc);
}

Result<std::string> versionDirName(const std::string& version, int64_t code) {
  if (version.empty()) return "code-" + std::to_string(code);
  std::string name = version;
  // Replacing the slashes first leaves a single path component: "../x" becomes ".._x" and passes,
  // and only a name that is wholly "." or ".." still has to be refused.
  std::replace(name.begin(), name.end(), '/', '_');
  if (name == "." || name == ".." || name.find('\\') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return Error::New("version " + Quote(version) + " cannot name a library directory");
  }
  return name;
}

void pruneVersions(const std::string& install_root, int retain,
                   const std::vector<int64_t>& reserved_codes, const std::string& new_path,
                   const std::optional<ActivePointer>& pointer) {
  if (retain <= 0) retain = 2;
  // The paths that must stay go in first and may exceed `retain`: with retain 2, pointer 1.9.0,
  // previous 1.8.0 and new 1.10.0, all three stay. Being a set, it counts a new path that is also
  // the pointer's once.
  std::set<std::string> keep;
  if (pointer && !pointer->path.empty()) keep.insert(pointer->path);
  if (!new_path.empty()) keep.insert(new_path);
  if (pointer && !pointer->previous.empty() && retain >= 2) keep.insert(pointer->previous);
  std::set<int64_t> reserved;
  for (int64_t code : reserved_codes) {
    // Code 0 is dropped because directories without a readable meta file count as 0 below;
    // reserving it would keep all of them.
    if (code != 0) reserved.insert(code);
  }
  auto dirs = ListVersionDirs(install_root);
  if (!dirs) return;
  for (const VersionDir& dir : *dirs) {
    const auto meta = readVersionMeta(joinPath(install_root, dir.path));
    if (reserved.contains(meta ? meta->code : 0)) keep.insert(dir.path);
  }
  std::reverse(dirs->begin(), dirs->end());  // newest name first
  for (const VersionDir& dir : *dirs) {
    // The walk goes by the bytes of the names, not by version number: 1.9.0, 1.8.0, 1.7.0, 1.10.0.
    // With retain 2 and 1.10.0 already kept, 1.9.0 is added and the walk ends.
    if (keep.size() >= static_cast<size_t>(retain)) break;
    keep.insert(dir.path);
  }
  for (const VersionDir& dir : *dirs) {
    if (!keep.contains(dir.path)) (void)removeAll(joinPath(install_root, dir.path));
  }
}

pb::InstalledList listInstalled(const std::string& install_root) {
  pb::InstalledList list;
  const auto pointer = readActive(install_root);
  if (pointer) list.set_active_code(pointer->code);
  const auto dirs = ListVersionDirs(install_root);
  if (!dirs) return list;
  std::vector<pb::InstalledVersion> versions;
  for (const VersionDir& dir : *dirs) {
    pb::InstalledVersion v;
    v.set_path(dir.path);
    // The meta file is asked first, then the pointer if it names this directory, then a "code-"
    // name. When none applies the code stays 0 and the directory is still listed.
    if (const auto meta = readVersionMeta(joinPath(install_root, dir.path))) {
      v.set_code(meta->code);
      v.set_version(meta->version);
      v.set_executable(meta->executable);
    } else if (pointer && pointer->path == dir.path) {
      v.set_code(pointer->code);
      v.set_version(pointer->version);
      v.set_executable(pointer->executable);
    } else if (const auto code = CodeFromName(dir.name)) {
      v.set_code(*code);
    }
    // Compared by code, not by path, so two directories with the active code are both marked
    // active.
    v.set_active(pointer && v.code() == pointer->code);
    versions.push_back(std::move(v));
  }
  std::stable_sort(versions.begin(), versions.end(),
                   [](const auto& a, const auto& b) { return a.code() < b.code(); });
  for (auto& v : versions) *list.add_versions() = std::move(v);
  return list;
}

Error switchActive(const std::string& install_root, int64_t code) {
  const pb::InstalledList list = listInstalled(install_root);
  for (const pb::InstalledVersion& v : list.versions()) {
    if (v.code() != code) continue;
    // Read before the write below replaces it, as its path becomes the new previous. Among equal
    // codes the first directory by name is taken.
    const auto old = readActive(install_root);
    return writeActive(install_root, {v.code(), v.version(), v.path(), v.executable(),
                                      old ? old->path : std::string()});
  }
  return Error::New("code " + std::to_string(code) + " is not installed");
}

Error rollbackActive(const std::string& install_root) {
  const auto old = readActive(install_root);
  if (!old || old->previous.empty()) return Error::New("no previous version to roll back to");
  ActivePointer next;
  // Path and previous change places, so a second rollback returns to the version just left.
  next.path = old->previous;
  next.previous = old->path;
  if (const auto meta = readVersionMeta(joinPath(install_root, old->previous))) {
    next.code = meta->code;
    next.version = meta->version;
    next.executable = meta->executable;
  } else {
    // Without a meta file the code stays 0 and the version empty, and the program is taken to lie
    // directly in the previous directory under its old file name: "versions/new/bin/zub" gives
    // "versions/old/zub".
    std::string base = cleanPath(old->executable);
    if (const size_t slash = base.rfind('/'); slash != std::string::npos) {
      base = base.substr(slash + 1);
    }
    next.executable = cleanPath(old->previous + "/" + base);
  }
  // Checked before the write, so a refusal leaves active.json as it was.
  if (!pathExists(joinPath(install_root, old->previous))) {
    return Error::New("previous version directory missing");
  }
  return writeActive(install_root, next);
}

Error handleListInstalled(Engine& engine, const pb::UpdaterRequest& request) {
  const std::string root = InstallRoot(request);
  if (root.empty()) {
    return Fail(engine, pb::ERROR_CODE_PROFILE_INVALID, false, "installRoot required");
  }
  pb::UpdaterEvent event;
  *event.mutable_installed() = listInstalled(root);
  return engine.emit(event);
}

Error handleSwitchActive(Engine& engine, const pb::UpdaterRequest& request,
                         const pb::SwitchActiveOp* op) {
  const std::string root = InstallRoot(request);
  if (root.empty()) {
    return Fail(engine, pb::ERROR_CODE_PROFILE_INVALID, false, "installRoot required");
  }
  // 0 is what an unset field reads as, and also the code listed for undescribed directories, so it
  // cannot select a version.
  if (op == nullptr || op->code() == 0) {
    return Fail(engine, pb::ERROR_CODE_PROFILE_INVALID, false, "code required");
  }
  return UnderLock(engine, request, root, "switch", pb::ERROR_CODE_SELECTOR_NO_MATCH,
                   [&] { return switchActive(root, op->code()); });
}

Error handleRollback(Engine& engine, const pb::UpdaterRequest& request) {
  const std::string root = InstallRoot(request);
  if (root.empty()) {
    return Fail(engine, pb::ERROR_CODE_PROFILE_INVALID, false, "installRoot required");
  }
  // The previous version is looked up only inside the lock and after recovery, which may have
  // changed the pointer.
  return UnderLock(engine, request, root, "rollback", pb::ERROR_CODE_ROLLBACK_REJECTED,
                   [&] { return rollbackActive(root); });
}

}  // namespace quorix::updater
