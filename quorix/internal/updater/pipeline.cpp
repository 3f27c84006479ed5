#include "quorix/internal/updater/pipeline.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <unordered_set>
#include <vector>

#include "quorix/internal/errs/text.h"
#include "quorix/internal/model/model.h"
#include "quorix/internal/payload/payload.h"
#include "quorix/internal/payload/staging.h"
#include "quorix/internal/updater/apply.h"
#include "quorix/internal/updater/apply_lock.h"
#include "quorix/internal/updater/error.h"
#include "quorix/internal/updater/file_ops.h"
#include "quorix/internal/updater/journal.h"
#include "quorix/internal/updater/library.h"
#include "quorix/internal/updater/process_unix.h"
#include "quorix/internal/updater/relpath.h"
#include "quorix/internal/updater/store.h"
#include "quorix/internal/updater/test_pause.h"
#include "quorix/internal/updater/worker.h"
#include "quorix/strict_proto/strict_decode.h"

namespace quorix::updater {
namespace {

constexpr const char* kSidecarName = "quorix-updater";

// The journal of the running apply: written ahead of every step, and the
// undo of the steps made so far when the apply fails.
class ApplyJournalLog {
 public:
  ApplyJournalLog(const pb::ApplySessionRecord& session, const std::string& data_dir, bool in_place)
      : session_(session), data_dir_(data_dir), in_place_(in_place) {}

  Error Start() {
    return writer_.Start(joinPath(session_.staged_root(), kJournalFile), session_.session_id());
  }

  // Records a step before it begins. A target gets one entry, its first:
  // that one says what was there before the apply, and an undo run again
  // after any part of it must not act on one target twice.
  Error Append(const std::string& dest, const std::string& backup, const std::string& source) {
    dests_.insert(dest);
    return writer_.Append(dest, backup, source);
  }

  // Whether `dest` has its entry already.
  bool Holds(const std::string& dest) const { return dests_.contains(dest); }

  // Makes the folders that are missing from `base` (which exists) down to
  // `folder`, outermost first, each journaled ahead of its making: an undo
  // removes the folders the apply made, and only those. A folder seen once
  // is not looked at again.
  Error MakeFolders(const std::string& base, const std::string& folder, const TestPause& pause) {
    std::vector<std::string> missing;
    for (std::string dir = folder; dir.size() > base.size() && !folders_.contains(dir);
         dir = dirName(dir)) {
      if (pathExists(dir)) {
        folders_.insert(dir);
        break;
      }
      missing.push_back(dir);
    }
    for (auto dir = missing.rbegin(); dir != missing.rend(); ++dir) {
      if (Error err = writer_.AppendFolder(*dir)) return err;
      pause.At("entry", size());
      if (::mkdir(dir->c_str(), 0755) != 0 && errno != EEXIST) return osError("mkdir", *dir, errno);
      folders_.insert(*dir);
    }
    return {};
  }

  Error Commit() { return writer_.Commit(); }
  size_t size() const { return writer_.size(); }

  // Undoes every step and reports `cause`; when a step of the undo fails,
  // reports that instead, with what remains kept for a later undo.
  Error RollBack(const Error& cause) const {
    Error undone = undoJournal(writer_.journal());
    if (!undone && in_place_) undone = restoreBaseline(session_.staged_root(), data_dir_);
    if (!undone) return cause;
    return Error::WithCause(
        std::string(kUndoFailedText) + undone.text() + " (after " + cause.text() + ")",
        Error::New(undone.text(), kUndoFailed));
  }

