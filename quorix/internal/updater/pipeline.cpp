#include "quorix/internal/updater/pipeline.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <vector>

#include "quorix/internal/errs/text.h"
#include "quorix/internal/model/model.h"
#include "quorix/internal/payload/payload.h"
#include "quorix/internal/updater/error.h"
#include "quorix/internal/updater/file_ops.h"
#include "quorix/internal/updater/library.h"
#include "quorix/internal/updater/process_unix.h"
#include "quorix/internal/updater/relpath.h"
#include "quorix/internal/updater/store.h"
#include "quorix/strict_proto/strict_decode.h"

namespace quorix::updater {
namespace {

constexpr const char* kSidecarName = "quorix-updater";

// The journal of one apply, on disk after every step. Its encoding is kept
// and extended entry by entry (a repeated field encodes as the concatenation
// of its elements, fields in number order), so each step costs the write of
// the file, not a new encoding of everything before it. The bytes equal the
// record's standard encoding.
class JournalLog {
 public:
  JournalLog(std::string path, const std::string& session_id) : path_(std::move(path)) {
    journal_.set_session_id(session_id);
    pb::ApplyJournal head;
    head.set_session_id(session_id);
    head.SerializeToString(&bytes_);
  }

  // Records a step that has been made and writes the journal.
  Error Append(std::string dest, std::string backup, std::string source) {
    pb::JournalEntry* entry = journal_.add_entries();
    entry->set_dest_path(std::move(dest));
    entry->set_backup_path(std::move(backup));
    entry->set_source_path(std::move(source));
    pb::ApplyJournal one;
    *one.add_entries() = *entry;
    bytes_ += one.SerializeAsString();
    return replaceFile(path_, bytes_, 0644);
  }

  Error Commit() {
    journal_.set_committed(true);
    pb::ApplyJournal flag;
    flag.set_committed(true);
    return replaceFile(path_, bytes_ + flag.SerializeAsString(), 0644);
  }

  // Undoes every step and reports `cause`.
  Error RollBack(const Error& cause) const {
    rollbackJournal(journal_);
    return cause;
  }

