/*
 * Picks the manifest artifact that suits a client in one pass over the list. SelectArtifact drops
 * artifacts that fail MatchesClient, then ranks the rest by PrefersApply and id, keeping a pointer
 * to the best so far and copying it only at the end. No state outlives a call.
 */
#include "quorix/internal/selectors/selectors.h"

namespace quorix::selectors {
namespace {

std::string ValueOf(const model::Selectors& map, const std::string& key) {
  const auto it = map.find(key);
  return it == map.end() ? std::string() : it->second;
}

bool PrefersApply(const wux::v2::Artifact& artifact, const model::Selectors& client) {
  const std::string apply = ValueOf(client, "apply");
  // Without this return, a client lacking the key would prefer an artifact whose own apply value
  // is empty.
  if (apply.empty()) return false;
  const auto own = model::SelectorsToMap(artifact.selectors());
  const auto it = own.find("apply");
  return it != own.end() && it->second == apply;
}

}  // namespace

bool MatchesClient(const google::protobuf::RepeatedPtrField<wux::v2::Selector>& list,
                   const model::Selectors& client) {
  for (const auto& [key, value] : model::SelectorsToMap(list)) {
    if (ValueOf(client, key) != value) return false;
  }
  // An empty selector list reaches this line at once, so such an artifact fits every client.
  return true;
}

std::optional<wux::v2::Artifact> SelectArtifact(const wux::v2::Manifest& manifest,
                                                const model::Selectors& client) {
  const wux::v2::Artifact* best = nullptr;
  bool best_prefers = false;
  for (const auto& a : manifest.artifacts()) {
    if (!MatchesClient(a.selectors(), client)) continue;
    const bool prefers = PrefersApply(a, client);
    // Of two equally preferred artifacts with one id, the first stays.
    if (best == nullptr || (prefers && !best_prefers) ||
        (prefers == best_prefers && a.id() < best->id())) {
      best = &a;
      best_prefers = prefers;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

}  // namespace quorix::selectors