 private:
  const pb::ApplySessionRecord& session_;
  const std::string& data_dir_;
  bool in_place_;
  JournalWriter writer_;
  std::unordered_set<std::string> dests_;
  std::unordered_set<std::string> folders_;  // known to exist
};

// The session's preserve paths followed by the table's.
google::protobuf::RepeatedPtrField<std::string> PreservePaths(const pb::ApplySessionRecord& session,
                                                              const pb::FileTable& table) {
  google::protobuf::RepeatedPtrField<std::string> all = session.preserve();
  all.MergeFrom(table.preserve());
  return all;
}

// Moves the file at `dest` to `backup`.
Error BackUp(const std::string& dest, const std::string& backup) {
  Error moved = moveFile(dest, backup);
  if (moved && moved.Is(kNotFound) && pathExists(dest)) {
    // The backup's directory is made only when missing.
    if (Error err = makeDirs(dirName(backup))) return err;
    moved = moveFile(dest, backup);
  }
  return moved;
}

// True when a regular file lies anywhere below `dir`.
bool HoldsFiles(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) return true;
  }
  return false;
}

std::chrono::nanoseconds Timeout(const google::protobuf::Duration& d) {
  constexpr int64_t kMaxSeconds = INT64_MAX / 1000000000 - 1;
  const int64_t seconds = std::min<int64_t>(d.seconds(), kMaxSeconds);
  return std::chrono::seconds(seconds) + std::chrono::nanoseconds(d.nanos());
}

std::string Trim(std::string text) {
  const char* kSpace = " \t\n\r\f\v";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) return {};
  const size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// In-place removal of what the previous release installed and this one no
// longer ships, as long as it is still what was installed.
Error RemoveStaleFiles(const std::string& data_dir, const std::string& target,
                       const std::string& backup_root, const std::set<std::string>& shipped,
                       const google::protobuf::RepeatedPtrField<std::string>& preserve,
                       ApplyJournalLog& journal, const TestPause& pause) {
  const auto baseline = loadBaseline(joinPath(data_dir, kBaselineFile));
  if (!baseline) return {};
  for (const pb::BaselineEntry& entry : baseline->files()) {
    // The baseline is read back from disk: only clean relative paths may
    // lead to a file below the target.
    if (payload::CheckRelpath(entry.relpath())) continue;
    if (shipped.contains(entry.relpath()) || matchesPreserve(entry.relpath(), preserve)) continue;
    const std::string dest = joinPath(target, entry.relpath());
    const auto digest = model::Sha256File(dest);
    if (!digest.ok() || digest->sha256 != entry.sha256()) continue;
    const std::string backup = joinPath(backup_root, entry.relpath());
    if (Error err = journal.Append(dest, backup, "")) return journal.RollBack(err);
    pause.At("entry", journal.size());
    if (Error err = BackUp(dest, backup)) return journal.RollBack(err);
    pause.At("moved", journal.size());
  }
  return {};
}

// Under library placement an apply may install a version whose directory
// exists, the active one included: what the table does not ship is moved
// into the backup one file at a time, each move journaled ahead of it, so an
// undo puts it back exactly (the shipped files are set aside as they are
// replaced). Its directories stay, with their modes.
Error SetAsideVersion(const std::string& version_dir, const std::string& backups,
                      const std::set<std::string>& shipped, ApplyJournalLog& journal,
                      const TestPause& pause) {
  namespace fs = std::filesystem;
  std::vector<std::string> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(version_dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Error::New(ValidUtf8("list " + version_dir + ": " + ec.message()));
  }
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (fs::is_directory(it->symlink_status(type_ec))) continue;
    // As the directory names it: a link is set aside as the link it is.
    std::string relpath = it->path().lexically_relative(version_dir).string();
    if (!shipped.contains(relpath)) files.push_back(std::move(relpath));
  }
  if (ec) return Error::New(ValidUtf8("list " + version_dir + ": " + ec.message()));
  std::sort(files.begin(), files.end());
  for (const std::string& relpath : files) {
    const std::string dest = joinPath(version_dir, relpath);
    const std::string backup = joinPath(backups, relpath);
    if (Error err = journal.Append(dest, backup, "")) return journal.RollBack(err);
    pause.At("entry", journal.size());
    if (Error err = BackUp(dest, backup)) return journal.RollBack(err);
    pause.At("moved", journal.size());
  }
  return {};
}

// Keeps the pointer file whole at `backup`, with its mode: a copy of its
// own (a second link to the pointer would be the pointer itself, which an
// undo's rename cannot put back), whole or absent at every instant.
Error KeepPointer(const std::string& pointer, const std::string& backup) {
  return copyWhole(pointer, backup);
}

