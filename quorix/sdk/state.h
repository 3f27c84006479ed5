// The state one update checker carries from check to check: when it last ran
// and with what result, the highest sequence numbers of each kind of signed
// document it accepted, what it learned about each source, and the version
// codes the user skipped.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorix/internal/errs/errs.h"
#include "quorix/sdk/policy.h"

namespace quorix::sdk {

// What a check learned about one document source.
struct SourceStat {
  int64_t Successes = 0;
  int64_t Failures = 0;
  int64_t ConsecutiveFailures = 0;            // failures since the last success
  std::optional<int64_t> LastBytesPerSecond;  // rate of the last measured success
  std::optional<TimePoint> LastSuccessAt;
  std::optional<TimePoint> LastFailureAt;

  bool operator==(const SourceStat&) const = default;
};

struct UpdateState {
  std::optional<TimePoint> LastCheckAt;     // last check that was not throttled
  std::string LastResult;                   // "available", "fallback", "failure" or "success"
  std::optional<int64_t> LastSeenSequence;  // index
  std::optional<int64_t> LastSeenFallbackSequence;   // fallback document
  std::optional<int64_t> LastSeenDirectorySequence;  // update directory
  std::string LastSuccessfulSourceKey;
  // Absent until the first statistic is recorded.
  std::optional<std::map<std::string, SourceStat>> SourceStats;
  std::vector<int64_t> Skipped;  // ascending

  // Raise the matching last seen sequence to `seq`; never lowers it.
  void ObserveSequence(int64_t seq);
  void ObserveFallbackSequence(int64_t seq);
  void ObserveDirectorySequence(int64_t seq);

  // `bytes_per_second` of 0 or below means the rate was not measured.
  void RecordSourceSuccess(const std::string& key, int64_t bytes_per_second);
  void RecordSourceFailure(const std::string& key);

  void Skip(int64_t code);
  bool IsSkipped(int64_t code) const;

  bool operator==(const UpdateState&) const = default;

 private:
  void ensureStats();
  SourceStat& statFor(const std::string& key);
};

// Whether a document with sequence `seq` may be accepted after `last_seen`:
// sequences only rise, and an equal one is accepted so the same document can
// be fetched again.
bool AcceptsSequence(const std::optional<int64_t>& last_seen, int64_t seq);

// The legacy JSON form of the state (keys of empty values left out).
std::string UpdateStateToJson(const UpdateState& state);
Result<UpdateState> UpdateStateFromJson(const std::string& text);

// Where an UpdateState is loaded from and saved to.
class StateStore {
 public:
  virtual ~StateStore() = default;
  virtual Result<std::shared_ptr<UpdateState>> Load() = 0;
  virtual Error Save(std::shared_ptr<UpdateState> state) = 0;
};

// Holds one state in memory; never fails.
class MemoryStateStore : public StateStore {
 public:
  explicit MemoryStateStore(std::shared_ptr<UpdateState> state = nullptr)
      : state_(std::move(state)) {}
  Result<std::shared_ptr<UpdateState>> Load() override;
  Error Save(std::shared_ptr<UpdateState> state) override;

 private:
  std::shared_ptr<UpdateState> state_;
};

std::shared_ptr<MemoryStateStore> NewMemoryStateStore(std::shared_ptr<UpdateState> state);

}  // namespace quorix::sdk
