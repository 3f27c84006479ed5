/*
 * Checks the interval rules against fixed times: `now` is passed in like the last check time, so
 * no case depends on the real clock. Two tests walk tables whose rows go through clampPolicy and
 * shouldCheck, and SCOPED_TRACE puts the row's text into a failure message. The other two cover a
 * missing or zero last check time and the arithmetic where seconds overflow or borrow.
 */
#include "quorix/internal/updater/policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorix::updater {
namespace {

// Rows are in seconds and IntervalPair in nanoseconds, so an expected 300 is compared as
// 300000000000.
constexpr int64_t kS = 1000000000;
constexpr int64_t kTen = 1800000000;  // some day at 10:00:00 UTC, in seconds

Timestamp At(int64_t seconds, int32_t nanos = 0) {
  Timestamp t;
  t.set_seconds(seconds);
  t.set_nanos(nanos);
  return t;
}

// An argument left out leaves its field unset, which is not the same as 0: unset gives the
// default, 0 the floor of 300 s.
pb::CheckPolicy Policy(std::optional<int64_t> success, std::optional<int64_t> failure) {
  pb::CheckPolicy p;
  if (success) p.mutable_after_success()->set_seconds(*success);
  if (failure) p.mutable_after_failure()->set_seconds(*failure);
  return p;
}

TEST(CheckInterval, ClampPolicy) {
  struct Case {
    const char* what;
    std::optional<pb::CheckPolicy> policy;
    int64_t success, failure;  // seconds
  };
  // Nanoseconds count on both sides of the floor: 299.999999999 s rises to 300 s, while
  // 300.000000001 s is kept and must not be cut to whole seconds.
  pb::CheckPolicy fraction;
  fraction.mutable_after_success()->set_seconds(299);
  fraction.mutable_after_success()->set_nanos(999999999);
  fraction.mutable_after_failure()->set_seconds(300);
  fraction.mutable_after_failure()->set_nanos(1);
  const Case cases[] = {
      {"no policy", std::nullopt, 86400, 3600},
      {"policy without values", Policy(std::nullopt, std::nullopt), 86400, 3600},
      {"host values win", Policy(7200, 600), 7200, 600},
      {"floor", Policy(10, 299), 300, 300},
      {"zero and negative", Policy(0, -5), 300, 300},
      {"each value on its own", Policy(std::nullopt, 900), 86400, 900},
      {"beyond a day", Policy(7 * 86400, 2 * 86400), 7 * 86400, 2 * 86400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const IntervalPair pair = clampPolicy(c.policy ? &*c.policy : nullptr);
    EXPECT_EQ(pair.after_success, c.success * kS);
    EXPECT_EQ(pair.after_failure, c.failure * kS);
  }
  const IntervalPair fine = clampPolicy(&fraction);
  EXPECT_EQ(fine.after_success, 300 * kS);
  EXPECT_EQ(fine.after_failure, 300 * kS + 1);
}

TEST(CheckInterval, ShouldCheck) {
  const pb::CheckPolicy day_hour = Policy(86400, 3600);
  const pb::CheckPolicy ten_seconds = Policy(10, 10);
  struct Case {
    const char* what;
    std::optional<Timestamp> last;
    pb::LastResult result;
    const pb::CheckPolicy* policy;
    bool force;
    Timestamp now;
    bool may_run;
    std::optional<Timestamp> next;
  };
  // The limit is inclusive: 3600 s after a failure may run, a nanosecond sooner may not. With
  // force the next time is still the last check plus the interval, and a `now` before the last
  // check waits until that same time.
  const Case cases[] = {
      {"never checked", std::nullopt, pb::LAST_RESULT_FAILED, &day_hour, false, At(kTen), true,
       std::nullopt},
      {"one second early after a failure", At(kTen), pb::LAST_RESULT_FAILED, &day_hour, false,
       At(kTen + 3599), false, At(kTen + 3600)},
      {"a nanosecond early", At(kTen), pb::LAST_RESULT_FAILED, &day_hour, false,
       At(kTen + 3599, 999999999), false, At(kTen + 3600)},
      {"exactly at the next time", At(kTen), pb::LAST_RESULT_FAILED, &day_hour, false,
       At(kTen + 3600), true, At(kTen + 3600)},
      {"throttled measures the success interval", At(kTen), pb::LAST_RESULT_THROTTLED, &day_hour,
       false, At(kTen + 5400), false, At(kTen + 86400)},
      {"up to date without policy", At(kTen), pb::LAST_RESULT_UP_TO_DATE, nullptr, false,
       At(kTen + 86399), false, At(kTen + 86400)},
      {"failure without policy", At(kTen), pb::LAST_RESULT_FAILED, nullptr, false, At(kTen + 3600),
       true, At(kTen + 3600)},
      {"force runs whatever the interval", At(kTen), pb::LAST_RESULT_UPDATE_AVAILABLE, &day_hour,
       true, At(kTen + 1), true, At(kTen + 86400)},
      {"floor of 300 s", At(kTen), pb::LAST_RESULT_UP_TO_DATE, &ten_seconds, false, At(kTen + 299),
       false, At(kTen + 300)},
      {"clock set back", At(kTen), pb::LAST_RESULT_UP_TO_DATE, nullptr, false, At(kTen - 86400),
       false, At(kTen + 86400)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CheckDue due = shouldCheck(c.last, c.result, c.policy, c.force, c.now);
    EXPECT_EQ(due.may_run, c.may_run);
    // Stops the test on a mismatch, as the lines below would otherwise read an empty optional.
    ASSERT_EQ(due.next_allowed_at.has_value(), c.next.has_value());
    if (c.next) {
      EXPECT_EQ(due.next_allowed_at->DebugString(), c.next->DebugString());
    }
  }
}

TEST(CheckInterval, LastCheckTimeTreatsTheZeroTimeAsNone) {
  pb::PersistedState state;
  EXPECT_FALSE(lastCheckTime(state));
  *state.mutable_last_check_at() = At(-62135596800);
  EXPECT_FALSE(lastCheckTime(state));
  *state.mutable_last_check_at() = At(kTen, 5);
  ASSERT_TRUE(lastCheckTime(state));
  EXPECT_EQ(lastCheckTime(state)->nanos(), 5);
}

TEST(CheckInterval, TimeArithmeticSaturates) {
  // INT64_MAX - 1 plus 5 would pass the largest second count, so the sum stays at the maximum.
  const Timestamp far = addNanos(At(INT64_MAX - 1), 5 * kS);
  EXPECT_EQ(far.seconds(), INT64_MAX);
  // 100 - 200 is -100 ns; nanos may not be negative, so one second is borrowed: 10 s becomes 9 s
  // and 999999900 ns.
  const Timestamp back = addNanos(At(10, 100), -200);
  EXPECT_EQ(back.seconds(), 9);
  EXPECT_EQ(back.nanos(), 999999900);
  EXPECT_EQ(toTimestamp(toTimePoint(At(kTen, 42))).DebugString(), At(kTen, 42).DebugString());
}

}  // namespace
}  // namespace quorix::updater