// The version's meta file and, unless install-only, the active pointer,
// both journaled: an apply undone before its commit leaves the pointer as
// it was, and one committed has moved it.
Error PlaceVersion(const pb::ApplySessionRecord& session, const pb::UpdatePlan& plan,
                   const std::string& version_dir, const std::string& backup_root,
                   ApplyJournalLog& journal) {
  auto located = libraryVersion(session, plan.code(), plan.version());
  if (!located.ok()) return journal.RollBack(located.error());
  const LibraryVersion& version = *located;
  // A meta file the directory held was set aside with its entry; else it is
  // new.
  const std::string meta = joinPath(version_dir, kVersionMetaFile);
  if (!journal.Holds(meta)) {
    if (Error err = journal.Append(meta, "", "")) return journal.RollBack(err);
  }
  if (Error err = writeVersionMeta(
          version_dir, {plan.code(), plan.version(), version.path, version.executable})) {
    return journal.RollBack(err);
  }
  if (session.install_only()) return {};
  const std::string& root = session.install_root();
  const std::string pointer = joinPath(root, kActivePointerFile);
  const bool had_pointer = pathExists(pointer);
  const std::string backup = had_pointer ? joinPath(backup_root, kActivePointerFile) : "";
  if (Error err = journal.Append(pointer, backup, "")) return journal.RollBack(err);
  if (had_pointer) {
    if (Error err = KeepPointer(pointer, backup)) return journal.RollBack(err);
  }
  const auto current = readActive(root);
  if (Error err = writeActive(root, {plan.code(), plan.version(), version.path, version.executable,
                                     current ? current->path : std::string()})) {
    return journal.RollBack(err);
  }
  return {};
}

}  // namespace

Result<ApplyContent> prepareContent(const pb::ApplySessionRecord& session,
                                    const pb::UpdatePlan& plan) {
  if (plan.files().empty()) return Error::New("plan has no files");
  const pb::PlannedFile& file = plan.files(0);
  if (file.kind() != "payload") return Error::New("artifact requires the full installation flow");
  auto package = payload::Extract(file.local_path(), joinPath(session.staged_root(), kPayloadDir));
  if (!package.ok()) return package.error();
  return ApplyContent{std::move(package->Table), std::move(package->FilesRoot),
                      std::move(package->ScriptsRoot)};
}

Error applyPlan(const std::string& data_dir, const pb::ApplySessionRecord& session,
                const pb::UpdatePlan& plan, const std::function<void()>& applied) {
  auto content = prepareContent(session, plan);
  if (!content.ok()) return content.error();
  Error err;
  switch (session.placement()) {
    case pb::PLACEMENT_IN_PLACE:
      err = applyContentTable(data_dir, session, plan, *content, session.install_root(), true);
      break;
    case pb::PLACEMENT_LIBRARY:
      err = applyLibraryContent(data_dir, session, plan, *content);
      break;
    default:
      return Error::New("unsupported placement");
  }
  if (err) return err;
  if (applied) applied();
  discardBackups(session.staged_root());
  return {};
}

