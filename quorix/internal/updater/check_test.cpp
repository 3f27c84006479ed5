/*
 * Checks the helpers behind the check operation on fixed inputs, with no engine, network or disk:
 * how failure text is classified, which keys are kept, how a digest is decoded and which parts of
 * the stored state are handed on.
 */
#include "quorix/internal/updater/check.h"

#include <gtest/gtest.h>

#include <string>

namespace quorix::updater {
namespace {

TEST(CheckFailureClassification, LastMatchingWordWins) {
  struct Case {
    std::string text;
    pb::ErrorCode code;
    bool retryable;
  };
  // The rows with two phrases fix the precedence: swapping "older than last seen" and "no
  // artifact" in the text changes nothing, since the order of the tests decides and not the
  // position in the text.
  const Case cases[] = {
      {"no usable index source (2 attempted)", pb::ERROR_CODE_NETWORK, true},
      {"", pb::ERROR_CODE_NETWORK, true},
      {"bad signature", pb::ERROR_CODE_SIGNATURE, false},
      {"could not verify envelope", pb::ERROR_CODE_SIGNATURE, false},
      {"Signature", pb::ERROR_CODE_NETWORK, true},  // case-sensitive
      {"sequence 3 older than last seen", pb::ERROR_CODE_ROLLBACK_REJECTED, false},
      {"no artifact matches selectors", pb::ERROR_CODE_SELECTOR_NO_MATCH, false},
      {"older than last seen; no artifact", pb::ERROR_CODE_SELECTOR_NO_MATCH, false},
      {"no artifact; older than last seen", pb::ERROR_CODE_SELECTOR_NO_MATCH, false},
      {"signature older than last seen", pb::ERROR_CODE_ROLLBACK_REJECTED, false},
      {"verify: no artifact", pb::ERROR_CODE_SELECTOR_NO_MATCH, false},
  };
  for (const Case& c : cases) {
    // Adds the text to a failure message, as the rows share the same two expectations.
    SCOPED_TRACE(c.text);
    const Classification got = classifyCheckFailure(c.text);
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.retryable, c.retryable);
  }
}

TEST(CheckPieces, TrustedKeysKeepOnlyWholeKeysAndTheLaterOfTwo) {
  pb::ClientProfile profile;
  const auto add = [&](const std::string& id, const std::string& key) {
    auto* k = profile.add_trusted_keys();
    k->set_key_id(id);
    k->set_public_key(key);
  };
  add("short", std::string(31, 'a'));
  add("long", std::string(33, 'a'));
  add("twice", std::string(32, '1'));
  add("twice", std::string(32, '2'));
  add("twice", std::string(5, '3'));  // skipped: does not replace the second
  const sdk::TrustedKeys keys = trustedKeys(profile);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys.at("twice"), std::string(32, '2'));
}

TEST(CheckPieces, HexDigestDecodingStopsAtTheFirstBadPair) {
  // The explicit length 3 is needed: without it the string would end at the leading zero byte.
  EXPECT_EQ(decodeHexPrefix("00ffAb"), std::string("\x00\xff\xab", 3));
  // Decoding stops at "1g", so the valid pair "2b" after it is not read.
  EXPECT_EQ(decodeHexPrefix("0a1g2b"), "\x0a");
  EXPECT_EQ(decodeHexPrefix("abc"), "\xab");
  EXPECT_EQ(decodeHexPrefix("zz"), "");
}

TEST(CheckPieces, StateForTheInProcessCheck) {
  pb::PersistedState state;
  // An empty record has zero sequences, which must come out as unset and not as zero.
  EXPECT_EQ(engineStateToSDK(state), sdk::UpdateState());
  state.mutable_last_check_at()->set_seconds(100);
  state.set_last_result(pb::LAST_RESULT_FAILED);
  state.set_last_seen_sequence(4);
  state.set_last_seen_directory_sequence(5);
  state.set_last_seen_fallback_sequence(6);
  state.add_skipped_codes(30);
  state.add_skipped_codes(10);
  const sdk::UpdateState got = engineStateToSDK(state);
  // 100 seconds are 100 * 1000000000 ticks, so the time point counts nanoseconds.
  EXPECT_EQ(got.LastCheckAt->time_since_epoch().count(), 100000000000);
  // The stored result was FAILED, but it is not handed on.
  EXPECT_EQ(got.LastResult, "");
  EXPECT_EQ(got.LastSeenSequence, 4);
  EXPECT_EQ(got.LastSeenDirectorySequence, 5);
  EXPECT_EQ(got.LastSeenFallbackSequence, 6);
  // The stored order is kept, not sorted.
  EXPECT_EQ(got.Skipped, (std::vector<int64_t>{30, 10}));
  EXPECT_FALSE(got.SourceStats.has_value());
}

}  // namespace
}  // namespace quorix::updater
