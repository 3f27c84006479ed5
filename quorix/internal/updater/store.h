// The sidecar's data directory: check state, update plans, apply sessions,
// the plan key and the staging directories. Every record is one protobuf file
// replaced whole by atomicWrite; the store locks nothing, the last writer
// wins.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorix/api/updater/v1/updater.pb.h"
#include "quorix/internal/errs/errs.h"

namespace quorix::updater {

namespace pb = quorix::updater::v1;

// The three texts every data-directory operation is built from, taken from
// the request as it came (each empty when its message is absent).
struct StoreTriple {
  std::string data_dir;
  std::string product;
  std::string channel;
};

// Length of the plan seal key in bytes.
inline constexpr size_t kPlanKeySize = 32;

class Store {
 public:
  explicit Store(StoreTriple triple) : t_(std::move(triple)) {}

  const std::string& dataDir() const { return t_.data_dir; }

  // "state-<product>-<channel>.pb" (each sanitised) when both are non-empty,
  // else "state.pb", in the data directory.
  std::string statePath() const;
  std::string jsonPath() const;  // the legacy "state.json"
  std::string plansDir() const;
  std::string sessionsDir() const;
  // <data dir>/staging/<plan id>; an id that is not a plain file name is
  // refused.
  Result<std::string> stagingDir(std::string_view plan_id) const;

  // Creates the data directory, "plans" and "sessions" (mode 0755).
  Error ensure() const;

  // The stored state; a missing file starts an empty one (seeded from the
  // legacy "state.json" when product and channel are both empty) and saves it
  // at once. A file that does not decode is an error and is left unchanged.
  Result<pb::PersistedState> loadState() const;
  pb::PersistedState migrateLegacyJSON() const;
  Error saveState(const pb::PersistedState& state) const;

  std::string planPath(std::string_view plan_id) const;
  Error savePlan(const pb::UpdatePlan& plan) const;
  // A missing file, an id that is not a plain file name, a read or a decoding
  // failure are all errors; callers treat each as a missing plan.
  Result<pb::UpdatePlan> loadPlan(std::string_view plan_id) const;

  std::string sessionPath(std::string_view session_id) const;
  Error saveSession(const pb::ApplySessionRecord& session) const;
  Result<pb::ApplySessionRecord> loadSession(std::string_view session_id) const;

  // The session record with the latest started_at (no start time counts as
  // the Unix epoch; among equal times the file name that sorts first wins),
  // or none when no record loads. A missing "sessions" directory is none.
  Result<std::optional<pb::ApplySessionRecord>> latestSession() const;

  // Every session record that loads, in ascending order of file name; a
  // missing "sessions" directory holds none.
  Result<std::vector<pb::ApplySessionRecord>> sessions() const;

  // The ids of the session records ("<id>.pb" files, not directories), in
  // ascending order, without loading them.
  Result<std::vector<std::string>> sessionIDs() const;

  // The 32-byte seal key from "plan.key"; a missing, unreadable or
  // wrong-sized key is replaced by a new random one written with mode 0600.
  Result<std::string> planKey() const;

 private:
  StoreTriple t_;
};

// True for a non-empty text without "/", "\" or NUL that is not "." or "..":
// the only ids that may name a record file.
bool isPlainID(std::string_view id);

// Every character (one UTF-8 code point, or one byte that is not valid UTF-8)
// other than an ASCII letter, digit, ".", "_" or "-" becomes one "_".
std::string sanitizeStateName(std::string_view text);

// prefix + "-" + 16 lower-case hexadecimal digits of 8 random bytes.
std::string newID(std::string_view prefix);

// Fills `out` with bytes from the kernel's cryptographic random source.
Error randomBytes(void* out, size_t size);

// Creates `path` and its missing parents with mode 0755.
Error makeDirs(const std::string& path);

// The suffix of temporary files that name no writer: files of one apply's
// own (its journal in the staged root) and those of older versions.
inline constexpr const char* kTempSuffix = ".tmp";

// The temporary name atomicWrite gives `path` in this process:
// "<path>.tmp-<process id>". Several processes write files of one folder
// (every in-place root of a data directory shares its baseline and its
// summary), so a leftover is told from a write in flight by its writer.
std::string temporaryPathOf(const std::string& path);

// Removes the temporary files of `path` ("<path>.tmp-<process id>") whose
// writer has ended: what a write cut short left. A live writer's file is
// kept. Failures are ignored.
void removeDeadTemporaries(const std::string& path);

// Writes `bytes` to temporaryPathOf(`path`) with the permission bits of
// `mode` (at most 0777) set exactly, whatever the umask, then renames it over
// `path`, so readers see the old or the new whole file. A leftover of this
// process id is removed first: the new one is always created afresh (never
// inheriting an older file's wider permissions) and never through a link. A
// write that fails removes its temporary file.
Error atomicWrite(const std::string& path, std::string_view bytes, mode_t mode);

// The whole content of a file.
Result<std::string> readFile(const std::string& path);

// Of `sessions`, the one Store::latestSession picks; none when there are
// none.
std::optional<pb::ApplySessionRecord> latestSessionOf(std::vector<pb::ApplySessionRecord> sessions);

// Whether `a` ranks before `b` in that order: it started earlier, or at the
// same time with a file name that sorts later.
bool startedBefore(const pb::ApplySessionRecord& a, const pb::ApplySessionRecord& b);

}  // namespace quorix::updater
