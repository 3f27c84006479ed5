/*
 * Finds the release a client should move to by following documents from source to source: a
 * directory names indexes, an index names versions, and a version's manifest names the artifact.
 * CheckForce runs the index check and the fallback check, merges their answers and saves the
 * state; FetchExact takes the same path to one given version code. A source that fails leaves a
 * text in SourceErrors and the next one is tried. The steps share one lazily loaded state, which
 * holds the sequences seen so far and how sources have performed.
 */
#include "quorix/internal/inprocess/updater.h"

#include <algorithm>
#include <ctime>
#include <set>

#include "quorix/api/wux/v2/codec.h"
#include "quorix/internal/chain/chain.h"
#include "quorix/internal/envelope/envelope.h"
#include "quorix/internal/errs/text.h"
#include "quorix/internal/selectors/selectors.h"
#include "quorix/sdk/http_fetcher.h"
#include "quorix/sdk/preference.h"
#include "quorix/sha256/sha256.h"

namespace quorix::inprocess {
namespace {

std::string Count(const char* before, size_t n, const char* after) {
  return before + std::to_string(n) + after;
}

}  // namespace

// A service without a channel serves every channel. The lowest priority number comes first and
// ties go by id: a at 20, c at 10 and b at 10 come out as b, c, a.
std::vector<wux::v2::DirectoryService> ServicesForChannel(const wux::v2::UpdateDirectory& dir,
                                                          const std::string& channel) {
  std::vector<wux::v2::DirectoryService> out;
  for (const auto& s : dir.services()) {
    if (s.channel().empty() || s.channel() == channel) out.push_back(s);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.priority() != b.priority()) return a.priority() < b.priority();
    return a.id() < b.id();
  });
  return out;
}

// Adds the current time in seconds as a parameter, so that a cache keyed by address does not
// answer with an old copy. An address that already has a query gets "&t=", any other "?t=".
std::string BustCache(const std::string& url) {
  const char* sep = url.find('?') == std::string::npos ? "?" : "&";
  return url + sep + "t=" + std::to_string(static_cast<long long>(std::time(nullptr)));
}

// A current version that the index does not list counts as not yanked.
bool CurrentIsYanked(const wux::v2::Index& index, int64_t current) {
  for (const auto& v : index.versions()) {
    if (v.code() == current) return v.yanked();
  }
  return false;
}

// Selects by code and presence of notes alone and keeps the index's order, so the notes of the
// offered version itself are included too.
std::vector<PriorReleaseNotes> CollectPriorReleaseNotes(const wux::v2::Index& index,
                                                        int64_t current) {
  std::vector<PriorReleaseNotes> out;
  for (const auto& v : index.versions()) {
    if (v.code() <= current || (v.notes().empty() && v.notes_url().empty())) continue;
    out.push_back({v.version(), v.code(), v.notes(), v.notes_url()});
  }
  return out;
}

// Keeps the first occurrence of each string in its original place and drops empty ones: b, "", a,
// b becomes b, a.
std::vector<std::string> UniqueStrings(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& s : list) {
    if (!s.empty() && seen.insert(s).second) out.push_back(s);
  }
  return out;
}

// Both bounds are inclusive and the first matching rule wins, so rule order matters: with ranges 1
// to 10 and then 5 to 20, code 7 gets the first rule if its selectors match.
std::optional<wux::v2::FallbackRule> MatchFallbackRule(const wux::v2::Fallback& doc,
                                                       int64_t current,
                                                       const model::Selectors& client) {
  for (const auto& rule : doc.rules()) {
    if (rule.min_code() <= current && current <= rule.max_code() &&
        selectors::MatchesClient(rule.selectors(), client)) {
      return rule;
    }
  }
  return std::nullopt;
}

// ---- state, policy, fetcher ------------------------------------------------

sdk::Policy Updater::policy() const { return Policy.WithDefaults(); }

// A Fetcher set by the caller takes precedence. The default one is built on first use and keeps
// the timeouts the policy had at that moment.
sdk::Fetcher& Updater::fetcher() {
  if (Fetcher) return *Fetcher;
  if (!default_fetcher_) {
    const sdk::Policy p = policy();
    auto f = std::make_shared<sdk::HTTPFetcher>();
    f->DocumentTimeout = p.DocumentTimeout;
    f->IdleTimeout = p.IdleTimeout;
    default_fetcher_ = std::move(f);
  }
  return *default_fetcher_;
}

