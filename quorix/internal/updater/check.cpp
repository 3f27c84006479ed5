/*
 * Decides whether a check may run, runs it and turns its outcome into one event for the host.
 * handleCheck loads the persisted state, applies the interval, then gives an in-process checker a
 * copy of that state and the profile's usable keys. The sequences the checker learned are copied
 * back, and the outcome is read in order: exact code, available update, fallback rule, error, up
 * to date. An available update is stored as a sealed plan before the host hears its id. Once the
 * checker has run, each answer saves the state before its event is written.
 */
#include "quorix/internal/updater/check.h"

#include <string>

#include "quorix/internal/errs/text.h"
#include "quorix/internal/updater/engine.h"
#include "quorix/internal/updater/error.h"
#include "quorix/internal/updater/filename.h"
#include "quorix/internal/updater/plan_seal.h"
#include "quorix/internal/updater/policy.h"

namespace quorix::updater {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

// Gives 0 to 15, so -1 cannot be mistaken for a digit; 'b' and 'B' both give 11.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

pb::UpToDate UpToDate(int64_t sequence, bool current_is_yanked) {
  pb::UpToDate answer;
  answer.set_sequence(sequence);
  answer.set_current_is_yanked(current_is_yanked);
  return answer;
}

}  // namespace

bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  return false;
}

Classification classifyCheckFailure(std::string_view text) {
  Classification c;
  // These tests are not an else chain: a later match overwrites an earlier one. "verify: no
  // artifact" is first set to a signature failure and ends as SELECTOR_NO_MATCH, so reordering the
  // lines changes the answer.
  if (containsAny(text, {"signature", "verify"})) c = {pb::ERROR_CODE_SIGNATURE, false};
  if (containsAny(text, {"older than last seen"})) c = {pb::ERROR_CODE_ROLLBACK_REJECTED, false};
  if (containsAny(text, {"no artifact"})) c = {pb::ERROR_CODE_SELECTOR_NO_MATCH, false};
  return c;
}

sdk::TrustedKeys trustedKeys(const pb::ClientProfile& profile) {
  sdk::TrustedKeys keys;
  for (const pb::TrustedKey& key : profile.trusted_keys()) {
    // A key of another length is dropped without an error. If none is left the map is empty, and
    // handleCheck refuses the profile.
    if (key.public_key().size() == 32) keys[key.key_id()] = key.public_key();
  }
  return keys;
}

sdk::UpdateState engineStateToSDK(const pb::PersistedState& state) {
  sdk::UpdateState out;
  if (state.has_last_check_at()) out.LastCheckAt = toTimePoint(state.last_check_at());
  // The stored record cannot tell "never seen" from zero; zero is taken as
  // never seen, which accepts the same documents.
  if (state.last_seen_sequence() != 0) out.LastSeenSequence = state.last_seen_sequence();
  if (state.last_seen_directory_sequence() != 0) {
    out.LastSeenDirectorySequence = state.last_seen_directory_sequence();
  }
  if (state.last_seen_fallback_sequence() != 0) {
    out.LastSeenFallbackSequence = state.last_seen_fallback_sequence();
  }
  out.Skipped.assign(state.skipped_codes().begin(), state.skipped_codes().end());
  return out;
}

std::set<int64_t> skippedSet(const pb::PersistedState& state) {
  return {state.skipped_codes().begin(), state.skipped_codes().end()};
}

std::optional<pb::RecoveryHelp> recoveryFrom(const pb::ClientProfile* profile) {
  if (profile == nullptr || !profile->has_recovery()) return std::nullopt;
  return profile->recovery();
}

std::string artifactKindName(int kind) {
  switch (kind) {
    case wux::v2::ARTIFACT_KIND_ARCHIVE:
      return "archive";
    case wux::v2::ARTIFACT_KIND_INSTALLER:
      return "installer";
    case wux::v2::ARTIFACT_KIND_BINARY:
      return "binary";
    case wux::v2::ARTIFACT_KIND_BLOB:
      return "blob";
    case wux::v2::ARTIFACT_KIND_PAYLOAD:
      return "payload";
    default:
      return "";
  }
}

std::string decodeHexPrefix(std::string_view hex) {
  std::string out;
  // Comparing i + 1 with the size, rather than i with size - 1, keeps empty text from wrapping the
  // unsigned size. It also drops an odd last digit: "abc" gives the single byte 0xab.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int high = HexDigit(hex[i]);
    const int low = HexDigit(hex[i + 1]);
    if (high < 0 || low < 0) break;
    out.push_back(static_cast<char>(high << 4 | low));
  }
  return out;
}

bool namesArtifact(const inprocess::UpdateAvailable& update) {
  // A message with no field set encodes to zero bytes, so the encoded size serves as the presence
  // test.
  return update.Artifact.ByteSizeLong() != 0;
}

