// The update checker that runs inside the sidecar. One CheckForce answers
// whether something newer exists for this product, channel and version code
// and where it lies: it finds index sources (through signed update
// directories, or configured index addresses), ranks them by what this check
// has learned, takes the first index that verifies and is not older than the
// last one seen, walks the upgrade path, fetches the target's manifest and
// artifact, and consults the signed fallback rules. A failing source never
// ends the check by itself: its failure becomes one entry of SourceErrors
// and the next source is tried.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorix/api/wux/v2/objects.pb.h"
#include "quorix/internal/errs/errs.h"
#include "quorix/internal/model/model.h"
#include "quorix/sdk/context.h"
#include "quorix/sdk/fetch.h"
#include "quorix/sdk/policy.h"
#include "quorix/sdk/state.h"
#include "quorix/sdk/trusted_keys.h"

namespace quorix::inprocess {

struct PriorReleaseNotes {
  std::string Version;
  int64_t Code = 0;
  std::string Notes;
  std::string NotesURL;
};

struct UpdateAvailable {
  wux::v2::VersionNode Target;  // first hop of the upgrade path
  wux::v2::Manifest Manifest;   // verified against the index's digest and size
  wux::v2::Artifact Artifact;   // chosen for this client
  bool Mandatory = false;
  int64_t RemainingHops = 0;  // versions on the path, the target included
  int64_t Sequence = 0;       // the index's sequence
  std::vector<inprocess::PriorReleaseNotes> PriorReleaseNotes;
};

// The answer of a matching fallback rule.
struct FallbackRequired {
  std::string ManualURL;
  std::string Message;
  bool Mandatory = false;
  int64_t Sequence = 0;  // of the fallback document
  int64_t MinCode = 0;
  int64_t MaxCode = 0;
};

// Read in the order: Throttled; Available (wins even with Fallback set);
// Fallback; Err; else up to date with Sequence and CurrentYanked.
struct CheckOutcome {
  bool UpToDate = false;
  bool CurrentYanked = false;
  std::optional<UpdateAvailable> Available;
  std::optional<FallbackRequired> Fallback;
  bool Throttled = false;
  sdk::TimePoint NextAllowedAt{};
  int64_t Sequence = 0;
  std::vector<std::string> SourceErrors;  // one per failed source, in order
  Error Err;  // the check failed as a whole; the causes are in SourceErrors
};

struct FallbackCheck {
  std::optional<FallbackRequired> Fallback;
  std::vector<std::string> SourceErrors;
};

// One request's checker. Fill the public fields, then call one operation.
// Not for use by several threads at once.
class Updater {
 public:
  std::string Product;
  std::string Channel;
  int64_t CurrentCode = 0;
  std::vector<std::string> IndexURLs;  // used only when EntryURLs is empty
  std::vector<std::string> EntryURLs;  // signed update directories
  std::vector<std::string> FallbackURLs;
  sdk::TrustedKeys TrustedKeys;
  model::Selectors ClientSelectors;
  std::shared_ptr<sdk::Fetcher> Fetcher;   // optional: an HTTPFetcher by default
  std::shared_ptr<sdk::StateStore> Store;  // optional
  sdk::Policy Policy;

  // Unless `force`, a check that is not yet due returns Throttled without
  // fetching anything. Saves the state at the end.
  CheckOutcome CheckForce(const sdk::Context& ctx, bool force);
  // The version with exactly `code` from the first acceptable index, in
  // either direction, ignoring min_from, the minimum supported code and
  // skipped codes. Does not save the state.
  CheckOutcome FetchExact(const sdk::Context& ctx, int64_t code);
  // The first matching rule of the first acceptable fallback document.
  // Never fails; problems become source errors. Does not save the state.
  FallbackCheck CheckFallback(const sdk::Context& ctx);

 private:
  struct IndexCandidate {
    std::string URL;
    std::string PreferenceKey;
    std::string FallbackURL;
  };
  struct IndexPlan {
    std::vector<IndexCandidate> Candidates;
    std::vector<std::string> FallbackURLs;
    std::vector<std::string> SourceErrors;
  };
  struct Target {
    wux::v2::Manifest Manifest;
    wux::v2::Artifact Artifact;
  };

  CheckOutcome checkIndex(const sdk::Context& ctx);
  // The ranked index candidates; nothing, with `out.Err` set, when the
  // checker is not configured for a check or no candidate was found.
  std::optional<std::vector<IndexCandidate>> beginIndexStep(const sdk::Context& ctx,
                                                            CheckOutcome& out);
  IndexPlan resolveIndexPlan(const sdk::Context& ctx);
  Result<wux::v2::UpdateDirectory> loadDirectory(const sdk::Context& ctx, const std::string& url);
  // The candidate's index when it is fetched, verified, names this product
  // and channel and is not older than the last one seen; else the source
  // error is appended.
  std::optional<wux::v2::Index> acceptIndex(const sdk::Context& ctx, const IndexCandidate& c,
                                            std::vector<std::string>& errors);
  Result<Target> fetchTarget(const sdk::Context& ctx, const wux::v2::Index& index,
                             const wux::v2::VersionNode& target);
  UpdateAvailable available(const wux::v2::Index& index, const wux::v2::VersionNode& target,
                            Target fetched, bool mandatory, int64_t hops) const;

  sdk::Policy policy() const;
  sdk::Fetcher& fetcher();
  sdk::UpdateState& loadState();
  void saveState();

  std::optional<int64_t> remembered_fallback_sequence_;
  std::shared_ptr<sdk::UpdateState> state_;
  std::shared_ptr<sdk::Fetcher> default_fetcher_;
};

// The directory's services for `channel` (empty channel serves every
// channel): lower priority first, equal priorities by id.
std::vector<wux::v2::DirectoryService> ServicesForChannel(const wux::v2::UpdateDirectory& dir,
                                                          const std::string& channel);

// `url` with "t=<unix seconds>" appended ("&" when it already has a "?"), so
// that no cache between client and service hands out an old document.
std::string BustCache(const std::string& url);

bool CurrentIsYanked(const wux::v2::Index& index, int64_t current);
std::vector<PriorReleaseNotes> CollectPriorReleaseNotes(const wux::v2::Index& index,
                                                        int64_t current);
// Without empty texts and repeats, first occurrences in order.
std::vector<std::string> UniqueStrings(const std::vector<std::string>& list);
// The first rule covering `current` (both bounds inclusive) whose selectors
// hold for the client.
std::optional<wux::v2::FallbackRule> MatchFallbackRule(const wux::v2::Fallback& doc,
                                                       int64_t current,
                                                       const model::Selectors& client);

}  // namespace quorix::inprocess