Error applyContentTable(const std::string& data_dir, const pb::ApplySessionRecord& session,
                        const pb::UpdatePlan& plan, const ApplyContent& content,
                        const std::string& target, bool in_place) {
  const TestPause pause;
  const std::string& root = session.install_root();
  if (Error err = runScripts(content, pb::SCRIPT_PHASE_PRE_APPLY, root)) {
    return Error::WithCause("pre-apply script: " + err.text(), err);
  }
  // A version's directory is made once the journal can say so.
  if (Error err = makeDirs(in_place ? target : root)) return err;
  const std::string backup_root = joinPath(session.staged_root(), "backup");
  // Backups that an undo could not put back are the only copy of what they
  // hold: they stay until an undo succeeds.
  if (HoldsFiles(backup_root)) {
    return Error::New("backups of an interrupted apply remain in " + backup_root);
  }
  (void)removeAll(backup_root);
  ::unlink(joinPath(session.staged_root(), kBaselineBeforeFile).c_str());
  ApplyJournalLog journal(session, data_dir, in_place);
  if (Error err = journal.Start()) return err;
  const auto preserve = PreservePaths(session, content.table);
  // Backups mirror the install root, so a version directory's files and
  // the pointer never share a backup name.
  const std::string backups = in_place
                                  ? backup_root
                                  : joinPath(joinPath(backup_root, kVersionsDir),
                                             std::filesystem::path(target).filename().string());
  std::set<std::string> shipped;
  for (const pb::FileEntry& entry : content.table.files()) shipped.insert(entry.relpath());
  if (!in_place) {
    if (Error err = journal.MakeFolders(root, target, pause)) return journal.RollBack(err);
    if (Error err = SetAsideVersion(target, backups, shipped, journal, pause)) return err;
  }

  // Each step is on record before it begins: the entries of the folders a
  // new file needs, each before it is made, then the file's entry, then the
  // move of the old file into the backup, then the copy. The old file leaves its
  // place only by a rename, or once its backup is whole. A version of the
  // library is installed whole: nothing in it is preserved.
  for (const pb::FileEntry& entry : content.table.files()) {
    const std::string dest = joinPath(target, entry.relpath());
    const bool exists = pathExists(dest);
    if (exists && in_place && matchesPreserve(entry.relpath(), preserve)) continue;
    const std::string source = joinPath(content.filesRoot, entry.relpath());
    const std::string backup = exists ? joinPath(backups, entry.relpath()) : std::string();
    if (!exists) {
      if (Error err = journal.MakeFolders(target, dirName(dest), pause)) {
        return journal.RollBack(err);
      }
    }
    if (Error err = journal.Append(dest, backup, source)) return journal.RollBack(err);
    pause.At("entry", journal.size());
    if (exists) {
      if (Error err = BackUp(dest, backup)) return journal.RollBack(err);
      pause.At("moved", journal.size());
    }
    const mode_t mode = entry.mode() == 0 ? 0644 : (entry.mode() & 0777);
    if (Error err = installFile(source, dest, mode, entry.size())) return journal.RollBack(err);
  }

  if (in_place) {
    if (Error err =
            RemoveStaleFiles(data_dir, target, backup_root, shipped, preserve, journal, pause)) {
      return err;
    }
  }
  if (Error err = runScripts(content, pb::SCRIPT_PHASE_POST_APPLY, root)) {
    return journal.RollBack(Error::WithCause("post-apply script: " + err.text(), err));
  }
  if (in_place) {
    pb::Baseline baseline;
    baseline.set_schema(kBaselineSchema);
    baseline.set_code(plan.code());
    baseline.set_version(plan.version());
    for (const pb::FileEntry& entry : content.table.files()) {
      pb::BaselineEntry* b = baseline.add_files();
      b->set_relpath(entry.relpath());
      b->set_sha256(entry.sha256());
    }
    if (Error err = replaceBaseline(session.staged_root(), data_dir, baseline)) {
      return journal.RollBack(err);
    }
    pause.At("baseline");
  } else {
    if (Error err = PlaceVersion(session, plan, target, backup_root, journal)) return err;
    pause.At("pointer");
  }
  if (Error err = journal.Commit()) return journal.RollBack(err);
  pause.At("commit");
  finishCommitted(session, target, content.filesRoot);
  return {};
}

void finishCommitted(const pb::ApplySessionRecord& session, const std::string& target,
                     const std::string& files_root) {
  removeEmptyDirectories(target);
  refreshSidecar(session, files_root);
}

void discardBackups(const std::string& staged_root) {
  (void)removeAll(joinPath(staged_root, "backup"));
  ::unlink(joinPath(staged_root, kBaselineBeforeFile).c_str());
}

void closeUndoneJournal(const std::string& staged_root) {
  discardBackups(staged_root);
  ::unlink(joinPath(staged_root, kJournalFile).c_str());
}