pb::UpdateAvailable updateAvailableAnswer(const inprocess::UpdateAvailable& update,
                                          const std::string& plan_id, int64_t current_code) {
  const wux::v2::VersionNode& target = update.Target;
  pb::UpdateAvailable answer;
  answer.set_plan_id(plan_id);
  // Built from the code alone, so checks that find the same target give the same key (code 42
  // gives "code:42") although each stored plan gets a new id.
  answer.set_prompt_key("code:" + std::to_string(target.code()));
  answer.set_version(ValidUtf8(target.version()));
  answer.set_code(target.code());
  answer.set_mandatory(update.Mandatory);
  answer.set_remaining_hops(static_cast<int32_t>(update.RemainingHops));
  answer.set_sequence(update.Sequence);
  // The target's own notes win; the manifest's notes are used only when the target has none.
  answer.set_release_notes_markdown(
      ValidUtf8(target.notes().empty() ? update.Manifest.notes() : target.notes()));
  answer.set_release_notes_url(ValidUtf8(target.notes_url()));
  for (const inprocess::PriorReleaseNotes& prior : update.PriorReleaseNotes) {
    // Keeps the codes above the installed one, up to and including the target. With 10 installed
    // and 30 as target, 10 and 31 are dropped while 20 and 30 stay.
    if (prior.Code <= current_code || prior.Code > target.code()) continue;
    pb::PriorReleaseNotes* notes = answer.add_prior_release_notes();
    notes->set_version(ValidUtf8(prior.Version));
    notes->set_code(prior.Code);
    notes->set_notes(ValidUtf8(prior.Notes));
    notes->set_notes_url(ValidUtf8(prior.NotesURL));
  }
  if (namesArtifact(update)) {
    pb::ArtifactView* view = answer.add_artifacts();
    view->set_name(ValidUtf8(update.Artifact.filename()));
    view->set_size(update.Artifact.size());
    // The host gets the digest as raw bytes, so 64 hex digits become 32 bytes. Malformed text
    // gives a shorter value here, not an error.
    view->set_sha256(decodeHexPrefix(update.Artifact.sha256()));
  }
  answer.set_apply_disposition(update.Artifact.kind() == wux::v2::ARTIFACT_KIND_PAYLOAD
                                   ? pb::APPLY_DISPOSITION_INTERNAL
                                   : pb::APPLY_DISPOSITION_FULL_INSTALL);
  return answer;
}

pb::UpdatePlan planFor(const inprocess::UpdateAvailable& update, const std::string& product,
                       const std::string& channel) {
  const wux::v2::VersionNode& target = update.Target;
  pb::UpdatePlan plan;
  plan.set_product(product);
  plan.set_channel(channel);
  plan.set_version(ValidUtf8(target.version()));
  plan.set_code(target.code());
  plan.set_sequence(update.Sequence);
  plan.set_mandatory(update.Mandatory);
  plan.set_remaining_hops(static_cast<int32_t>(update.RemainingHops));
  plan.set_release_notes_markdown(ValidUtf8(target.notes()));
  plan.set_release_notes_url(ValidUtf8(target.notes_url()));
  // Without an artifact the plan has no files, and handleDownload's loop over them then fetches
  // nothing.
  if (namesArtifact(update)) {
    const wux::v2::Artifact& artifact = update.Artifact;
    pb::PlannedFile* file = plan.add_files();
    file->set_name(artifact.filename());
    file->set_size(artifact.size());
    // The digest stays hexadecimal text here, because handleDownload copies it into an Artifact
    // whose sha256 field holds text.
    file->set_sha256_hex(ValidUtf8(artifact.sha256()));
    for (const std::string& url : artifact.urls()) file->add_urls(ValidUtf8(url));
    file->set_kind(artifactKindName(artifact.kind()));
  }
  return plan;
}

// A failed check is an ordinary answer: the returned Error tells only whether the event could be
// written.
Error Engine::emitCheckFailed(pb::ErrorCode code, bool retryable, std::string_view message,
                              const std::vector<std::string>& attempts,
                              const pb::ClientProfile* profile) {
  pb::Error error = newError(code, retryable, message);
  for (const std::string& attempt : attempts) error.add_attempts(ValidUtf8(attempt));
  if (auto recovery = recoveryFrom(profile)) *error.mutable_recovery() = *recovery;
  pb::UpdaterEvent event;
  *event.mutable_check()->mutable_failed()->mutable_error() = std::move(error);
  return emit(event);
}

