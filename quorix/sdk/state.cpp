/*
 * Keeps what an update checker remembers between checks and converts it to and from JSON. The
 * Observe and Record methods change the state in place, and AcceptsSequence compares a document
 * with the highest sequence seen. MemoryStateStore hands out the state itself, not a copy. The
 * writer leaves out empty values and the reader leaves the matching fields at their defaults, so
 * both sides must use the same key names.
 */
#include "quorix/sdk/state.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "quorix/sdk/rfc3339.h"

namespace quorix::sdk {

namespace {

// An absent value takes any sequence; after 7, a 5 changes nothing and a 9 is stored.
void Raise(std::optional<int64_t>& field, int64_t seq) {
  if (!field || *field < seq) field = seq;
}

}  // namespace

void UpdateState::ObserveSequence(int64_t seq) { Raise(LastSeenSequence, seq); }
void UpdateState::ObserveFallbackSequence(int64_t seq) { Raise(LastSeenFallbackSequence, seq); }
void UpdateState::ObserveDirectorySequence(int64_t seq) { Raise(LastSeenDirectorySequence, seq); }

bool AcceptsSequence(const std::optional<int64_t>& last_seen, int64_t seq) {
  return !last_seen || seq >= *last_seen;
}

void UpdateState::ensureStats() {
  if (!SourceStats) SourceStats.emplace();
}

// Creates a zeroed entry for a key seen for the first time, so callers can count straight away.
SourceStat& UpdateState::statFor(const std::string& key) {
  ensureStats();
  return (*SourceStats)[key];
}

// An empty key is ignored and creates no entry.
void UpdateState::RecordSourceSuccess(const std::string& key, int64_t bytes_per_second) {
  if (key.empty()) return;
  SourceStat& s = statFor(key);
  ++s.Successes;
  // Only the current streak is reset; the total in Failures stays.
  s.ConsecutiveFailures = 0;
  s.LastSuccessAt = Policy::Now();
  // An unmeasured success keeps the earlier rate, so the source does not lose its rank by speed.
  if (bytes_per_second > 0) s.LastBytesPerSecond = bytes_per_second;
  LastSuccessfulSourceKey = key;
}

// LastSuccessfulSourceKey is left alone, so a source that succeeded last still counts as such
// after a failure.
void UpdateState::RecordSourceFailure(const std::string& key) {
  if (key.empty()) return;
  SourceStat& s = statFor(key);
  ++s.Failures;
  ++s.ConsecutiveFailures;
  s.LastFailureAt = Policy::Now();
}

void UpdateState::Skip(int64_t code) {
  // Keeps each code once in the list; sorting after the append keeps it ascending.
  if (IsSkipped(code)) return;
  Skipped.push_back(code);
  std::sort(Skipped.begin(), Skipped.end());
}

bool UpdateState::IsSkipped(int64_t code) const {
  return std::find(Skipped.begin(), Skipped.end(), code) != Skipped.end();
}

// Creates the state on first use, so the result is never null. Callers share the object: a change
// made through the pointer is visible to the next Load even without Save.
Result<std::shared_ptr<UpdateState>> MemoryStateStore::Load() {
  if (!state_) state_ = std::make_shared<UpdateState>();
  return state_;
}

Error MemoryStateStore::Save(std::shared_ptr<UpdateState> state) {
  // A null state resets the store to a fresh one.
  state_ = state ? std::move(state) : std::make_shared<UpdateState>();
  return {};
}

std::shared_ptr<MemoryStateStore> NewMemoryStateStore(std::shared_ptr<UpdateState> state) {
  return std::make_shared<MemoryStateStore>(std::move(state));
}

// ---- legacy JSON form ----

namespace {

using ojson = nlohmann::ordered_json;

void PutTime(ojson& j, const char* key, const std::optional<TimePoint>& t) {
  if (t) j[key] = FormatRfc3339(*t);
}

// Zero is left out like an absent value, so a stored 0 reads back as absent.
void PutInt(ojson& j, const char* key, const std::optional<int64_t>& v) {
  if (v && *v != 0) j[key] = *v;
}

// Reads an optional field; a JSON null leaves it alone. Throws on wrong types,
// which the caller turns into an error.
template <typename T>
void Get(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  out = it->get<typename std::remove_reference_t<decltype(out)>>();
}

void GetTime(const nlohmann::json& j, const char* key, std::optional<TimePoint>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  // A value that is not a string throws here, a string that is no valid time throws below;
  // UpdateStateFromJson catches both.
  auto t = ParseRfc3339(it->get<std::string>());
  if (!t) throw std::invalid_argument(std::string("bad time in ") + key);
  out = t;
}

// Separate from Get because the target is an optional: a missing key or null must leave it empty
// and not become 0.
void GetOptInt(const nlohmann::json& j, const char* key, std::optional<int64_t>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  out = it->get<int64_t>();
}

}  // namespace

std::string UpdateStateToJson(const UpdateState& s) {
  // The ordered variant writes keys in the order they are added here, so equal states give equal
  // text.
  ojson j = ojson::object();
  PutTime(j, "lastCheckAt", s.LastCheckAt);
  if (!s.LastResult.empty()) j["lastResult"] = s.LastResult;
  PutInt(j, "lastSeenSequence", s.LastSeenSequence);
  PutInt(j, "lastSeenFallbackSequence", s.LastSeenFallbackSequence);
  PutInt(j, "lastSeenDirectorySequence", s.LastSeenDirectorySequence);
  if (!s.LastSuccessfulSourceKey.empty()) j["lastSuccessfulSourceKey"] = s.LastSuccessfulSourceKey;
  if (s.SourceStats && !s.SourceStats->empty()) {
    ojson stats = ojson::object();
    for (const auto& [key, st] : *s.SourceStats) {
      ojson o = ojson::object();
      // The three counters are written even when 0, unlike the optional fields after them.
      o["successes"] = st.Successes;
      o["failures"] = st.Failures;
      o["consecutiveFailures"] = st.ConsecutiveFailures;
      PutInt(o, "lastBytesPerSecond", st.LastBytesPerSecond);
      PutTime(o, "lastSuccessAt", st.LastSuccessAt);
      PutTime(o, "lastFailureAt", st.LastFailureAt);
      stats[key] = std::move(o);
    }
    j["sourceStats"] = std::move(stats);
  }
  if (!s.Skipped.empty()) j["skipped"] = s.Skipped;
  return j.dump();
}

Result<UpdateState> UpdateStateFromJson(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // With exceptions turned off, a syntax error comes back as a discarded value; valid JSON such as
  // "[]" is refused because it is no object.
  if (j.is_discarded() || !j.is_object()) return Error::New("invalid state JSON");
  UpdateState s;
  // One wrong type or bad time anywhere fails the whole load, and the partly filled state is
  // dropped.
  try {
    GetTime(j, "lastCheckAt", s.LastCheckAt);
    Get(j, "lastResult", s.LastResult);
    GetOptInt(j, "lastSeenSequence", s.LastSeenSequence);
    GetOptInt(j, "lastSeenFallbackSequence", s.LastSeenFallbackSequence);
    GetOptInt(j, "lastSeenDirectorySequence", s.LastSeenDirectorySequence);
    Get(j, "lastSuccessfulSourceKey", s.LastSuccessfulSourceKey);
    if (auto it = j.find("sourceStats"); it != j.end() && !it->is_null()) {
      // A "sourceStats" key makes the map present even if it holds no entries; a missing key or
      // null leaves it absent.
      auto& stats = s.SourceStats.emplace();
      for (const auto& [key, o] : it->items()) {
        SourceStat st;
        Get(o, "successes", st.Successes);
        Get(o, "failures", st.Failures);
        Get(o, "consecutiveFailures", st.ConsecutiveFailures);
        GetOptInt(o, "lastBytesPerSecond", st.LastBytesPerSecond);
        GetTime(o, "lastSuccessAt", st.LastSuccessAt);
        GetTime(o, "lastFailureAt", st.LastFailureAt);
        // Stored only after all its fields were read.
        stats[key] = st;
      }
    }
    Get(j, "skipped", s.Skipped);
  } catch (const std::exception& e) {
    return Error::New(std::string("invalid state JSON: ") + e.what());
  }
  return s;
}

}  // namespace quorix::sdk