// Loads once and then returns the same object, so callers can hold the reference across steps and
// see each other's changes.
sdk::UpdateState& Updater::loadState() {
  if (state_) return *state_;
  if (Store) {
    auto loaded = Store->Load();
    // A load can succeed and still hold no state; that case, like a failed load, falls through to
    // the empty state below.
    if (loaded.ok() && *loaded) state_ = *loaded;
  } else {
    state_ = std::make_shared<sdk::UpdateState>();
    // Without a Store, the remembered fallback sequence is the one thing carried into a new state.
    state_->LastSeenFallbackSequence = remembered_fallback_sequence_;
  }
  if (!state_) state_ = std::make_shared<sdk::UpdateState>();
  return *state_;
}

void Updater::saveState() {
  if (!state_) return;
  if (Store) (void)Store->Save(state_);  // a check's answer does not hang on its bookkeeping
  if (state_->LastSeenFallbackSequence) {
    remembered_fallback_sequence_ = state_->LastSeenFallbackSequence;
  }
}

// ---- sources ---------------------------------------------------------------

Result<wux::v2::UpdateDirectory> Updater::loadDirectory(const sdk::Context& ctx,
                                                        const std::string& url) {
  auto body = fetcher().GetBytes(ctx, BustCache(url));
  if (!body.ok()) return Error::Wrap("fetch: ", body.error());
  auto env = wux::v2::UnmarshalEnvelope(*body);
  if (!env.ok()) return Error::Wrap("envelope: ", env.error());
  // Product and sequence are read only after the signature has been verified, so no decision rests
  // on unverified fields.
  auto dir = envelope::OpenDirectoryEnvelope(&*env, TrustedKeys);
  if (!dir.ok()) return Error::Wrap("verify: ", dir.error());
  if (dir->product() != Product) return Error::New("product mismatch");
  // Only compares; the caller records the new sequence once the whole directory has been accepted.
  if (!sdk::AcceptsSequence(loadState().LastSeenDirectorySequence, dir->directory_sequence())) {
    return Error::New("directory sequence " + std::to_string(dir->directory_sequence()) +
                      " older than last seen");
  }
  return dir;
}

// Entry URLs take precedence: if there are any, IndexURLs is not used, even when no directory can
// be loaded.
Updater::IndexPlan Updater::resolveIndexPlan(const sdk::Context& ctx) {
  sdk::UpdateState& state = loadState();
  IndexPlan plan;
  // A copy, because addresses found in directories are appended after the configured ones.
  std::vector<std::string> fallbacks = FallbackURLs;
  if (!EntryURLs.empty()) {
    std::vector<IndexCandidate> candidates;
    for (const auto& entry : sdk::RankURLStrings(EntryURLs, &state)) {
      auto dir = loadDirectory(ctx, entry);
      if (!dir.ok()) {
        plan.SourceErrors.push_back(entry + ": " + dir.error().text());
        state.RecordSourceFailure(entry);
        continue;
      }
      state.RecordSourceSuccess(entry, 0);
      state.ObserveDirectorySequence(dir->directory_sequence());
      for (const auto& s : ServicesForChannel(*dir, Channel)) {
        // A service without an index is passed over entirely, its fallback address included.
        if (s.index_url().empty()) continue;
        // The preference key comes from the service's id and not its address, so what was learned
        // about a service still applies when its index URL changes.
        candidates.push_back({s.index_url(), sdk::DirectoryServiceKey(s.id()), s.fallback_url()});
        if (!s.fallback_url().empty()) fallbacks.push_back(s.fallback_url());
      }
      // The first directory that names an index for this channel decides.
      if (!candidates.empty()) break;
      // The directory itself was good, so it stays recorded as a success and only the text notes
      // that it had nothing for this channel.
      plan.SourceErrors.push_back(entry + ": no services for channel " + Quote(Channel));
    }
    plan.Candidates = sdk::RankByLearning(
        candidates, [](const IndexCandidate& c) { return c.PreferenceKey; }, &state);
  } else {
    for (const auto& url : sdk::RankURLStrings(IndexURLs, &state)) {
      // With no service id available, the address doubles as the preference key.
      plan.Candidates.push_back({url, url, ""});
    }
  }
  plan.FallbackURLs = UniqueStrings(fallbacks);
  return plan;
}

