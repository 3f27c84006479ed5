/*
 * Derives from a session record the paths its apply can write, then holds journal entries against
 * them. Of builds the scope once; Check then sorts an entry by its shape (folder, pointer, payload
 * file, file set aside or stale file) and finally compares its backup with the place computed from
 * the same relative path. Paths are matched as text, with lookups on disk for the payload's files
 * and for links. checkBackupsAccounted goes the other way, from the files in the backup folder to
 * the journal, and needs no scope.
 */
#include "quorix/internal/updater/apply_scope.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "quorix/internal/errs/text.h"
#include "quorix/internal/payload/payload.h"
#include "quorix/internal/updater/file_ops.h"
#include "quorix/internal/updater/library.h"
#include "quorix/internal/updater/pipeline.h"
#include "quorix/internal/updater/relpath.h"
#include "quorix/internal/updater/store.h"

namespace quorix::updater {
namespace {

// The clean relative path that joined to `base` gives `path` as the apply
// joins them; none when `path` is not written so.
std::optional<std::string> RelBelow(const std::string& base, const std::string& path) {
  const std::string prefix = joinPath(base, "");
  if (base.empty() || !path.starts_with(prefix)) return std::nullopt;
  std::string rel = path.substr(prefix.size());
  // One spelling per file is accepted, so "lib//a.txt" is refused and the result can be looked up
  // in the baseline set as it is. A leading ".." can survive cleaning and is tested apart.
  if (rel.empty() || rel.front() == '/' || cleanPath(rel) != rel || rel == ".." ||
      rel.starts_with("../")) {
    return std::nullopt;
  }
  return rel;
}

// lstat does not follow a final link, so a link is neither a file nor a folder here; a path that
// cannot be examined is no match either.
bool IsKind(const std::string& path, mode_t kind) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

Error NotWritten(const std::string& dest) {
  return Error::New("journal entry names a path that its apply does not write: " + dest);
}

}  // namespace

Result<ApplyScope> ApplyScope::Of(const pb::ApplySessionRecord& session,
                                  const std::string& data_dir) {
  ApplyScope scope;
  const std::string& staged = session.staged_root();
  const std::string& root = session.install_root();
  scope.backup_root_ = joinPath(staged, "backup");
  scope.files_root_ = joinPath(joinPath(staged, kPayloadDir), "files");
  // Check looks into this tree for each payload path, so it must stay in place until the last
  // entry has been checked.
  if (!IsKind(scope.files_root_, S_IFDIR)) {
    return Error::New("the extracted payload " + scope.files_root_ +
                      " is missing, so nothing tells what the apply wrote");
  }
  scope.library_ = session.placement() == pb::PLACEMENT_LIBRARY;
  if (scope.library_) {
    auto version = libraryVersion(session, session.target_code(), session.target_version());
    if (!version.ok()) return version.error();
    scope.target_ = version->dir;
    scope.backups_ = joinPath(joinPath(scope.backup_root_, kVersionsDir),
                              std::filesystem::path(version->dir).filename().string());
    scope.versions_ = joinPath(root, kVersionsDir);
    scope.pointer_ = joinPath(root, kActivePointerFile);
  } else {
    scope.target_ = root;
    scope.backups_ = scope.backup_root_;
    // The apply removes stale files of the baseline it found; it may have
    // saved its own since, keeping the one it found beside the journal.
    for (const std::string& path :
         {joinPath(staged, kBaselineBeforeFile), joinPath(data_dir, kBaselineFile)}) {
      const auto baseline = loadBaseline(path);
      // A baseline that does not load only makes the set smaller: its stale files are then
      // refused, not accepted unseen.
      if (!baseline) continue;
      for (const pb::BaselineEntry& entry : baseline->files()) {
        if (!payload::CheckRelpath(entry.relpath())) scope.baseline_.insert(entry.relpath());
      }
    }
  }
  return scope;
}

Error ApplyScope::CheckBackup(const std::string& backup, const std::string& want) const {
  // Equal text is not enough, because a linked folder inside the backup folder could still lead
  // elsewhere.
  if (backup != want || !liesBelow(backup, backup_root_)) {
    return Error::New("journal entry's backup is not its target's place in the backup folder: " +
                      backup);
  }
  return {};
}

Error ApplyScope::CheckFolder(const pb::JournalEntry& entry) const {
  const std::string& dest = entry.dest_path();
  if (!entry.backup_path().empty() || !entry.source_path().empty()) return NotWritten(dest);
  // These two folders have no counterpart in the payload, so they are matched by name before the
  // table is asked.
  if (library_ && (dest == versions_ || dest == target_)) return {};
  const auto rel = RelBelow(target_, dest);
  if (!rel || !IsKind(joinPath(files_root_, *rel), S_IFDIR)) return NotWritten(dest);
  return {};
}

Error ApplyScope::Check(const pb::JournalEntry& entry) const {
  const std::string& dest = entry.dest_path();
  const std::string& backup = entry.backup_path();
  const std::string& source = entry.source_path();
  if (entry.created_folder()) return CheckFolder(entry);
  // The pointer lies beside the versions folder, outside the target, so it has to be handled
  // before RelBelow would refuse it.
  if (library_ && dest == pointer_) {
    if (!source.empty()) return NotWritten(dest);
    return backup.empty() ? Error()
                          : CheckBackup(backup, joinPath(backup_root_, kActivePointerFile));
  }
  const auto rel = RelBelow(target_, dest);
  if (!rel) return NotWritten(dest);
  if (!source.empty()) {
    // A file of the table, installed from the payload.
    const std::string shipped = joinPath(files_root_, *rel);
    if (cleanPath(source) != cleanPath(shipped) || !IsKind(shipped, S_IFREG)) {
      return NotWritten(dest);
    }
  } else if (library_) {
    // The meta file written new, or a file the directory held set aside.
    if (*rel == kVersionMetaFile && backup.empty()) return {};
    if (backup.empty() || !liesBelow(dest, target_)) return NotWritten(dest);
  } else if (backup.empty() || !baseline_.contains(*rel)) {
    // A stale file of the baseline, moved to its backup.
    return NotWritten(dest);
  }
  // The same relative path serves both sides: in place, "lib/a.txt" below the install root must
  // have "lib/a.txt" below the backup folder.
  return backup.empty() ? Error() : CheckBackup(backup, joinPath(backups_, *rel));
}

Error checkBackupsAccounted(const std::string& backups, const pb::ApplyJournal& journal,
                            const std::string& journal_path, bool undone) {
  namespace fs = std::filesystem;
  std::unordered_set<std::string> named;
  for (const pb::JournalEntry& entry : journal.entries()) {
    if (!entry.backup_path().empty()) named.insert(cleanPath(entry.backup_path()));
  }
  // A leftover counts only through its stem: "x.quorix-partial" passes when "x" is a named backup.
  const auto piece = [&](const std::string& path) {
    for (const std::string_view suffix : {kPartialSuffix, kTempSuffix}) {
      if (path.ends_with(suffix) && named.contains(path.substr(0, path.size() - suffix.size()))) {
        return true;
      }
    }
    return false;
  };
  std::error_code ec;
  fs::recursive_directory_iterator it(backups, ec);
  if (ec == std::errc::no_such_file_or_directory) return {};
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = cleanPath(it->path().string());
    std::error_code type_ec;
    // The link itself is examined, so a link to a folder counts as a file and must be named.
    const bool folder = fs::is_directory(it->symlink_status(type_ec));
    if (named.contains(path)) {
      if (!undone) {
        if (folder) it.disable_recursion_pending();
        continue;
      }
      return Error::New("the backup folder " + backups + " still holds " + path +
                        " after the undo of journal " + journal_path);
    }
    // An unnamed folder passes, but the walk still enters it and judges what it holds.
    if (folder || piece(path)) continue;
    return Error::New("journal " + journal_path + " does not account for " + path +
                      " in the backup folder " + backups + ": entries of it are lost");
  }
  // A failed walk ends the loop early, so it is reported here and not taken for a complete one.
  if (ec) return Error::New(ValidUtf8("list " + backups + ": " + ec.message()));
  return {};
}

}  // namespace quorix::updater
