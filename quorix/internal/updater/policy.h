// The sidecar's own check interval: how long after a check the next unforced
// one may run. The host may lengthen or shorten the intervals, never below
// the floor that Capabilities advertises.
#pragma once

#include <google/protobuf/timestamp.pb.h>

#include <cstdint>
#include <optional>

#include "quorix/api/updater/v1/updater.pb.h"
#include "quorix/sdk/policy.h"

namespace quorix::updater {

namespace pb = quorix::updater::v1;
using Timestamp = google::protobuf::Timestamp;

// Interval lengths in nanoseconds.
struct IntervalPair {
  int64_t after_success = 0;
  int64_t after_failure = 0;
};

// 24 h / 1 h unless the policy holds a value; a value present is raised to
// at least 300 s (zero and negative values included). Each value on its own.
IntervalPair clampPolicy(const pb::CheckPolicy* policy);

struct CheckDue {
  bool may_run = false;
  std::optional<Timestamp> next_allowed_at;  // none before the first check
};

// Whether a check may run at `now`: always with `force` or without a last
// check; else from the next allowed time on (the after-failure interval
// after LAST_RESULT_FAILED, the after-success one after any other result).
CheckDue shouldCheck(const std::optional<Timestamp>& last_check, pb::LastResult last_result,
                     const pb::CheckPolicy* policy, bool force, const Timestamp& now);

// The state's last check time; none when absent or the zero time.
std::optional<Timestamp> lastCheckTime(const pb::PersistedState& state);

bool isFailureResult(pb::LastResult result);

sdk::TimePoint toTimePoint(const Timestamp& ts);
Timestamp toTimestamp(sdk::TimePoint t);

// `ts` plus `nanos`, saturating at the ends of the representable range.
Timestamp addNanos(const Timestamp& ts, int64_t nanos);

// -1, 0 or 1 as `a` is before, equal to or after `b`.
int compareTimes(const Timestamp& a, const Timestamp& b);

}  // namespace quorix::updater