Result<pb::UpdatePlan> Engine::buildPlan(const StoreTriple& triple,
                                         const pb::ClientProfile& profile,
                                         const pb::Runtime& runtime,
                                         const inprocess::UpdateAvailable& update) {
  const std::string plan_id = newID("plan");
  // Read once, so that expires_at lies exactly kPlanTTLSeconds after created_at.
  const google::protobuf::Timestamp created = now();
  if (namesArtifact(update)) {
    if (Error err = ValidateArtifactFilename(update.Artifact.filename())) return err;
  }
  pb::UpdatePlan plan = planFor(update, profile.product(), runtime.channel());
  plan.set_plan_id(plan_id);
  *plan.mutable_created_at() = created;
  *plan.mutable_expires_at() = addNanos(created, kPlanTTLSeconds * kNanosPerSecond);

  const Store store(triple);
  auto key = store.planKey();
  if (!key.ok()) return key.error();
  // The seal comes last, after the id, times and files are set. handleDownload verifies it before
  // using the plan and computes a new one after changing the files, so code that alters a stored
  // plan has to reseal it too.
  plan.set_plan_hmac(hmacPlan(*key, plan));
  if (Error err = store.savePlan(plan)) return err;
  return plan;
}

Error Engine::handleCheck(const Context& ctx, const pb::UpdaterRequest& request,
                          const pb::CheckOp* op, const StoreTriple& triple) {
  const pb::ClientProfile& profile = request.profile();
  const pb::Runtime& runtime = request.runtime();
  const Store store(triple);
  auto loaded = store.loadState();
  // Ends before any save, so a record that could not be read is not overwritten with a fresh one.
  if (!loaded.ok()) {
    return emitCheckFailed(pb::ERROR_CODE_DISK, false, loaded.error().text(), {}, &profile);
  }
  pb::PersistedState state = std::move(*loaded);

  // One reading serves both the interval decision and the recorded check time.
  const google::protobuf::Timestamp checked_at = now();
  const pb::CheckOp no_op;
  // A missing operation acts as an empty one: no policy, not forced, no exact code.
  if (op == nullptr) op = &no_op;
  const pb::CheckPolicy* policy = op->has_policy() ? &op->policy() : nullptr;

  const CheckDue due =
      shouldCheck(lastCheckTime(state), state.last_result(), policy, op->force(), checked_at);
  if (!due.may_run) {
    // last_check_at stays as it was, so a throttled request does not count as a check. The event
    // below dereferences next_allowed_at, so shouldCheck has to set it whenever may_run is false.
    state.set_last_result(pb::LAST_RESULT_THROTTLED);
    (void)store.saveState(state);
    pb::UpdaterEvent event;
    *event.mutable_check()->mutable_throttled()->mutable_next_allowed_at() = *due.next_allowed_at;
    return emit(event);
  }

  sdk::TrustedKeys keys = trustedKeys(profile);
  // validateOpen only asks for a non-empty key list. A profile whose single key has 31 bytes
  // passes there and is stopped here, before the check time is recorded.
  if (keys.empty()) {
    return emitCheckFailed(pb::ERROR_CODE_PROFILE_INVALID, false, "trustedKeys required", {},
                           &profile);
  }

  // The checker works on its own copy in memory. What it learns reaches the persisted state only
  // through the copying after the run.
  auto check_state = std::make_shared<sdk::UpdateState>(engineStateToSDK(state));
  auto check_store = sdk::NewMemoryStateStore(check_state);
  inprocess::Updater checker;
  checker.Product = profile.product();
  checker.Channel = runtime.channel();
  checker.CurrentCode = runtime.current_code();
  checker.IndexURLs.assign(profile.index_urls().begin(), profile.index_urls().end());
  checker.EntryURLs.assign(profile.entry_urls().begin(), profile.entry_urls().end());
  checker.FallbackURLs.assign(profile.fallback_urls().begin(), profile.fallback_urls().end());
  checker.TrustedKeys = std::move(keys);
  checker.ClientSelectors.insert(runtime.client_selectors().begin(),
                                 runtime.client_selectors().end());
  // The sidecar applies only its own payload archives, whatever the host says.
  checker.ClientSelectors["apply"] = "quorix-payload";
  checker.Fetcher = fetcher();
  checker.Store = check_store;

  // The engine has applied its own interval already: the inner check always
  // runs.
  inprocess::CheckOutcome outcome = checker.CheckForce(ctx, true);

  // Recorded before the outcome is looked at, so a failed check also counts towards the interval.
  state.mutable_last_check_at()->CopyFrom(checked_at);
  if (auto learned = check_store->Load(); learned.ok() && *learned) {
    const sdk::UpdateState& s = **learned;
    // Only values that are present are copied; an absent one leaves the stored number alone
    // instead of resetting it to zero.
    if (s.LastSeenSequence) state.set_last_seen_sequence(*s.LastSeenSequence);
    if (s.LastSeenDirectorySequence) {
      state.set_last_seen_directory_sequence(*s.LastSeenDirectorySequence);
    }
    if (s.LastSeenFallbackSequence) {
      state.set_last_seen_fallback_sequence(*s.LastSeenFallbackSequence);
    }
  }
  std::vector<std::string> attempts = outcome.SourceErrors;

  // Both helpers capture by reference, so they save the state as it is when called, and
  // answer_failed also reports the attempts added later by FetchExact.
  const auto answer_up_to_date = [&](int64_t sequence, bool yanked) {
    state.set_last_result(pb::LAST_RESULT_UP_TO_DATE);
    (void)store.saveState(state);
    pb::UpdaterEvent event;
    *event.mutable_check()->mutable_up_to_date() = UpToDate(sequence, yanked);
    return emit(event);
  };
  const auto answer_failed = [&](pb::ErrorCode code, bool retryable, const std::string& text) {
    state.set_last_result(pb::LAST_RESULT_FAILED);
    (void)store.saveState(state);
    return emitCheckFailed(code, retryable, text, attempts, &profile);
  };

  // Zero means that the host asked for no particular code. Any other code except the installed one
  // needs a second fetch, as the check above looks for whatever update is due.
  if (const int64_t exact = op->exact_code(); exact != 0) {
    if (exact == runtime.current_code()) {
      return answer_up_to_date(outcome.Sequence, outcome.CurrentYanked);
    }
    inprocess::CheckOutcome found = checker.FetchExact(ctx, exact);
    attempts.insert(attempts.end(), found.SourceErrors.begin(), found.SourceErrors.end());
    if (found.Err) {
      const std::string& text = found.Err.text();
      // These words concern the requested code itself, so trying again is not suggested; other
      // failures are reported as network errors that may be retried.
      if (containsAny(text, {"not reachable", "yanked"})) {
        return answer_failed(pb::ERROR_CODE_SELECTOR_NO_MATCH, false, text);
      }
      return answer_failed(pb::ERROR_CODE_NETWORK, true, text);
    }
    if (!found.Available) {
      return answer_failed(pb::ERROR_CODE_SELECTOR_NO_MATCH, false,
                           "exact code " + std::to_string(exact) + " not reachable");
    }
    // Puts the exact update in the place of the first result, so the block below handles it like
    // any other. That block returns on every path, so the first check's fallback or error is no
    // longer consulted.
    outcome.Available = std::move(found.Available);
    outcome.Sequence = found.Sequence;
    outcome.CurrentYanked = found.CurrentYanked;
  }

  if (outcome.Available) {
    const inprocess::UpdateAvailable& update = *outcome.Available;
    // A skipped code hides an optional update only. With 30 skipped, an optional update to 30 is
    // answered as up to date, while a mandatory one is still offered.
    if (!update.Mandatory && skippedSet(state).count(update.Target.code()) != 0) {
      return answer_up_to_date(outcome.Sequence, outcome.CurrentYanked);
    }
    if (namesArtifact(update)) {
      // buildPlan tests the name as well, but its errors are reported as disk failures. Testing
      // first gives a bad name its own error code.
      if (Error invalid = ValidateArtifactFilename(update.Artifact.filename())) {
        return answer_failed(pb::ERROR_CODE_SELECTOR_NO_MATCH, false, invalid.text());
      }
    }
    auto plan = buildPlan(triple, profile, runtime, update);
    if (!plan.ok()) return answer_failed(pb::ERROR_CODE_DISK, false, plan.error().text());
    state.set_last_result(pb::LAST_RESULT_UPDATE_AVAILABLE);
    (void)store.saveState(state);
    pb::UpdaterEvent event;
    *event.mutable_check()->mutable_update_available() =
        updateAvailableAnswer(update, plan->plan_id(), runtime.current_code());
    return emit(event);
  }

  // Looked at before Err, so a fallback rule is reported even when the same outcome carries an
  // error.
  if (outcome.Fallback) {
    const inprocess::FallbackRequired& rule = *outcome.Fallback;
    state.set_last_result(pb::LAST_RESULT_FALLBACK_REQUIRED);
    (void)store.saveState(state);
    pb::UpdaterEvent event;
    pb::FallbackRequired* answer = event.mutable_check()->mutable_fallback_required();
    // The prefix keeps this key apart from the "code:" keys of updates: sequence 7 gives
    // "fallback:7".
    answer->set_prompt_key("fallback:" + std::to_string(rule.Sequence));
    answer->set_manual_url(ValidUtf8(rule.ManualURL));
    answer->set_message(ValidUtf8(rule.Message));
    answer->set_mandatory(rule.Mandatory);
    answer->set_sequence(rule.Sequence);
    answer->set_min_code(rule.MinCode);
    answer->set_max_code(rule.MaxCode);
    return emit(event);
  }

  if (outcome.Err) {
    const Classification c = classifyCheckFailure(outcome.Err.text());
    return answer_failed(c.code, c.retryable, outcome.Err.text());
  }

  return answer_up_to_date(outcome.Sequence, outcome.CurrentYanked);
}

}  // namespace quorix::updater
