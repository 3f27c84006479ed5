// Pieces of the check operation that stand on their own: how a failed check
// is classified, which trusted keys and state the in-process check gets, and
// how an available update becomes the host's answer and a stored plan. The
// operation itself is Engine::handleCheck.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quorix/api/updater/v1/updater.pb.h"
#include "quorix/internal/inprocess/updater.h"
#include "quorix/sdk/state.h"
#include "quorix/sdk/trusted_keys.h"

namespace quorix::updater {

namespace pb = quorix::updater::v1;

struct Classification {
  pb::ErrorCode code = pb::ERROR_CODE_NETWORK;
  bool retryable = true;
};

// A failed forced check by the words of its text: network and retryable,
// unless it speaks of a signature, a rollback or a missing artifact (the
// last matching of these wins).
Classification classifyCheckFailure(std::string_view text);

// Whether `text` contains one of `words` (case-sensitive).
bool containsAny(std::string_view text, std::initializer_list<std::string_view> words);

// The profile's keys that are exactly 32 bytes long, by key id (the later of
// two entries with one id wins).
sdk::TrustedKeys trustedKeys(const pb::ClientProfile& profile);

// What the in-process check needs of the persisted state.
sdk::UpdateState engineStateToSDK(const pb::PersistedState& state);

std::set<int64_t> skippedSet(const pb::PersistedState& state);

// The profile's recovery help, or none.
std::optional<pb::RecoveryHelp> recoveryFrom(const pb::ClientProfile* profile);

// "archive", "installer", "binary", "blob", "payload", or empty.
std::string artifactKindName(int kind);

// Hexadecimal text as bytes, either letter case; stops at the first pair
// that is not two hexadecimal digits and keeps the bytes before it.
std::string decodeHexPrefix(std::string_view hex);

// The host's answer for an available update stored as plan `plan_id`.
pb::UpdateAvailable updateAvailableAnswer(const inprocess::UpdateAvailable& update,
                                          const std::string& plan_id, int64_t current_code);

// The plan for an available update, unsealed, without id or times.
pb::UpdatePlan planFor(const inprocess::UpdateAvailable& update, const std::string& product,
                       const std::string& channel);

// True when the update names an artifact at all.
bool namesArtifact(const inprocess::UpdateAvailable& update);

}  // namespace quorix::updater