void removeApplyDebris(const std::string& data_dir, const pb::ApplySessionRecord& session) {
  const std::string& staged = session.staged_root();
  const std::string& root = session.install_root();
  // The files replaced whole, each with whether only this apply writes its
  // folder: the staged root is its plan's, the install root is under its
  // lock. The data directory is shared by every install root of it, so a
  // temporary file there goes only once its writer has ended (a live
  // writer's is another apply's write in flight), and one without its
  // writer's name is never taken for this apply's.
  std::vector<std::pair<std::string, bool>> written = {
      {joinPath(staged, kJournalFile), true},
      {joinPath(staged, kBaselineBeforeFile), true},
      {joinPath(root, kApplyLockFile), true},
      {joinPath(sessionSummaryDir(data_dir, session), kSessionSummaryFile),
       session.placement() == pb::PLACEMENT_LIBRARY},
  };
  if (isPlainID(session.session_id())) {
    written.emplace_back(joinPath(joinPath(data_dir, "sessions"), session.session_id() + ".pb"),
                         false);
  }
  if (session.placement() == pb::PLACEMENT_LIBRARY) {
    written.emplace_back(joinPath(root, kActivePointerFile), true);
    if (auto version = libraryVersion(session, session.target_code(), session.target_version());
        version.ok()) {
      written.emplace_back(joinPath(version->dir, kVersionMetaFile), true);
    }
  } else {
    written.emplace_back(joinPath(data_dir, kBaselineFile), false);
  }
  for (const auto& [file, own_folder] : written) {
    removeDeadTemporaries(file);
    if (own_folder) ::unlink((file + kTempSuffix).c_str());
  }
  ::unlink((joinPath(root, kSidecarName) + kPartialSuffix).c_str());
  (void)workerStillRuns(session);  // settled: its worker is gone, and so goes its lock
  payload::RemoveAbandonedStaging(joinPath(staged, kPayloadDir));
}

Error replaceBaseline(const std::string& staged_root, const std::string& data_dir,
                      const pb::Baseline& baseline) {
  // The baseline before this apply is kept whole beside the journal (empty
  // when there was none), so an undo of this apply can put it back.
  const std::string path = joinPath(data_dir, kBaselineFile);
  auto before = readFile(path);
  if (!before.ok() && !before.error().Is(kNotFound)) return before.error();
  if (Error err = atomicWrite(joinPath(staged_root, kBaselineBeforeFile),
                              before.ok() ? *before : std::string(), 0644)) {
    return err;
  }
  return saveBaseline(path, baseline);
}

Error restoreBaseline(const std::string& staged_root, const std::string& data_dir) {
  const std::string before = joinPath(staged_root, kBaselineBeforeFile);
  auto bytes = readFile(before);
  if (!bytes.ok()) return {};  // never replaced, or already put back
  const std::string path = joinPath(data_dir, kBaselineFile);
  if (bytes->empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return osError("remove", path, errno);
    ::unlink(before.c_str());
    return {};
  }
  return moveFile(before, path);
}

Result<LibraryVersion> libraryVersion(const pb::ApplySessionRecord& session, int64_t code,
                                      const std::string& version) {
  auto name = versionDirName(version, code);
  if (!name.ok()) return name.error();
  LibraryVersion out;
  out.path = std::string(kVersionsDir) + "/" + *name;
  out.dir = joinPath(session.install_root(), out.path);
  out.executable = session.executable_relpath().empty()
                       ? out.path
                       : cleanPath(out.path + "/" + session.executable_relpath());
  return out;
}

Error applyLibraryContent(const std::string& data_dir, const pb::ApplySessionRecord& session,
                          const pb::UpdatePlan& plan, const ApplyContent& content) {
  auto version = libraryVersion(session, plan.code(), plan.version());
  if (!version.ok()) return version.error();
  if (Error err = applyContentTable(data_dir, session, plan, content, version->dir, false)) {
    removeUndoneVersion(session.install_root(), version->path);
    return err;
  }
  return completeLibraryVersion(session, plan.code(), plan.version());
}

