// The apply journal on disk: a write-ahead record of one content
// application. Each step's entry reaches the file before the step begins,
// so the file and the files on disk together always determine the version
// before the apply. The file stays the standard encoding of `ApplyJournal`:
// a repeated field encodes as the concatenation of its elements, so each
// entry is appended to the open file, and `committed` last.
//
// Each entry carries its own check, a CRC-32C of its encoding (`crc32c`,
// written as its last field), so that damage is told from a cut by the
// check, not by lengths alone. Reading a journal:
// - an entry whose check does not match, or that does not decode, is
//   damage wherever it lies;
// - a field whose bytes run past the end of the file is the cut last entry
//   of a killed append (its step had not begun) and is dropped, but only
//   when nothing whole follows its start: when the bytes after its start
//   hold an entry whose check matches, a length was damaged and the field
//   is damage too;
// - once any entry carries a check, one without a check, a field the
//   journal does not declare, a second session id or anything after
//   `committed` is damage as well;
// - a journal written before entries carried checks (none has one) reads as
//   it always did: a cut last entry is dropped, undeclared fields are
//   skipped, a field that does not decode is damage.
// No check tells a journal cut at an entry boundary (or a last entry whose
// length grew) from a whole one: recovery asks the backups and the folders
// the apply made whether entries are missing (apply_scope.h, recovery.cpp).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "quorix/api/updater/v1/updater.pb.h"
#include "quorix/internal/errs/errs.h"

namespace quorix::updater {

namespace pb = quorix::updater::v1;

inline constexpr const char* kJournalFile = "journal.pb";
// How the failure of an undo begins, and its error kind: the session then
// needs attention, and every later request tries the undo again.
inline constexpr const char* kUndoFailedText = "apply could not be undone: ";
inline constexpr const char* kUndoFailed = "undo-failed";

class JournalWriter {
 public:
  JournalWriter() = default;
  ~JournalWriter();
  JournalWriter(const JournalWriter&) = delete;
  JournalWriter& operator=(const JournalWriter&) = delete;

  // Starts a fresh journal of `session_id` at `path`, replacing whatever was
  // there, and keeps it open for appending.
  Error Start(const std::string& path, const std::string& session_id);

  // Appends one entry; on a failed write the file is cut back to its last
  // whole entry. The entry is kept in memory either way, so an undo of the
  // running apply also covers a step whose entry could not be written.
  Error Append(std::string dest, std::string backup, std::string source);

  // Appends the entry of a folder about to be made at `dest`.
  Error AppendFolder(std::string dest);

  // Appends `committed`.
  Error Commit();

  const pb::ApplyJournal& journal() const { return journal_; }
  size_t size() const { return static_cast<size_t>(journal_.entries_size()); }

 private:
  Error Add(pb::JournalEntry entry);
  Error Write(const std::string& bytes);

  int fd_ = -1;
  std::string path_;
  off_t length_ = 0;
  pb::ApplyJournal journal_;
};

// The journal at `path` up to its last whole entry, read by the rules
// above; none when there is no journal file. Damage (and a file that does
// not start with its session id) is an error naming the journal, the entry
// and its byte: such a journal cannot say what the apply changed, so it
// must not be undone, in part or whole.
Result<std::optional<pb::ApplyJournal>> readJournal(const std::string& path);

// Undoes `journal` from its last entry to its first: a backup that exists
// goes back over its target; a target without a backup path is removed; a
// target whose backup path is set but absent was never moved, or was put
// back already, and is left as it is; a folder the apply made is removed
// when it is empty. One that holds anything else (or whose place something
// else took) stays, and is added to `kept` when given: no entry names what
// it holds. Each target has one entry, the one that says what was there
// before the apply, so running the undo again after any part of it, or
// after all of it, ends where one whole run ends. Stops at the first step
// that fails and names its file, so every backup not yet put back stays.
Error undoJournal(const pb::ApplyJournal& journal, std::vector<std::string>* kept = nullptr);

}  // namespace quorix::updater
