/*
 * Exercises the update state by calling its mutators on fresh values and comparing the fields they
 * leave: sequence marks, per-source statistics and the skip list. Later tests pass the state
 * through the in-memory store and through JSON, where writer and reader are also checked against
 * each other. Each test builds its own state, so tests do not depend on their order, but within a
 * test the calls build on one another.
 */
#include "quorix/sdk/state.h"

#include <gtest/gtest.h>

#include "quorix/sdk/rfc3339.h"

namespace quorix::sdk {
namespace {

TEST(SdkStateTest, AcceptsSequence) {
  // An absent last value is not the same as 0: absent accepts -3, while a present 0 refuses -1.
  // Repeating the last number is accepted, as in 9 then 9.
  struct Case {
    std::optional<int64_t> last;
    int64_t seq;
    bool accepted;
  } cases[] = {
      {std::nullopt, -3, true}, {std::nullopt, 0, true}, {9, 9, true}, {9, 8, false}, {9, 10, true},
      {0, -1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AcceptsSequence(c.last, c.seq), c.accepted)
        << (c.last ? std::to_string(*c.last) : "absent") << " then " << c.seq;
  }
}

TEST(SdkStateTest, ObserversOnlyRaise) {
  UpdateState s;
  s.ObserveSequence(9);
  s.ObserveSequence(7);
  EXPECT_EQ(s.LastSeenSequence, 9);
  // With no earlier mark even -2 is recorded; a mark that started at 0 would have stayed there.
  s.ObserveFallbackSequence(-2);
  EXPECT_EQ(s.LastSeenFallbackSequence, -2);
  s.ObserveFallbackSequence(4);
  EXPECT_EQ(s.LastSeenFallbackSequence, 4);
  s.ObserveDirectorySequence(0);
  EXPECT_EQ(s.LastSeenDirectorySequence, 0);
  // The three marks are independent, so observing directory sequence 0 leaves this one at 9.
  EXPECT_EQ(s.LastSeenSequence, 9);
}

TEST(SdkStateTest, RecordSourceSuccessAndFailure) {
  UpdateState s;
  s.RecordSourceSuccess("", 100);
  s.RecordSourceFailure("");
  EXPECT_EQ(s, UpdateState{});  // empty keys record nothing

  s.RecordSourceFailure("a");
  s.RecordSourceFailure("a");
  // This reference is read again after later calls, so those must update the entry in place for
  // the expectations below to see them.
  const SourceStat& a = s.SourceStats->at("a");
  EXPECT_EQ(a.Failures, 2);
  EXPECT_EQ(a.ConsecutiveFailures, 2);
  EXPECT_TRUE(a.LastFailureAt.has_value());
  EXPECT_EQ(s.LastSuccessfulSourceKey, "");

  s.RecordSourceSuccess("a", 500);
  s.RecordSourceSuccess("a", 0);  // unmeasured keeps the last rate
  // A success resets only the consecutive count; the total of 2 failures stays.
  EXPECT_EQ(a.Successes, 2);
  EXPECT_EQ(a.ConsecutiveFailures, 0);
  EXPECT_EQ(a.Failures, 2);
  EXPECT_EQ(a.LastBytesPerSecond, 500);
  EXPECT_TRUE(a.LastSuccessAt.has_value());
  EXPECT_EQ(s.LastSuccessfulSourceKey, "a");

  // A later failure does not clear the key of the last source that worked.
  s.RecordSourceFailure("a");
  EXPECT_EQ(s.LastSuccessfulSourceKey, "a");
}

TEST(SdkStateTest, SkipKeepsAscendingWithoutRepeats) {
  UpdateState s;
  s.Skip(1013099);
  s.Skip(1012000);
  s.Skip(1013099);
  EXPECT_EQ(s.Skipped, (std::vector<int64_t>{1012000, 1013099}));
  EXPECT_TRUE(s.IsSkipped(1012000));
  EXPECT_FALSE(s.IsSkipped(1012001));
}

TEST(SdkStateTest, MemoryStateStore) {
  // A null initial state is held as an empty one, so Load gives a usable pointer.
  auto store = NewMemoryStateStore(nullptr);
  auto first = store->Load();
  ASSERT_TRUE(first.ok());
  ASSERT_NE(*first, nullptr);
  EXPECT_EQ(**first, UpdateState{});
  (*first)->Skip(5);
  EXPECT_EQ((*store->Load())->Skipped, std::vector<int64_t>{5});  // the same held state

  auto other = std::make_shared<UpdateState>();
  other->LastResult = "failure";
  EXPECT_TRUE(store->Save(other).ok());
  // This compares pointers, not contents: the store hands back the very object it was given.
  EXPECT_EQ(*store->Load(), other);
  // Saving null resets the store to an empty state.
  EXPECT_TRUE(store->Save(nullptr).ok());
  EXPECT_EQ(**store->Load(), UpdateState{});
}

TEST(SdkStateTest, JsonLeavesOutEmptyValues) {
  EXPECT_EQ(UpdateStateToJson(UpdateState{}), "{}");
  UpdateState s;
  s.LastCheckAt = *ParseRfc3339("2026-03-01T10:00:00.5Z");
  s.LastResult = "failure";
  s.LastSeenSequence = 12;
  // The zero counters are still written to the JSON, while the unset times and rate are left out.
  s.SourceStats.emplace()["https://a/"] = SourceStat{1, 0, 0, std::nullopt, std::nullopt, {}};
  s.Skipped = {3, 4};
  EXPECT_EQ(UpdateStateToJson(s),
            R"({"lastCheckAt":"2026-03-01T10:00:00.5Z","lastResult":"failure",)"
            R"("lastSeenSequence":12,"sourceStats":{"https://a/":{"successes":1,"failures":0,)"
            R"("consecutiveFailures":0}},"skipped":[3,4]})");
}

TEST(SdkStateTest, JsonRoundTripsAndReadsOffsets) {
  auto parsed = UpdateStateFromJson(
      R"({"lastCheckAt":"2026-03-01T12:00:00+02:00","lastResult":"success",)"
      R"("lastSeenFallbackSequence":4,"lastSeenDirectorySequence":2,)"
      R"("lastSuccessfulSourceKey":"service:eu","unknown":true,)"
      R"("sourceStats":{"service:eu":{"successes":2,"failures":1,"consecutiveFailures":0,)"
      R"("lastBytesPerSecond":900,"lastSuccessAt":"2026-03-01T10:00:00Z"}},"skipped":[7]})");
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  // 12:00 at +02:00 is the instant 10:00 UTC, and formatting gives it in UTC.
  EXPECT_EQ(FormatRfc3339(*parsed->LastCheckAt), "2026-03-01T10:00:00Z");
  EXPECT_EQ(parsed->LastSeenFallbackSequence, 4);
  EXPECT_FALSE(parsed->LastSeenSequence.has_value());
  EXPECT_EQ(parsed->SourceStats->at("service:eu").LastBytesPerSecond, 900);
  // The states are compared, not the texts, because the offset and the unknown key do not come
  // back.
  auto again = UpdateStateFromJson(UpdateStateToJson(*parsed));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *parsed);
}

TEST(SdkStateTest, JsonRefusesBadInput) {
  for (const char* text : {"", "[]", R"({"lastCheckAt":"yesterday"})", R"({"skipped":"x"})",
                           R"({"lastSeenSequence":"1"})"}) {
    EXPECT_FALSE(UpdateStateFromJson(text).ok()) << text;
  }
}

}  // namespace
}  // namespace quorix::sdk
