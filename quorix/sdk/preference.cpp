/*
 * Condenses the stored state of a source into the three values that decide its rank, and compares
 * two such records.
 */
#include "quorix/sdk/preference.h"

namespace quorix::sdk {

namespace internal {

// A key without statistics keeps the defaults, so a new source has rate -1 and no failures.
Learned LearnedFor(const std::string& key, const UpdateState& state) {
  Learned l;
  l.last_success = key == state.LastSuccessfulSourceKey;
  if (state.SourceStats) {
    auto it = state.SourceStats->find(key);
    if (it != state.SourceStats->end()) {
      if (it->second.LastBytesPerSecond) l.rate = *it->second.LastBytesPerSecond;
      l.consecutive_failures = it->second.ConsecutiveFailures;
    }
  }
  return l;
}

// Equal records give false both ways, which leaves the tie to the caller. Rate 1 with 9 failures
// still ranks before rate -1 with none.
bool RanksBefore(const Learned& a, const Learned& b) {
  if (a.last_success != b.last_success) return a.last_success;
  if (a.rate != b.rate) return a.rate > b.rate;
  return a.consecutive_failures < b.consecutive_failures;
}

}  // namespace internal

std::vector<std::string> RankURLStrings(const std::vector<std::string>& urls,
                                        const UpdateState* state) {
  return RankByLearning(
      urls, [](const std::string& u) { return u; }, state);
}

}  // namespace quorix::sdk
