// Recording an apply session: its record, then its summary. The summary
// ("update_apply.json") describes the latest apply session of its place.
// Every process that records a session writes it -- the apply request, the
// worker at each phase and heartbeat, recovery -- so each write looks first
// whether a later session of the data directory keeps its summary in the
// same place, and looks and writes under one lock of the data directory:
// once a later session's summary is there, an earlier session never writes
// over it.
#pragma once

#include <google/protobuf/timestamp.pb.h>

#include <set>
#include <string>

#include "quorix/api/updater/v1/updater.pb.h"
#include "quorix/internal/errs/errs.h"
#include "quorix/internal/updater/store.h"

namespace quorix::updater {

// Beside the data directory's records; it orders the summary writes.
inline constexpr const char* kSummaryLockFile = "update_apply.lock";

class SessionRecorder {
 public:
  explicit SessionRecorder(const Store& store) : store_(store) {}

  // Sets `phase`, the heartbeat `now` and `error` (none clears it) in
  // `session`, saves the record and then writes its summary. Returns the
  // save's failure.
  Error Record(pb::ApplySessionRecord& session, pb::SessionPhase phase, const pb::Error* error,
               const google::protobuf::Timestamp& now);

  // Writes the summary of `record` (a record already saved) into
  // sessionSummaryDir unless a later session keeps its summary there. A
  // folder that does not exist (an install root that is gone) is not made.
  // Failures are ignored: the summary is for people and outside tools.
  void WriteSummary(const pb::ApplySessionRecord& record);

 private:
  bool LaterSessionThere(const pb::ApplySessionRecord& record);

  const Store& store_;
  // For the session last written: the ids of the records already seen to
  // be no later session of its place (what decides that never changes in a
  // record), so a heartbeat loads only records that are new since.
  std::string session_id_;
  std::set<std::string> not_later_;
  bool superseded_ = false;
};

}  // namespace quorix::updater
