/*
 * Pins the plan seal to fixed expected values and checks that it reacts to edits. A small plan,
 * whose encoding is short enough to write by hand, fixes the exact bytes that are sealed, while a
 * fuller one is sealed, changed in one way at a time and verified. Keys and plans are built
 * deterministically, so a failure points to a change in the encoding or the seal.
 */
#include "quorix/internal/updater/plan_seal.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace quorix::updater {
namespace {

// Gives 32 consecutive byte values from `first`: Key(0) is 0 to 31 and Key(1) is 1 to 32, so
// different arguments give different keys.
std::string Key(unsigned char first) {
  std::string key(32, '\0');
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(first + i);
  return key;
}

std::string Hex(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Going through unsigned char keeps bytes above 0x7F from becoming negative indexes; 0xAB gives
  // "ab".
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

pb::UpdatePlan SmallPlan() {
  pb::UpdatePlan plan;
  plan.set_plan_id("p");
  plan.set_code(7);
  plan.add_files()->set_name("a");
  return plan;
}

pb::UpdatePlan FullPlan() {
  pb::UpdatePlan plan = SmallPlan();
  plan.set_product("zub");
  plan.set_channel("stable");
  plan.set_version("1.2.0");
  plan.set_sequence(12);
  plan.set_remaining_hops(1);
  plan.mutable_created_at()->set_seconds(1000);
  plan.mutable_expires_at()->set_seconds(1000 + 86400);
  // This fills in the file SmallPlan already added, so the edits below can rely on files(0) and
  // its urls(0) being there.
  pb::PlannedFile* file = plan.mutable_files(0);
  file->set_size(42);
  file->set_sha256_hex("ab");
  file->add_urls("http://127.0.0.1/a");
  return plan;
}

// The seal is an HMAC-SHA-256 over the standard encoding with plan_hmac
// empty; the expected values were computed with another HMAC implementation
// over the bytes written out by hand.
TEST(PlanSeal, MatchesHmacOverStandardEncoding) {
  pb::UpdatePlan plan = SmallPlan();
  EXPECT_EQ(Hex(hmacPlan(Key(0), plan)),
            "696a57f55603b972be208dba87aa0148d21746ff48de354a7b4a1139ba6d09ce");
  // An old seal in the plan is not part of what is sealed.
  plan.set_plan_hmac("old seal");
  EXPECT_EQ(Hex(hmacPlan(Key(0), plan)),
            "696a57f55603b972be208dba87aa0148d21746ff48de354a7b4a1139ba6d09ce");

  // Fields a newer writer added (here field 100 = 5) are sealed after the
  // known ones, exactly as read.
  std::string bytes = std::string(
                          "\x0a\x01p\x28\x07\x62\x03\x0a\x01"
                          "a",
                          10) +
                      "\xa0\x06\x05";
  // In the bytes above, a0 06 is the varint tag 800, that is field 100 shifted left by 3 with wire
  // type 0, and 05 is its value. The literal is split before "a" because \x01a would be read as
  // one longer hex escape.
  pb::UpdatePlan read;
  ASSERT_TRUE(read.ParseFromString(bytes));
  EXPECT_EQ(Hex(hmacPlan(Key(0), read)),
            "306f1efbf40d4044834d59b1f5117e9aed5b4ed790c4c68150e503c3adaeea1e");
}

TEST(PlanSeal, AnyUnsealedChangeFailsVerification) {
  const std::string key = Key(1);
  pb::UpdatePlan sealed = FullPlan();
  sealed.set_plan_hmac(hmacPlan(key, sealed));
  ASSERT_TRUE(verifyPlan(key, sealed));
  EXPECT_FALSE(verifyPlan(Key(2), sealed)) << "another data directory's key";

  const std::pair<const char*, std::function<void(pb::UpdatePlan&)>> edits[] = {
      {"downloaded", [](pb::UpdatePlan& p) { p.mutable_files(0)->set_downloaded(true); }},
      {"local path", [](pb::UpdatePlan& p) { p.mutable_files(0)->set_local_path("/x"); }},
      {"url", [](pb::UpdatePlan& p) { p.mutable_files(0)->set_urls(0, "http://evil/a"); }},
      {"digest", [](pb::UpdatePlan& p) { p.mutable_files(0)->set_sha256_hex("cd"); }},
      {"expiry", [](pb::UpdatePlan& p) { p.mutable_expires_at()->set_seconds(1 << 30); }},
      {"mandatory", [](pb::UpdatePlan& p) { p.set_mandatory(true); }},
      {"extra file", [](pb::UpdatePlan& p) { p.add_files()->set_name("b"); }},
      {"seal cut short", [](pb::UpdatePlan& p) { p.mutable_plan_hmac()->pop_back(); }},
      {"seal missing", [](pb::UpdatePlan& p) { p.clear_plan_hmac(); }},
      {"seal flipped", [](pb::UpdatePlan& p) { (*p.mutable_plan_hmac())[31] ^= 1; }},
  };
  // Each edit works on a fresh copy of the sealed plan, so no edit hides the effect of another.
  for (const auto& [what, edit] : edits) {
    SCOPED_TRACE(what);
    pb::UpdatePlan changed = sealed;
    edit(changed);
    EXPECT_FALSE(verifyPlan(key, changed));
    // The old seal is ignored when sealing, so this works even after the edits that damaged or
    // removed it.
    changed.set_plan_hmac(hmacPlan(key, changed));
    EXPECT_TRUE(verifyPlan(key, changed)) << "resealing with the same key restores it";
  }
}

}  // namespace
}  // namespace quorix::updater