Error completeLibraryVersion(const pb::ApplySessionRecord& session, int64_t code,
                             const std::string& version) {
  auto located = libraryVersion(session, code, version);
  if (!located.ok()) return located.error();
  const std::string& root = session.install_root();
  // The pointer moved before the commit (an install-only apply kept it).
  std::optional<ActivePointer> against = readActive(root);
  if (!against) against = ActivePointer{code, version, located->path, located->executable, ""};
  const int retain = session.library().retain() > 0 ? session.library().retain() : 2;
  const std::vector<int64_t> reserved(session.library().reserved_codes().begin(),
                                      session.library().reserved_codes().end());
  pruneVersions(root, retain, reserved, located->path, against);
  return {};
}

void removeUndoneVersion(const std::string& install_root, const std::string& path) {
  if (const auto pointer = readActive(install_root)) {
    if (pointer->path == path || pointer->previous == path) return;
  }
  const std::string dir = joinPath(install_root, path);
  if (!HoldsFiles(dir)) (void)removeAll(dir);
}

Error runScripts(const ApplyContent& content, pb::ScriptPhase phase, const std::string& workdir) {
  for (const pb::ScriptEntry& script : content.table.scripts()) {
    if (script.phase() != phase) continue;
    const std::string file = joinPath(content.scriptsRoot, script.relpath());
    std::string program;
    std::vector<std::string> args;
    switch (script.interpreter()) {
      case pb::SCRIPT_INTERPRETER_DIRECT:
        program = file;
        break;
      case pb::SCRIPT_INTERPRETER_SH:
        program = "sh";
        args.push_back(file);
        break;
      case pb::SCRIPT_INTERPRETER_POWERSHELL:
        program = "powershell";
        args = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File", file};
        break;
      default:
        return Error::New("unsupported interpreter for " + Quote(script.relpath()));
    }
    args.insert(args.end(), script.args().begin(), script.args().end());
    ScriptRun run = runScript(program, args, workdir, Timeout(script.timeout()));
    if (run.failure) {
      return Error::WithCause(ValidUtf8(script.relpath() + " failed: " + run.failure.text() + ": " +
                                        Trim(std::move(run.output))),
                              run.failure);
    }
  }
  return {};
}

std::optional<pb::Baseline> loadBaseline(const std::string& path) {
  auto bytes = readFile(path);
  if (!bytes.ok()) return std::nullopt;
  pb::Baseline baseline;
  if (!strict_proto::StrictParse(*bytes, baseline) || baseline.schema() != kBaselineSchema) {
    return std::nullopt;
  }
  return baseline;
}

Error saveBaseline(const std::string& path, const pb::Baseline& baseline) {
  std::string bytes;
  if (!baseline.SerializeToString(&bytes)) return Error::New("encode baseline: failed");
  return atomicWrite(path, bytes, 0644);
}

void removeEmptyDirectories(const std::string& root) {
  namespace fs = std::filesystem;
  std::vector<std::string> dirs;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) dirs.push_back(it->path());
  }
  std::stable_sort(dirs.begin(), dirs.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& dir : dirs) ::rmdir(dir.c_str());
}

void refreshSidecar(const pb::ApplySessionRecord& session, const std::string& files_root) {
  // The host names the path; only one that stays below its roots is used.
  if (session.sidecar_relpath().empty()) return;
  const std::string relpath = cleanPath(session.sidecar_relpath());
  if (payload::CheckRelpath(relpath)) return;
  std::string source = joinPath(files_root, relpath);
  if (!pathExists(source)) source = joinPath(session.staged_root(), relpath);
  if (!pathExists(source)) return;
  // Copied beside its place and renamed over it, so the install root holds
  // the old or the new program whole at every instant.
  const std::string target = joinPath(session.install_root(), kSidecarName);
  const std::string fresh = target + kPartialSuffix;
  ::unlink(fresh.c_str());
  if (copyFile(source, fresh) || ::chmod(fresh.c_str(), 0755) != 0 ||
      ::rename(fresh.c_str(), target.c_str()) != 0) {
    ::unlink(fresh.c_str());
  }
}

}  // namespace quorix::updater
