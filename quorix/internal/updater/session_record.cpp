#include "quorix/internal/updater/session_record.h"

#include <sys/stat.h>

#include "quorix/internal/file_lock/file_lock.h"
#include "quorix/internal/updater/apply.h"
#include "quorix/internal/updater/relpath.h"
#include "quorix/internal/updater/same_place.h"

namespace quorix::updater {
namespace {

// Whether `other` started after `record` and keeps its summary in the same
// place: the file describes the latest session of its place, so `record`
// (an older session settled late, say) must not overwrite it.
bool LaterThere(const std::string& data_dir, const pb::ApplySessionRecord& record,
                const pb::ApplySessionRecord& other) {
  return other.session_id() != record.session_id() && startedBefore(record, other) &&
         samePlace(sessionSummaryDir(data_dir, other), sessionSummaryDir(data_dir, record));
}

}  // namespace

bool SessionRecorder::LaterSessionThere(const pb::ApplySessionRecord& record) {
  if (record.session_id() != session_id_) {
    session_id_ = record.session_id();
    not_later_.clear();
    superseded_ = false;
  }
  if (superseded_) return true;
  auto ids = store_.sessionIDs();
  if (!ids.ok()) return false;
  for (const std::string& id : *ids) {
    if (id == record.session_id() || not_later_.contains(id)) continue;
    auto other = store_.loadSession(id);
    if (!other.ok()) continue;  // looked at again next time
    if (LaterThere(store_.dataDir(), record, *other)) {
      superseded_ = true;
      return true;
    }
    not_later_.insert(id);
  }
  return false;
}

Error SessionRecorder::Record(pb::ApplySessionRecord& session, pb::SessionPhase phase,
                              const pb::Error* error, const google::protobuf::Timestamp& now) {
  session.set_phase(phase);
  *session.mutable_heartbeat_at() = now;
  if (error != nullptr) {
    *session.mutable_error() = *error;
  } else {
    session.clear_error();
  }
  const Error saved = store_.saveSession(session);
  WriteSummary(session);
  return saved;
}

void SessionRecorder::WriteSummary(const pb::ApplySessionRecord& record) {
  const std::string dir = sessionSummaryDir(store_.dataDir(), record);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  // Without the lock (a data directory that cannot hold it) the write is
  // still made, as it was before any lock.
  auto lock = file_lock::FileLock::Take(joinPath(store_.dataDir(), kSummaryLockFile),
                                        file_lock::FileLock::Wait::kYes);
  if (LaterSessionThere(record)) return;
  (void)writeLegacyJSONSession(dir, record);
}

}  // namespace quorix::updater