std::optional<wux::v2::Index> Updater::acceptIndex(const sdk::Context& ctx, const IndexCandidate& c,
                                                   std::vector<std::string>& errors) {
  sdk::UpdateState& state = loadState();
  // Notes the error and counts it against the source in one step. The returned nullopt converts to
  // the function's empty result, so each check can end with a single return.
  auto failed = [&](const std::string& what) {
    errors.push_back(c.URL + ": " + what);
    state.RecordSourceFailure(c.PreferenceKey);
    return std::nullopt;
  };
  auto body = fetcher().GetBytes(ctx, BustCache(c.URL));
  if (!body.ok()) return failed("fetch: " + body.error().text());
  auto env = wux::v2::UnmarshalEnvelope(*body);
  if (!env.ok()) return failed("envelope: " + env.error().text());
  auto index = envelope::OpenEnvelope(&*env, TrustedKeys);
  if (!index.ok()) return failed("verify: " + index.error().text());
  if (index->product() != Product || index->channel() != Channel) {
    return failed("product/channel mismatch");
  }
  // An older copy is not the source's fault (a lagging mirror or cache), so
  // it does not count against it.
  if (!sdk::AcceptsSequence(state.LastSeenSequence, index->sequence())) {
    errors.push_back(c.URL + ": sequence " + std::to_string(index->sequence()) +
                     " older than last seen");
    return std::nullopt;
  }
  state.RecordSourceSuccess(c.PreferenceKey, 0);
  // Recorded before the target is fetched: if that fetch fails, the next candidate's index is
  // already measured against this sequence.
  state.ObserveSequence(index->sequence());
  return std::move(*index);
}

// The manifest carries no signature of its own here; it is tied to the verified index by digest,
// size and identity. The first mirror that passes every check wins, and if none does, the last
// mirror's error is returned.
Result<Updater::Target> Updater::fetchTarget(const sdk::Context& ctx, const wux::v2::Index& index,
                                             const wux::v2::VersionNode& target) {
  // Without this guard the loop would not run and `last` would be returned while still meaning
  // success.
  if (!target.has_manifest() || target.manifest().urls().empty()) {
    return Error::New("target has no manifest urls");
  }
  const wux::v2::DigestRef& ref = target.manifest();
  sdk::UpdateState& state = loadState();
  const std::vector<std::string> mirrors(ref.urls().begin(), ref.urls().end());
  Error last;
  for (const auto& mirror : sdk::RankURLStrings(mirrors, &state)) {
    // Wrapped in a lambda so that any failed check can return at once while the mirror's success
    // or failure is recorded in one place below.
    auto attempt = [&]() -> Result<Target> {
      // Manifests are pinned by digest, so their plain address is fetched.
      auto body = fetcher().GetBytes(ctx, mirror);
      if (!body.ok()) return body.error();
      // The digest is compared before decoding, so bytes the index did not name never reach the
      // parser.
      if (sha256::Hex(*body) != ref.sha256()) return Error::New("manifest sha256 mismatch");
      if (static_cast<int64_t>(body->size()) != ref.size()) {
        return Error::New("manifest size mismatch");
      }
      auto manifest = wux::v2::UnmarshalManifest(*body);
      if (!manifest.ok()) return manifest.error();
      // Matching bytes are not enough: the manifest must also describe the very product, version
      // and code that the index lists.
      if (manifest->product() != index.product() || manifest->version() != target.version() ||
          manifest->code() != target.code()) {
        return Error::New("manifest identity mismatch");
      }
      auto artifact = selectors::SelectArtifact(*manifest, ClientSelectors);
      if (!artifact) return Error::New("no artifact matches selectors");
      return Target{std::move(*manifest), std::move(*artifact)};
    };
    auto got = attempt();
    if (got.ok()) {
      state.RecordSourceSuccess(mirror, 0);
      return got;
    }
    state.RecordSourceFailure(mirror);
    last = got.error();
  }
  return last;
}

// `hops` counts the steps still to go including this one, and the notes start from CurrentCode,
// not from the target.
UpdateAvailable Updater::available(const wux::v2::Index& index, const wux::v2::VersionNode& target,
                                   Target fetched, bool mandatory, int64_t hops) const {
  UpdateAvailable a;
  a.Target = target;
  a.Manifest = std::move(fetched.Manifest);
  a.Artifact = std::move(fetched.Artifact);
  a.Mandatory = mandatory;
  a.RemainingHops = hops;
  a.Sequence = index.sequence();
  a.PriorReleaseNotes = CollectPriorReleaseNotes(index, CurrentCode);
  return a;
}

// ---- the check -------------------------------------------------------------

