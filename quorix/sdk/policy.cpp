/*
 * Fills the gaps in a policy and decides when the next update check is due. ShouldCheck and
 * NextAllowedAt both take their interval from intervalFor, so they agree on the moment a check
 * becomes due. The defaults are applied again on each call there, so neither method needs
 * WithDefaults to have run first.
 */
#include "quorix/sdk/policy.h"

#include <type_traits>

namespace quorix::sdk {

using namespace std::chrono_literals;

Policy DefaultPolicy() {
  Policy p;
  p.CheckInterval = 24h;
  p.FailureRetryInterval = 1h;
  p.DocumentTimeout = 10s;
  p.IdleTimeout = 60s;
  p.MaxAttempts = 3;
  p.ParallelWorkers = 8;
  p.ChunkSize = 4 * 1024 * 1024;
  return p;
}

Policy Policy::WithDefaults() const {
  const Policy d = DefaultPolicy();
  Policy p = *this;
  // Compares with the value-initialized zero of the field's own type, so one lambda serves
  // durations and integers; decltype(v) is a reference, which cannot be built that way.
  auto fill = [](auto& v, auto def) {
    if (v <= std::remove_reference_t<decltype(v)>{}) v = def;
  };
  fill(p.CheckInterval, d.CheckInterval);
  fill(p.FailureRetryInterval, d.FailureRetryInterval);
  fill(p.DocumentTimeout, d.DocumentTimeout);
  fill(p.IdleTimeout, d.IdleTimeout);
  fill(p.MaxAttempts, d.MaxAttempts);
  fill(p.ParallelWorkers, d.ParallelWorkers);
  fill(p.ChunkSize, d.ChunkSize);
  return p;
}

Duration Policy::normalizedSuccess() const {
  return CheckInterval > Duration::zero() ? CheckInterval : DefaultPolicy().CheckInterval;
}

Duration Policy::normalizedFailure() const {
  return FailureRetryInterval > Duration::zero() ? FailureRetryInterval
                                                 : DefaultPolicy().FailureRetryInterval;
}

// The match is exact: "Failure" or "available" gets the success interval.
Duration Policy::intervalFor(const std::string& last_result) const {
  return last_result == "failure" ? normalizedFailure() : normalizedSuccess();
}

bool Policy::ShouldCheck(const std::optional<TimePoint>& last_check, const std::string& last_result,
                         TimePoint now) const {
  if (!last_check) return true;
  // An age equal to the interval is due: with the defaults, exactly 1h after a failure passes.
  return now - *last_check >= intervalFor(last_result);
}

TimePoint Policy::NextAllowedAt(const std::optional<TimePoint>& last_check,
                                const std::string& last_result) const {
  if (!last_check) return TimePoint{};
  return *last_check + intervalFor(last_result);
}

}  // namespace quorix::sdk
