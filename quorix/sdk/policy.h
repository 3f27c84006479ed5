// How often update checks run and how documents and artifacts are fetched.
// Any value of zero or below means "use the default".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace quorix::sdk {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

struct Policy {
  // Minimum time between two checks after a check that did not fail.
  Duration CheckInterval{0};
  // Minimum time between two checks after a failed check.
  Duration FailureRetryInterval{0};
  // Deadline of one document fetch.
  Duration DocumentTimeout{0};
  // Longest silence a transfer may see before it is abandoned.
  Duration IdleTimeout{0};
  // Download attempts per artifact mirror.
  int64_t MaxAttempts = 0;
  // Range requests in flight in a parallel download.
  int64_t ParallelWorkers = 0;
  // Size of one range in a parallel download, in bytes.
  int64_t ChunkSize = 0;

  // True when a check is due: never checked, or the interval for the last
  // result ("failure" picks the retry interval) has fully elapsed.
  bool ShouldCheck(const std::optional<TimePoint>& last_check, const std::string& last_result,
                   TimePoint now = Now()) const;
  // Earliest time of the next check; the zero time when never checked.
  TimePoint NextAllowedAt(const std::optional<TimePoint>& last_check,
                          const std::string& last_result) const;

  // This policy with every value of zero or below replaced by its default.
  Policy WithDefaults() const;

  static TimePoint Now() {
    return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  }

 private:
  Duration normalizedSuccess() const;
  Duration normalizedFailure() const;
  Duration intervalFor(const std::string& last_result) const;
};

Policy DefaultPolicy();

}  // namespace quorix::sdk