std::optional<std::vector<Updater::IndexCandidate>> Updater::beginIndexStep(const sdk::Context& ctx,
                                                                            CheckOutcome& out) {
  // Missing settings are reported before any source is contacted. With an empty result, out.Err is
  // set and the caller returns `out` as it stands.
  if (Product.empty() || Channel.empty()) {
    out.Err = Error::New("product and channel are required");
  } else if (TrustedKeys.empty()) {
    out.Err = Error::New("trusted keys are required");
  } else if (EntryURLs.empty() && IndexURLs.empty()) {
    out.Err = Error::New("at least one entry URL or index URL is required");
  }
  if (out.Err) return std::nullopt;
  IndexPlan plan = resolveIndexPlan(ctx);
  // Must come before the count below, which reads out.SourceErrors: two unreachable entry URLs
  // give "(2 attempted)".
  out.SourceErrors = std::move(plan.SourceErrors);
  if (plan.Candidates.empty()) {
    out.Err = Error::New(
        Count("no usable directory/index source (", out.SourceErrors.size(), " attempted)"));
    return std::nullopt;
  }
  return std::move(plan.Candidates);
}

CheckOutcome Updater::checkIndex(const sdk::Context& ctx) {
  CheckOutcome out;
  auto candidates = beginIndexStep(ctx, out);
  if (!candidates) return out;
  sdk::UpdateState& state = loadState();
  for (const auto& c : *candidates) {
    auto index = acceptIndex(ctx, c, out.SourceErrors);
    if (!index) continue;
    const bool yanked = CurrentIsYanked(*index, CurrentCode);
    const auto path = chain::ResolveUpgradePath(*index, CurrentCode);
    const bool mandatory = chain::IsMandatory(*index, CurrentCode);
    // path.front() is the next step, not the newest release: for a path of 12 and 15, code 12 is
    // offered with two hops remaining. If the user skipped 12, the answer is up to date, unless
    // the update is mandatory.
    if (path.empty() || (!mandatory && state.IsSkipped(path.front().code()))) {
      out.UpToDate = true;
      out.CurrentYanked = yanked;
      out.Sequence = index->sequence();
      return out;
    }
    const wux::v2::VersionNode& target = path.front();
    auto fetched = fetchTarget(ctx, *index, target);
    if (!fetched.ok()) {
      // The index was fine but its target could not be fetched, so the next candidate gets a
      // chance.
      out.SourceErrors.push_back(c.URL + ": target: " + fetched.error().text());
      continue;
    }
    out.Available = available(*index, target, std::move(*fetched), mandatory,
                              static_cast<int64_t>(path.size()));
    out.CurrentYanked = yanked;
    out.Sequence = index->sequence();
    return out;
  }
  // Counts error texts, not candidates: one failed directory and two failed indexes give "(3
  // attempted)".
  out.Err = Error::New(Count("no usable index source (", out.SourceErrors.size(), " attempted)"));
  return out;
}

CheckOutcome Updater::CheckForce(const sdk::Context& ctx, bool force) {
  sdk::UpdateState& state = loadState();
  const sdk::Policy p = policy();
  // A throttled call returns before anything is fetched and leaves the state unchanged, so it does
  // not push back the next allowed check.
  if (!force && !p.ShouldCheck(state.LastCheckAt, state.LastResult)) {
    CheckOutcome out;
    out.Throttled = true;
    out.NextAllowedAt = p.NextAllowedAt(state.LastCheckAt, state.LastResult);
    return out;
  }
  CheckOutcome out = checkIndex(ctx);
  // Runs even when an update was found. It resolves the sources afresh, so an entry URL that keeps
  // failing can appear twice in SourceErrors.
  FallbackCheck fb = CheckFallback(ctx);
  out.SourceErrors.insert(out.SourceErrors.end(), fb.SourceErrors.begin(), fb.SourceErrors.end());
  state.LastCheckAt = sdk::Policy::Now();
  if (out.Available) {
    state.LastResult = "available";
    // An available update stays the main answer, and a matching rule merely travels with it.
    out.Fallback = std::move(fb.Fallback);
  } else if (fb.Fallback) {
    // A matching rule replaces an up-to-date answer and a failure alike.
    state.LastResult = "fallback";
    // This branch returns early, so it has to save the state itself.
    saveState();
    // Starting from a fresh outcome drops Err, UpToDate and CurrentYanked; only the source errors
    // are kept. Sequence now refers to the fallback document and is read before that is moved.
    CheckOutcome fallback;
    fallback.Sequence = fb.Fallback->Sequence;
    fallback.Fallback = std::move(fb.Fallback);
    fallback.SourceErrors = std::move(out.SourceErrors);
    return fallback;
  } else if (!out.UpToDate && out.Err) {
    state.LastResult = "failure";
  } else {
    state.LastResult = "success";
  }
  saveState();
  return out;
}

