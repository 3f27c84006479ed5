/*
 * Checks how the legacy JSON state document is turned into a PersistedState message.
 * MapLegacyLastResult is tested on single result words, and ParseLegacyState on whole documents: a
 * full one, ones that must give an empty state, and ones with absent values or unusual time forms.
 * The tests share no state, so their order does not matter.
 */
#include "quorix/internal/updater/legacy.h"

#include <gtest/gtest.h>

namespace quorix::updater {
namespace {

namespace pb = quorix::updater::v1;

TEST(UpdaterLegacy, ResultWords) {
  // The match is exact: a capital letter or a leading space makes a word unknown, and unknown
  // words map to UNSPECIFIED rather than FAILED.
  const std::pair<const char*, pb::LastResult> cases[] = {
      {"up-to-date", pb::LAST_RESULT_UP_TO_DATE},
      {"success", pb::LAST_RESULT_UP_TO_DATE},
      {"available", pb::LAST_RESULT_UPDATE_AVAILABLE},
      {"update-available", pb::LAST_RESULT_UPDATE_AVAILABLE},
      {"fallback", pb::LAST_RESULT_FALLBACK_REQUIRED},
      {"throttled", pb::LAST_RESULT_THROTTLED},
      {"error", pb::LAST_RESULT_FAILED},
      {"failure", pb::LAST_RESULT_FAILED},
      {"no-artifact", pb::LAST_RESULT_FAILED},
      {"applied", pb::LAST_RESULT_APPLIED},
      {"Success", pb::LAST_RESULT_UNSPECIFIED},
      {"APPLIED", pb::LAST_RESULT_UNSPECIFIED},
      {" success", pb::LAST_RESULT_UNSPECIFIED},
      {"", pb::LAST_RESULT_UNSPECIFIED},
  };
  for (const auto& [word, result] : cases) EXPECT_EQ(MapLegacyLastResult(word), result) << word;
}

TEST(UpdaterLegacy, FullDocument) {
  // Two sequence keys are spelled in a different letter case and must still be found.
  const pb::PersistedState s = ParseLegacyState(R"({
    "lastCheckAt": "2024-03-01T12:30:45.5+01:00",
    "lastResult": "available",
    "LastSeenSequence": 12,
    "lastseendirectorysequence": 3,
    "lastSeenFallbackSequence": 4,
    "skipped": [1013000, 1012000],
    "lastSuccessfulSourceKey": "service:x",
    "sourceStats": {"a": {"failures": 2}}
  })");
  EXPECT_EQ(s.last_check_at().seconds(), 1709292645);  // 11:30:45Z
  EXPECT_EQ(s.last_check_at().nanos(), 500000000);
  EXPECT_EQ(s.last_result(), pb::LAST_RESULT_UPDATE_AVAILABLE);
  EXPECT_EQ(s.last_seen_sequence(), 12);
  EXPECT_EQ(s.last_seen_directory_sequence(), 3);
  EXPECT_EQ(s.last_seen_fallback_sequence(), 4);
  ASSERT_EQ(s.skipped_codes_size(), 2);
  EXPECT_EQ(s.skipped_codes(0), 1013000);
  EXPECT_EQ(s.skipped_codes(1), 1012000);
}

TEST(UpdaterLegacy, DocumentsThatGiveAnEmptyState) {
  // A single member of the wrong type or range voids the document instead of being skipped;
  // 18446744073709551615, for one, is above the int64_t maximum.
  for (const char* doc :
       {"", "not json", "[1,2]", "null", R"({"lastSeenSequence":"7"})",
        R"({"lastSeenSequence":1.5})", R"({"skipped":[1,"x"]})", R"({"lastCheckAt":"yesterday"})",
        R"({"lastCheckAt":"2024-02-30T00:00:00Z"})", R"({"lastResult":3})",
        R"({"lastSeenSequence":18446744073709551615})"}) {
    SCOPED_TRACE(doc);
    const pb::PersistedState s = ParseLegacyState(doc);
    // Zero encoded bytes mean that no field holds anything to store, so one check covers them all.
    EXPECT_EQ(s.ByteSizeLong(), 0u);
  }
}

TEST(UpdaterLegacy, ZeroTimeAndNullsCountAsAbsent) {
  const pb::PersistedState s = ParseLegacyState(
      R"({"lastCheckAt":"0001-01-01T00:00:00Z","skipped":null,"lastResult":null,"lastSeenSequence":2})");
  EXPECT_FALSE(s.has_last_check_at());
  EXPECT_EQ(s.skipped_codes_size(), 0);
  EXPECT_EQ(s.last_seen_sequence(), 2);
}

TEST(UpdaterLegacy, TimeForms) {
  const std::pair<const char*, int64_t> cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2000-02-29T23:59:59Z", 951868799},
      {"1969-12-31T23:00:00-01:00", 0},
      {"2024-01-01T00:00:00.123456789123Z", 1704067200},
  };
  for (const auto& [text, seconds] : cases) {
    const pb::PersistedState s =
        ParseLegacyState(std::string(R"({"lastCheckAt":")") + text + "\"}");
    // An absent time would also read as 0 seconds, the value two cases expect, so presence is
    // asserted first.
    ASSERT_TRUE(s.has_last_check_at()) << text;
    EXPECT_EQ(s.last_check_at().seconds(), seconds) << text;
  }
}

}  // namespace
}  // namespace quorix::updater
