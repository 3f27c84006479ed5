// Orders candidate sources (directory entries, index services, manifest
// mirrors, fallback addresses) by what the current check learned about them:
// the source that succeeded last first, then faster, then fewer consecutive
// failures, else the publisher's order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "quorix/sdk/state.h"

namespace quorix::sdk {

// Source key of an index found through an update directory's service.
inline std::string DirectoryServiceKey(const std::string& service_id) {
  return "service:" + service_id;
}

namespace internal {

struct Learned {
  bool last_success = false;
  int64_t rate = -1;  // unmeasured ranks after any measured rate
  int64_t consecutive_failures = 0;
};

Learned LearnedFor(const std::string& key, const UpdateState& state);
// Strict order of two sources by what was learned (the position breaks ties).
bool RanksBefore(const Learned& a, const Learned& b);

}  // namespace internal

// A new list of `items` in ranked order; the input is unchanged. `state` may
// be null (nothing learned).
template <typename T, typename KeyFn>
std::vector<T> RankByLearning(const std::vector<T>& items, KeyFn key_of, const UpdateState* state) {
  if (items.size() < 2) return items;
  const UpdateState empty;
  const UpdateState& st = state ? *state : empty;
  struct rankedItem {
    size_t index;
    std::string key;
    internal::Learned learned;
  };
  std::vector<rankedItem> ranked;
  ranked.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    std::string key = key_of(items[i]);
    ranked.push_back({i, key, internal::LearnedFor(key, st)});
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const rankedItem& a, const rankedItem& b) {
    if (internal::RanksBefore(a.learned, b.learned)) return true;
    if (internal::RanksBefore(b.learned, a.learned)) return false;
    return a.index < b.index;
  });
  std::vector<T> out;
  out.reserve(items.size());
  for (const auto& r : ranked) out.push_back(items[r.index]);
  return out;
}

std::vector<std::string> RankURLStrings(const std::vector<std::string>& urls,
                                        const UpdateState* state);

}  // namespace quorix::sdk
