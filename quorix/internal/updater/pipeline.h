// Content application: what the apply worker does between waiting for the
// host and relaunching it. The payload is extracted into the staging
// directory; in place, every file it replaces or removes is first moved to a
// backup, each step is journaled ahead of it ("journal.pb", appended to),
// pre- and post-apply scripts run around the copy, any failure rolls the
// journal back, and a baseline records what was installed so that the next
// update can remove what a release no longer ships. Under library placement
// the payload fills the version's directory; when it exists (the active
// version's included), what it holds goes to the backup file by file, each
// move journaled ahead of it, and the active pointer moves, journaled as well,
// once that directory is complete; the commit follows. Every target has one
// journal entry, so an undo can run again after any part of it; a folder the
// apply makes has one too, so an undo removes it again. Backups and restored
// files keep their modes exactly, on another file system too.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "quorix/api/updater/v1/payload.pb.h"
#include "quorix/api/updater/v1/updater.pb.h"
#include "quorix/internal/errs/errs.h"

namespace quorix::updater {

namespace pb = quorix::updater::v1;

inline constexpr const char* kBaselineSchema = "quorix.baseline/1";
inline constexpr const char* kBaselineFile = "baseline.pb";
inline constexpr const char* kBaselineBeforeFile = "baseline.before.pb";
// Where the payload is extracted in the staged root.
inline constexpr const char* kPayloadDir = "payload";

struct ApplyContent {
  pb::FileTable table;
  std::string filesRoot;
  std::string scriptsRoot;
};

// Extracts the plan's payload and applies it by the session's placement.
// Once the apply is committed and complete, `applied` runs (the worker
// starts the host again there), and then the backups are removed: freeing
// the old files' space is no reason to keep the host down.
Error applyPlan(const std::string& data_dir, const pb::ApplySessionRecord& session,
                const pb::UpdatePlan& plan, const std::function<void()>& applied = {});

// The plan's payload extracted into <staged root>/payload.
Result<ApplyContent> prepareContent(const pb::ApplySessionRecord& session,
                                    const pb::UpdatePlan& plan);

// Makes `target` match the table. In place, stale files of the baseline in
// <data dir>/baseline.pb are removed and a new baseline is saved. Not in
// place, `target` is the plan's version directory of the library: what it
// holds goes to the backup (what the table does not ship first, the rest as
// it is replaced; nothing is preserved), and the version's meta file and
// the active pointer are written before the commit.
Error applyContentTable(const std::string& data_dir, const pb::ApplySessionRecord& session,
                        const pb::UpdatePlan& plan, const ApplyContent& content,
                        const std::string& target, bool in_place);

// Where a version lives in the library: its directory, and its path and
// executable as the pointer and the meta file name them (relative to the
// install root).
struct LibraryVersion {
  std::string dir;
  std::string path;
  std::string executable;
};
Result<LibraryVersion> libraryVersion(const pb::ApplySessionRecord& session, int64_t code,
                                      const std::string& version);

// Installs the table as a version of the library and points at it (unless
// install-only), then prunes old versions.
Error applyLibraryContent(const std::string& data_dir, const pb::ApplySessionRecord& session,
                          const pb::UpdatePlan& plan, const ApplyContent& content);

// Runs the table's scripts of `phase` in table order; the first failure ends
// the phase.
Error runScripts(const ApplyContent& content, pb::ScriptPhase phase, const std::string& workdir);

// The tail of an apply once its journal is committed: empty directories
// below `target` go and the sidecar program is refreshed. Each step can run
// again, so an apply cut off here is finished by recovery.
void finishCommitted(const pb::ApplySessionRecord& session, const std::string& target,
                     const std::string& files_root);

// Removes <staged root>/backup and the kept baseline of a committed apply.
void discardBackups(const std::string& staged_root);

// After a complete undo: what is left in <staged root>/backup is only what
// cut copies left there (every backup went back), so it goes, and then the
// journal, so that it can never be undone again over a later apply.
void closeUndoneJournal(const std::string& staged_root);

// Removes what an apply cut off leaves of its own writes: the temporary
// files of its atomic writes (records, pointer, meta file, journal,
// baselines, summary, lock) whose writer has ended, a half-copied sidecar
// and half-extracted payload folders. None of it is part of either
// version. A live process's temporary file is kept: in the data directory,
// which every install root of it shares, it is another apply's write.
void removeApplyDebris(const std::string& data_dir, const pb::ApplySessionRecord& session);

// Saves `baseline` as <data dir>/baseline.pb, first keeping the one it
// replaces whole in <staged root>/baseline.before.pb.
Error replaceBaseline(const std::string& staged_root, const std::string& data_dir,
                      const pb::Baseline& baseline);
// Puts the kept baseline back (removes the new one when there was none).
Error restoreBaseline(const std::string& staged_root, const std::string& data_dir);

// The library step after the commit: old versions are pruned against the
// pointer. It can run again, so recovery finishes a committed apply with it.
Error completeLibraryVersion(const pb::ApplySessionRecord& session, int64_t code,
                             const std::string& version);

// Removes the version directory at `path` (relative to the install root)
// when only directories are left in it and the pointer names it neither as
// active nor as previous: what an undone apply leaves of a version it
// added. Files left in it were there before the apply, or could not be
// undone.
void removeUndoneVersion(const std::string& install_root, const std::string& path);

// None when the file is missing, unreadable, undecodable or of another
// schema.
std::optional<pb::Baseline> loadBaseline(const std::string& path);
Error saveBaseline(const std::string& path, const pb::Baseline& baseline);

// Removes every empty directory below `root` (not the root), deepest first.
void removeEmptyDirectories(const std::string& root);

// Replaces the install root's "quorix-updater" with the payload's copy of the
// sidecar, keeping the old one until the new one is in place.
void refreshSidecar(const pb::ApplySessionRecord& session, const std::string& files_root);

}  // namespace quorix::updater