// Problems with a fallback document are only noted in SourceErrors and do not count against the
// address in the learned state.
FallbackCheck Updater::CheckFallback(const sdk::Context& ctx) {
  FallbackCheck out;
  IndexPlan plan = resolveIndexPlan(ctx);
  out.SourceErrors = std::move(plan.SourceErrors);
  std::vector<std::string> addresses =
      plan.FallbackURLs.empty() ? FallbackURLs : std::move(plan.FallbackURLs);
  // Returning before the product and key checks spares a client without fallback addresses any
  // complaint about them.
  if (addresses.empty()) return out;
  if (Product.empty()) {
    out.SourceErrors.push_back("product is required for fallback");
    return out;
  }
  if (TrustedKeys.empty()) {
    out.SourceErrors.push_back("trusted keys are required for fallback");
    return out;
  }
  sdk::UpdateState& state = loadState();
  for (const auto& url : sdk::RankURLStrings(addresses, &state)) {
    auto body = fetcher().GetBytes(ctx, BustCache(url));
    if (!body.ok()) {
      out.SourceErrors.push_back(url + ": fetch: " + body.error().text());
      continue;
    }
    auto env = wux::v2::UnmarshalEnvelope(*body);
    if (!env.ok()) {
      out.SourceErrors.push_back(url + ": envelope: " + env.error().text());
      continue;
    }
    auto doc = envelope::OpenFallbackEnvelope(&*env, TrustedKeys);
    if (!doc.ok()) {
      out.SourceErrors.push_back(url + ": verify: " + doc.error().text());
      continue;
    }
    if (doc->product() != Product) {
      out.SourceErrors.push_back(url + ": product mismatch");
      continue;
    }
    if (!sdk::AcceptsSequence(state.LastSeenFallbackSequence, doc->sequence())) {
      out.SourceErrors.push_back(url + ": sequence " + std::to_string(doc->sequence()) +
                                 " older than last seen");
      continue;
    }
    // Recorded even if no rule matches, since the document itself was accepted.
    state.ObserveFallbackSequence(doc->sequence());
    // The first acceptable document decides, with or without a rule.
    if (auto rule = MatchFallbackRule(*doc, CurrentCode, ClientSelectors)) {
      out.Fallback = FallbackRequired{rule->manual_url(), rule->message(),  rule->mandatory(),
                                      doc->sequence(),    rule->min_code(), rule->max_code()};
    }
    return out;
  }
  return out;
}

// Looks the code up directly, without the upgrade path, the skipped releases or the throttle, so a
// code below the current one can be fetched as well.
CheckOutcome Updater::FetchExact(const sdk::Context& ctx, int64_t code) {
  CheckOutcome out;
  auto candidates = beginIndexStep(ctx, out);
  if (!candidates) return out;
  const std::string not_reachable = "exact code " + std::to_string(code) + " not reachable";
  for (const auto& c : *candidates) {
    auto index = acceptIndex(ctx, c, out.SourceErrors);
    if (!index) continue;
    const wux::v2::VersionNode* version = nullptr;
    for (const auto& v : index->versions()) {
      if (v.code() == code) {
        // Points into this iteration's index, which has to stay alive until the target has been
        // fetched.
        version = &v;
        break;
      }
    }
    // The first acceptable index decides whether the code exists.
    if (version == nullptr || version->yanked()) {
      out.Sequence = index->sequence();
      out.Err = Error::New(
          version == nullptr ? not_reachable : "exact code " + std::to_string(code) + " is yanked");
      return out;
    }
    auto fetched = fetchTarget(ctx, *index, *version);
    if (!fetched.ok()) {
      out.SourceErrors.push_back(c.URL + ": target: " + fetched.error().text());
      continue;
    }
    // An explicitly requested version is never mandatory and is always a single hop.
    out.Available = available(*index, *version, std::move(*fetched), false, 1);
    out.CurrentYanked = CurrentIsYanked(*index, CurrentCode);
    out.Sequence = index->sequence();
    return out;
  }
  out.Sequence = 0;
  // The same text as for a code that an index does not list; SourceErrors shows whether sources
  // failed instead.
  out.Err = Error::New(not_reachable);
  return out;
}

}  // namespace quorix::inprocess
