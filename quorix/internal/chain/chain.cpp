/*
 * Walks an index greedily: each step scans its versions for the highest code reachable from the
 * current one, then goes on from there until nothing newer is found.
 */
#include "quorix/internal/chain/chain.h"

#include "quorix/internal/model/model.h"

namespace quorix::chain {

std::optional<wux::v2::VersionNode> SelectNextTarget(const wux::v2::Index& index, int64_t current) {
  const wux::v2::VersionNode* best = nullptr;
  for (const auto& v : index.versions()) {
    // With current 100, a 300 with min_from 250 is skipped and 250 is chosen; the next scan starts
    // at 250 and takes 300.
    if (v.yanked() || v.code() <= current || v.min_from() > current) continue;
    if (best == nullptr || v.code() > best->code()) best = &v;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

std::vector<wux::v2::VersionNode> ResolveUpgradePath(const wux::v2::Index& index, int64_t current) {
  std::vector<wux::v2::VersionNode> path;
  // Every step strictly raises the position, so the walk ends.
  for (auto next = SelectNextTarget(index, current); next;
       next = SelectNextTarget(index, current)) {
    current = next->code();
    path.push_back(std::move(*next));
  }
  return path;
}

bool IsMandatory(const wux::v2::Index& index, int64_t current) {
  return model::HasMinSupported(index) && current < index.min_supported();
}

}  // namespace quorix::chain
