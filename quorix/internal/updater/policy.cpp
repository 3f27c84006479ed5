/*
 * Decides when the next update check is due and provides the timestamp arithmetic for it. The
 * policy is first turned into two intervals in nanoseconds, the last result selects one of them,
 * and that interval is added to the last check time and compared with now. Sums are formed in 128
 * bits and saturate at the 64-bit limits, so extreme stored values cannot wrap round to the other
 * end of time.
 */
#include "quorix/internal/updater/policy.h"

#include <limits>

namespace quorix::updater {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kDefaultAfterSuccess = 24 * 3600 * kNanosPerSecond;
constexpr int64_t kDefaultAfterFailure = 3600 * kNanosPerSecond;
constexpr int64_t kFloor = 300 * kNanosPerSecond;
// The zero time of a record written by a host that stores "no time" as the
// first instant of year 1.
constexpr int64_t kYearOneSeconds = -62135596800;

// A duration as nanoseconds, saturating instead of overflowing.
int64_t Nanos(const google::protobuf::Duration& d) {
  // Widening before the multiplication matters: an int64_t holds only about 292 years of
  // nanoseconds, far less than the seconds field can express.
  const __int128 n = static_cast<__int128>(d.seconds()) * kNanosPerSecond + d.nanos();
  if (n > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (n < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(n);
}

int64_t Clamp(bool present, const google::protobuf::Duration& value, int64_t fallback) {
  if (!present) return fallback;
  const int64_t n = Nanos(value);
  // A policy can lengthen an interval freely but not go below the floor: 60 seconds, zero or a
  // negative value all become 300 seconds.
  return n < kFloor ? kFloor : n;
}

}  // namespace

IntervalPair clampPolicy(const pb::CheckPolicy* policy) {
  if (policy == nullptr) return {kDefaultAfterSuccess, kDefaultAfterFailure};
  return {Clamp(policy->has_after_success(), policy->after_success(), kDefaultAfterSuccess),
          Clamp(policy->has_after_failure(), policy->after_failure(), kDefaultAfterFailure)};
}

bool isFailureResult(pb::LastResult result) { return result == pb::LAST_RESULT_FAILED; }

CheckDue shouldCheck(const std::optional<Timestamp>& last_check, pb::LastResult last_result,
                     const pb::CheckPolicy* policy, bool force, const Timestamp& now) {
  const IntervalPair pair = clampPolicy(policy);
  // Results other than a failure, including an unset one, use the interval for success.
  const int64_t interval = isFailureResult(last_result) ? pair.after_failure : pair.after_success;
  // Without an earlier check there is nothing to count from, so a check is due and no next time is
  // given.
  if (!last_check) return {true, std::nullopt};
  const Timestamp next = addNanos(*last_check, interval);
  if (force) return {true, next};
  return {compareTimes(now, next) >= 0, next};
}

std::optional<Timestamp> lastCheckTime(const pb::PersistedState& state) {
  if (!state.has_last_check_at()) return std::nullopt;
  const Timestamp& t = state.last_check_at();
  if (t.seconds() == kYearOneSeconds && t.nanos() == 0) return std::nullopt;
  return t;
}

Timestamp addNanos(const Timestamp& ts, int64_t nanos) {
  __int128 total = static_cast<__int128>(ts.seconds()) * kNanosPerSecond + ts.nanos() + nanos;
  __int128 seconds = total / kNanosPerSecond;
  __int128 rest = total % kNanosPerSecond;
  // Division truncates toward zero, while nanos must lie in 0 to 999999999 for compareTimes to
  // order correctly. A total of -1 gives seconds 0 and rest -1, which becomes seconds -1 and nanos
  // 999999999.
  if (rest < 0) {
    rest += kNanosPerSecond;
    seconds -= 1;
  }
  Timestamp out;
  if (seconds > std::numeric_limits<int64_t>::max()) {
    out.set_seconds(std::numeric_limits<int64_t>::max());
    out.set_nanos(kNanosPerSecond - 1);
  } else if (seconds < std::numeric_limits<int64_t>::min()) {
    // Nanos stays 0 here, which makes this the earliest value, as the branch above gives the
    // latest.
    out.set_seconds(std::numeric_limits<int64_t>::min());
  } else {
    out.set_seconds(static_cast<int64_t>(seconds));
    out.set_nanos(static_cast<int32_t>(rest));
  }
  return out;
}

int compareTimes(const Timestamp& a, const Timestamp& b) {
  if (a.seconds() != b.seconds()) return a.seconds() < b.seconds() ? -1 : 1;
  if (a.nanos() != b.nanos()) return a.nanos() < b.nanos() ? -1 : 1;
  return 0;
}

sdk::TimePoint toTimePoint(const Timestamp& ts) {
  const __int128 n = static_cast<__int128>(ts.seconds()) * kNanosPerSecond + ts.nanos();
  const int64_t clamped =
      n > std::numeric_limits<int64_t>::max()   ? std::numeric_limits<int64_t>::max()
      : n < std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::min()
                                                : static_cast<int64_t>(n);
  return sdk::TimePoint(sdk::Duration(clamped));
}

Timestamp toTimestamp(sdk::TimePoint t) {
  return addNanos(Timestamp(), t.time_since_epoch().count());
}

}  // namespace quorix::updater
