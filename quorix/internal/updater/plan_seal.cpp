/*
 * Computes a plan's keyed seal from its serialized bytes and verifies a stored seal by computing
 * it again and comparing.
 */
#include "quorix/internal/updater/plan_seal.h"

#include "quorix/internal/crypto/libcrypto.h"

namespace quorix::updater {

std::string hmacPlan(std::string_view key, const pb::UpdatePlan& plan) {
  pb::UpdatePlan unsealed = plan;
  // The seal cannot cover itself, so it is cleared on a copy; the caller's plan keeps its own.
  unsealed.clear_plan_hmac();
  std::string bytes;
  unsealed.SerializeToString(&bytes);

  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_size = 0;
  const crypto::LibCrypto& lib = crypto::Library();
  lib.hmac(lib.sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), mac, &mac_size);
  return std::string(reinterpret_cast<const char*>(mac), mac_size);
}

bool verifyPlan(std::string_view key, const pb::UpdatePlan& plan) {
  const std::string expected = hmacPlan(key, plan);
  const std::string& given = plan.plan_hmac();
  // The comparison below reads expected.size() bytes from both strings, so the lengths must match
  // first.
  if (given.size() != expected.size()) return false;
  return crypto::Library().memcmp(given.data(), expected.data(), expected.size()) == 0;
}

}  // namespace quorix::updater