 private:
  std::string path_;
  pb::ApplyJournal journal_;
  std::string bytes_;
};

// The session's preserve paths followed by the table's.
google::protobuf::RepeatedPtrField<std::string> PreservePaths(const pb::ApplySessionRecord& session,
                                                              const pb::FileTable& table) {
  google::protobuf::RepeatedPtrField<std::string> all = session.preserve();
  all.MergeFrom(table.preserve());
  return all;
}

// Moves the file at `dest` to its place below the backup directory.
Result<std::string> BackUp(const std::string& backup_root, const std::string& relpath,
                           const std::string& dest) {
  const std::string backup = joinPath(backup_root, relpath);
  Error moved = moveFile(dest, backup);
  if (moved && moved.Is(kNotFound) && pathExists(dest)) {
    // The backup's directory is made only when missing.
    if (Error err = makeDirs(dirName(backup))) return err;
    moved = moveFile(dest, backup);
  }
  if (moved) return moved;
  return backup;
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
                       JournalLog& journal) {
  const auto baseline = loadBaseline(joinPath(data_dir, "baseline.pb"));
  if (!baseline) return {};
  for (const pb::BaselineEntry& entry : baseline->files()) {
    // The baseline is read back from disk: only clean relative paths may
    // lead to a file below the target.
    if (payload::CheckRelpath(entry.relpath())) continue;
    if (shipped.contains(entry.relpath()) || matchesPreserve(entry.relpath(), preserve)) continue;
    const std::string dest = joinPath(target, entry.relpath());
    const auto digest = model::Sha256File(dest);
    if (!digest.ok() || digest->sha256 != entry.sha256()) continue;
    auto backup = BackUp(backup_root, entry.relpath(), dest);
    if (!backup.ok()) return journal.RollBack(backup.error());
    if (Error err = journal.Append(dest, *backup, "")) return journal.RollBack(err);
  }
  return {};
}

}  // namespace

Result<ApplyContent> prepareContent(const pb::ApplySessionRecord& session,
                                    const pb::UpdatePlan& plan) {
  if (plan.files().empty()) return Error::New("plan has no files");
  const pb::PlannedFile& file = plan.files(0);
  if (file.kind() != "payload") return Error::New("artifact requires the full installation flow");
  auto package = payload::Extract(file.local_path(), joinPath(session.staged_root(), "payload"));
  if (!package.ok()) return package.error();
  return ApplyContent{std::move(package->Table), std::move(package->FilesRoot),
                      std::move(package->ScriptsRoot)};
}

Error applyPlan(const std::string& data_dir, const pb::ApplySessionRecord& session,
                const pb::UpdatePlan& plan) {
  auto content = prepareContent(session, plan);
  if (!content.ok()) return content.error();
  switch (session.placement()) {
    case pb::PLACEMENT_IN_PLACE:
      return applyContentTable(data_dir, session, plan, *content, session.install_root(), true);
    case pb::PLACEMENT_LIBRARY:
      return applyLibraryContent(data_dir, session, plan, *content);
    default:
      return Error::New("unsupported placement");
  }
}

Error applyContentTable(const std::string& data_dir, const pb::ApplySessionRecord& session,
                        const pb::UpdatePlan& plan, const ApplyContent& content,
                        const std::string& target, bool in_place) {
  const std::string& root = session.install_root();
  if (Error err = runScripts(content, pb::SCRIPT_PHASE_PRE_APPLY, root)) {
    return Error::WithCause("pre-apply script: " + err.text(), err);
  }
  if (Error err = makeDirs(target)) return err;
  const std::string backup_root = joinPath(session.staged_root(), "backup");
  (void)removeAll(backup_root);
  JournalLog journal(joinPath(session.staged_root(), "journal.pb"), session.session_id());
  const auto preserve = PreservePaths(session, content.table);

  std::set<std::string> shipped;
  for (const pb::FileEntry& entry : content.table.files()) {
    shipped.insert(entry.relpath());
    const std::string dest = joinPath(target, entry.relpath());
    const bool exists = pathExists(dest);
    if (exists && matchesPreserve(entry.relpath(), preserve)) continue;
    const std::string source = joinPath(content.filesRoot, entry.relpath());
    std::string backup;
    if (exists) {
      auto moved = BackUp(backup_root, entry.relpath(), dest);
      if (!moved.ok()) return journal.RollBack(moved.error());
      backup = std::move(*moved);
    }
    if (Error err = journal.Append(dest, backup, source)) return journal.RollBack(err);
    if (Error err = copyFile(source, dest)) return journal.RollBack(err);
    const mode_t mode = entry.mode() == 0 ? 0644 : (entry.mode() & 0777);
    if (::chmod(dest.c_str(), mode) != 0) {
      return journal.RollBack(osError("chmod", dest, errno));
    }
  }

  if (in_place) {
    if (Error err = RemoveStaleFiles(data_dir, target, backup_root, shipped, preserve, journal)) {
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
    if (Error err = saveBaseline(joinPath(data_dir, "baseline.pb"), baseline)) {
      return journal.RollBack(err);
    }
  }
  if (Error err = journal.Commit()) return journal.RollBack(err);

  (void)removeAll(backup_root);
  removeEmptyDirectories(target);
  refreshSidecar(session, content.filesRoot);
  return {};
}

Error applyLibraryContent(const std::string& data_dir, const pb::ApplySessionRecord& session,
                          const pb::UpdatePlan& plan, const ApplyContent& content) {
  auto name = versionDirName(plan.version(), plan.code());
  if (!name.ok()) return name.error();
  const std::string& root = session.install_root();
  const std::string version_dir = joinPath(joinPath(root, kVersionsDir), *name);
  (void)removeAll(version_dir);
  if (Error err = applyContentTable(data_dir, session, plan, content, version_dir, false)) {
    (void)removeAll(version_dir);
    return err;
  }
  const std::string path = std::string(kVersionsDir) + "/" + *name;
  const std::string executable = session.executable_relpath().empty()
                                     ? path
                                     : cleanPath(path + "/" + session.executable_relpath());
  if (Error err = writeVersionMeta(version_dir, {plan.code(), plan.version(), path, executable})) {
    return err;
  }
  const auto current = readActive(root);
  ActivePointer next{plan.code(), plan.version(), path, executable,
                     current ? current->path : std::string()};
  std::optional<ActivePointer> against = next;
  if (session.install_only()) {
    if (current) against = current;
  } else if (Error err = writeActive(root, next)) {
    return err;
  }
  const int retain = session.library().retain() > 0 ? session.library().retain() : 2;
  const std::vector<int64_t> reserved(session.library().reserved_codes().begin(),
                                      session.library().reserved_codes().end());
  pruneVersions(root, retain, reserved, path, against);
  return {};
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

void rollbackJournal(const pb::ApplyJournal& journal) {
  for (int i = journal.entries_size() - 1; i >= 0; --i) {
    const pb::JournalEntry& entry = journal.entries(i);
    ::unlink(entry.dest_path().c_str());
    if (!entry.backup_path().empty()) (void)moveFile(entry.backup_path(), entry.dest_path());
  }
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
  const std::string target = joinPath(session.install_root(), kSidecarName);
  const std::string old = target + ".old";
  const bool had_old = ::rename(target.c_str(), old.c_str()) == 0;
  if (Error err = copyFile(source, target)) {
    if (had_old) {
      ::rename(old.c_str(), target.c_str());
    } else {
      ::unlink(target.c_str());
    }
    return;
  }
  ::chmod(target.c_str(), 0755);
  if (had_old) ::unlink(old.c_str());
}

}  // namespace quorix::updater
