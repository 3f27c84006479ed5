// The upgrade path over an index's versions: a version is reachable in one
// step from current codes at or above its min_from, so a client far behind
// moves to the highest version it can reach and learns how many remain.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "quorix/api/wux/v2/objects.pb.h"

namespace quorix::chain {

// The highest non-yanked version above `current` whose min_from allows a
// step from `current` (the first in index order among equal codes).
std::optional<wux::v2::VersionNode> SelectNextTarget(const wux::v2::Index& index, int64_t current);

// The versions to install, in order; empty when nothing newer is reachable.
std::vector<wux::v2::VersionNode> ResolveUpgradePath(const wux::v2::Index& index, int64_t current);

// Whether the index states a minimum supported code above `current`.
bool IsMandatory(const wux::v2::Index& index, int64_t current);

}  // namespace quorix::chain
