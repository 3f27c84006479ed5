// What the apply of one session can have written, for a recovery that reads
// its journal back from disk: the journal is a plain file, so its undo acts
// only on entries that the session's own apply could have made, judged by
// the rule the apply follows, and recovery removes nothing from the backup
// folder that the journal does not account for.
#pragma once

#include <string>
#include <unordered_set>

#include "quorix/api/updater/v1/updater.pb.h"
#include "quorix/internal/errs/errs.h"

namespace quorix::updater {

namespace pb = quorix::updater::v1;

// The entries the apply of a session writes. Its target is the install
// root (in place) or the version's directory below "versions" (library):
// - a path of the payload's table (the files its extraction left below
//   <staged root>/payload/files) joined to the target, with that payload
//   file as its source;
// - in place, a path of the baseline (the one before the apply, or the one
//   it saved) joined to the target, without a source: a stale file moved
//   to its backup;
// - under library placement, a file the version's directory held (below
//   it with every link resolved, as the apply found it) set aside to its
//   backup, the directory's meta file, and the install root's pointer
//   "active.json";
// - a folder the apply made (no backup, no source): one of the table's
//   folders below the target, and under library placement "versions" and
//   the version's directory.
// A backup, when there is one, is the target's place in the session's
// backup folder (the pointer's is "active.json" at its top), below it with
// every link resolved. Paths are compared as the apply wrote them, not
// resolved: a folder link in the install root leads the undo where it led
// the apply, and a path the apply never names, through a link or not, is
// refused.
class ApplyScope {
 public:
  // Reads what the session's plan names: its extracted table and, in place,
  // the baselines.
  static Result<ApplyScope> Of(const pb::ApplySessionRecord& session, const std::string& data_dir);

  // Nothing when the session's apply writes `entry`; else which of its
  // paths it cannot have written.
  Error Check(const pb::JournalEntry& entry) const;

 private:
  ApplyScope() = default;
  Error CheckFolder(const pb::JournalEntry& entry) const;
  Error CheckBackup(const std::string& backup, const std::string& want) const;

  bool library_ = false;
  std::string target_;
  std::string backup_root_;                   // <staged root>/backup
  std::string backups_;                       // the target's mirror in it
  std::string files_root_;                    // the extracted payload's files
  std::string versions_;                      // library: <install root>/versions
  std::string pointer_;                       // library: <install root>/active.json
  std::unordered_set<std::string> baseline_;  // in place: relative paths
};

// Whether recovery may remove the backup folder `backups` of a journal
// (`journal`, read from `journal_path`): nothing when every file below it
// is the backup of one of the journal's entries (a folder named so counts
// whole) or a piece that a cut copy of one left ("<backup>.quorix-partial",
// or the ".tmp" of a pointer kept by an older apply). Anything else means
// the journal lost entries: an error naming the journal, the file and the
// folder. With `undone` (the journal's undo is complete) the entries'
// backups must be gone as well, so only pieces are left.
Error checkBackupsAccounted(const std::string& backups, const pb::ApplyJournal& journal,
                            const std::string& journal_path, bool undone);

}  // namespace quorix::updater
