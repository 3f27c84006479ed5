/*
 * Checks the default numbers, the filling of unset fields and the timing of checks. The timing
 * tests pass in or derive from one captured instant, so rows that sit exactly on a boundary do not
 * depend on how fast the test runs. Unset policies in the tables stand for the defaults, 24h after
 * a success and 1h after a failure.
 */
#include "quorix/sdk/policy.h"

#include <gtest/gtest.h>

namespace quorix::sdk {
namespace {

using namespace std::chrono_literals;

TEST(SdkPolicyTest, DefaultsAreTheDocumentedSeven) {
  Policy p = DefaultPolicy();
  EXPECT_EQ(p.CheckInterval, 24h);
  EXPECT_EQ(p.FailureRetryInterval, 1h);
  EXPECT_EQ(p.DocumentTimeout, 10s);
  EXPECT_EQ(p.IdleTimeout, 60s);
  EXPECT_EQ(p.MaxAttempts, 3);
  EXPECT_EQ(p.ParallelWorkers, 8);
  EXPECT_EQ(p.ChunkSize, 4194304);
}

// Negative values are replaced just like zero ones, while the 7 that was set survives.
TEST(SdkPolicyTest, WithDefaultsFillsOnlyZeroOrNegative) {
  Policy p;
  p.CheckInterval = -5s;
  p.MaxAttempts = 7;
  p.ChunkSize = -1;
  Policy f = p.WithDefaults();
  EXPECT_EQ(f.CheckInterval, 24h);
  EXPECT_EQ(f.MaxAttempts, 7);
  EXPECT_EQ(f.ChunkSize, 4194304);
  EXPECT_EQ(f.ParallelWorkers, 8);
}

TEST(SdkPolicyTest, ShouldCheck) {
  const TimePoint now = Policy::Now();
  // The -5s must act as 24h; taken literally it would make the 23h row due.
  Policy negative;
  negative.CheckInterval = -5s;
  Policy custom;
  custom.CheckInterval = 2h;
  custom.FailureRetryInterval = 10min;
  struct Case {
    const char* name;
    Policy policy;
    std::optional<Duration> ago;  // nullopt: never checked
    std::string result;
    bool due;
  } cases[] = {
      {"never checked, success", {}, std::nullopt, "success", true},
      {"never checked, failure", {}, std::nullopt, "failure", true},
      {"23h59m after success", {}, 23h + 59min, "success", false},
      {"24h after success", {}, 24h, "success", true},
      {"1h after failure (equal is due)", {}, 1h, "failure", true},
      {"59m after failure", {}, 59min, "failure", false},
      {"2h after available", {}, 2h, "available", false},
      {"result is case-sensitive", {}, 2h, "Failure", false},
      {"negative interval means 24h", negative, 23h, "success", false},
      {"custom success interval", custom, 2h, "fallback", true},
      {"custom failure interval", custom, 10min, "failure", true},
  };
  for (const auto& c : cases) {
    std::optional<TimePoint> last;
    // A row without an age leaves `last` empty, which is the never checked case.
    if (c.ago) last = now - *c.ago;
    EXPECT_EQ(c.policy.ShouldCheck(last, c.result, now), c.due) << c.name;
  }
}

TEST(SdkPolicyTest, NextAllowedAt) {
  // Two hours ago is already past the retry interval, yet the result is still last + 1h: the
  // method does not move a time in the past up to now.
  const TimePoint last = Policy::Now() - 2h;
  Policy p;
  EXPECT_EQ(p.NextAllowedAt(std::nullopt, "failure"), TimePoint{});
  EXPECT_EQ(p.NextAllowedAt(last, "success"), last + 24h);
  EXPECT_EQ(p.NextAllowedAt(last, "failure"), last + 1h);
}

}  // namespace
}  // namespace quorix::sdk
