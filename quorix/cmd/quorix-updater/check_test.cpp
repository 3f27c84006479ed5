// The check operation of the built sidecar against a real release server.
#include <sys/stat.h>

#include "quorix/cmd/quorix-updater/sidecar_ops_fixture.h"

namespace quorix::updater::ops_test {
namespace {

// Gives two lowercase hex digits per byte, high nibble first, so 0x0f becomes "0f". The offer
// carries its digest as raw bytes, and this brings it to the text form that sha256::Hex gives.
std::string Hex(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned so that a byte from 0x80 up indexes kHex with 8 to 15. Where
  // char is signed, the shift would give a negative index.
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

// Both helpers publish at the same path, so a second call within a test changes what the next
// check reads. The sequence is a parameter because the sidecar refuses an index older than the
// last one it saw.
class SidecarCheck : public SidecarOps {
 protected:
  // Publishes an index at /index.pb offering kCurrent + 100 (and + 200
  // behind it), with the current version and an older one listed.
  wux::Index PublishUpdate(const ArtifactSpec& artifact, int64_t sequence = 3) {
    wux::Index index = NewIndex(sequence);
    // The installed version and this older one have notes too, which lets a test see that they are
    // left out of the prior release notes.
    AddVersion(index, kCurrent - 100, 0, {"old.zip", "old"});
    AddVersion(index, kCurrent, 0, {"cur.zip", "cur"});
    AddVersion(index, kCurrent + 100, 0, artifact);
    // This version names kCurrent + 100 as its third argument, where the others pass 0. A check
    // from kCurrent therefore offers kCurrent + 100 with two hops remaining, not kCurrent + 200 at
    // once.
    AddVersion(index, kCurrent + 200, kCurrent + 100, {"next.zip", "next"});
    Publish("/index.pb", index);
    return index;
  }

  // Publishes an index whose newest version is the current one.
  void PublishCurrentOnly(int64_t sequence = 3, bool yanked = false) {
    wux::Index index = NewIndex(sequence);
    AddVersion(index, kCurrent, 0, {"cur.zip", "cur"}, yanked);
    Publish("/index.pb", index);
  }
};

// Follows one release through the three places a check leaves it: the answer to the host, the
// sealed plan on disk and the persisted state. The same code, digest and sequence must turn up in
// each that holds them.
TEST_F(SidecarCheck, UpdateAvailableStoresASealedPlan) {
  // The content is 13 bytes long, which is the size expected below. The name has a folder part to
  // show that the offer and the plan keep it whole.
  const ArtifactSpec payload{"sub/zub-1.2.0.zip", "payload bytes"};
  PublishUpdate(payload);
  pb::UpdaterRequest request = CheckRequest();
  // The host may not choose what the sidecar applies.
  (*request.mutable_runtime()->mutable_client_selectors())["apply"] = "host-installer";
  auto* recovery = request.mutable_profile()->mutable_recovery();
  recovery->set_message("reinstall");

  // The two clock readings enclose the run. They are whole seconds, so the plan's creation time is
  // compared inclusively at both ends.
  const int64_t before = NowSeconds();
  const Answer answer = Run(request);
  const int64_t after = NowSeconds();
  ASSERT_EQ(answer.events.size(), 1u);
  ASSERT_TRUE(answer.last().check().has_update_available()) << answer.last().DebugString();
  const pb::UpdateAvailable& offer = answer.last().check().update_available();

  const std::string code = std::to_string(kCurrent + 100);
  EXPECT_EQ(offer.prompt_key(), "code:" + code);
  EXPECT_EQ(offer.version(), "1." + code);
  EXPECT_EQ(offer.code(), kCurrent + 100);
  EXPECT_FALSE(offer.mandatory());
  // One hop to kCurrent + 100 and one more to kCurrent + 200.
  EXPECT_EQ(offer.remaining_hops(), 2);
  EXPECT_EQ(offer.sequence(), 3);
  EXPECT_EQ(offer.release_notes_markdown(), "notes " + code);
  EXPECT_EQ(offer.release_notes_url(), "https://example.invalid/notes/" + code);
  // Only the notes above the installed version up to the target.
  ASSERT_EQ(offer.prior_release_notes_size(), 1);
  EXPECT_EQ(offer.prior_release_notes(0).code(), kCurrent + 100);
  EXPECT_EQ(offer.prior_release_notes(0).notes(), "notes " + code);
  ASSERT_EQ(offer.artifacts_size(), 1);
  EXPECT_EQ(offer.artifacts(0).name(), payload.filename);
  EXPECT_EQ(offer.artifacts(0).size(), 13);
  EXPECT_EQ(Hex(offer.artifacts(0).sha256()), sha256::Hex(payload.bytes));
  // The disposition stays internal although the request's selectors asked for "host-installer".
  EXPECT_EQ(offer.apply_disposition(), pb::APPLY_DISPOSITION_INTERNAL);

  const pb::UpdatePlan plan = Plan(offer.plan_id());
  EXPECT_EQ(plan.plan_id(), offer.plan_id());
  EXPECT_EQ(plan.plan_id().rfind("plan-", 0), 0u);
  // Five characters for "plan-" and 16 for the rest of the id.
  EXPECT_EQ(plan.plan_id().size(), 21u);
  EXPECT_EQ(plan.product(), kProduct);
  EXPECT_EQ(plan.channel(), kChannel);
  EXPECT_EQ(plan.version(), "1." + code);
  EXPECT_EQ(plan.code(), kCurrent + 100);
  EXPECT_EQ(plan.sequence(), 3);
  EXPECT_EQ(plan.remaining_hops(), 2);
  EXPECT_EQ(plan.release_notes_markdown(), "notes " + code);
  // The prior notes go to the host in the offer; the plan itself leaves them out.
  EXPECT_TRUE(plan.prior_release_notes().empty());
  ASSERT_EQ(plan.files_size(), 1);
  const pb::PlannedFile& file = plan.files(0);
  EXPECT_EQ(file.name(), payload.filename);
  EXPECT_EQ(file.size(), 13);
  EXPECT_EQ(file.sha256_hex(), sha256::Hex(payload.bytes));
  // The download address is built from the version code, not from the file name.
  EXPECT_EQ(std::vector<std::string>(file.urls().begin(), file.urls().end()),
            std::vector<std::string>{Url("/files/" + code)});
  EXPECT_EQ(file.kind(), "payload");
  // A check plans but does not download, so the file has no local path, no destination and no
  // downloaded mark yet.
  EXPECT_TRUE(file.local_path().empty() && file.dest_relpath().empty() && !file.downloaded());
  EXPECT_GE(plan.created_at().seconds(), before);
  EXPECT_LE(plan.created_at().seconds(), after);
  // A plan lives for 24 hours (86400 s). With the nanos equal as well, the lifetime is exact and
  // not rounded to a second.
  EXPECT_EQ(plan.expires_at().seconds(), plan.created_at().seconds() + 86400);
  EXPECT_EQ(plan.expires_at().nanos(), plan.created_at().nanos());
  EXPECT_TRUE(verifyPlan(PlanKey(), plan));

  struct stat key {};
  ASSERT_EQ(::stat((DataDir() + "/plan.key").c_str(), &key), 0);
  // The mask drops the file type bits from st_mode. What remains must let the owner alone read and
  // write the key that seals the plans.
  EXPECT_EQ(key.st_mode & 0777, 0600u);

  const pb::PersistedState state = State();
  EXPECT_EQ(state.last_result(), pb::LAST_RESULT_UPDATE_AVAILABLE);
  EXPECT_GE(state.last_check_at().seconds(), before);
  EXPECT_EQ(state.last_seen_sequence(), 3);

  // Each check that finds the update stores a new plan; the old one stays.
  const pb::CheckResult again = Check(true);
  EXPECT_NE(again.update_available().plan_id(), offer.plan_id());
  EXPECT_TRUE(std::filesystem::exists(PlanPath(offer.plan_id())));
}

// Just the payload kind is applied internally. An installer, an archive, an unspecified kind and a
// bare number such as 42 lead to a full install, and the last two leave the plan's kind empty.
TEST_F(SidecarCheck, ApplyDispositionFollowsTheArtifactKind) {
  const struct {
    wux::ArtifactKind kind;
    std::string plan_kind;
    pb::ApplyDisposition disposition;
  } cases[] = {
      {wux::ARTIFACT_KIND_PAYLOAD, "payload", pb::APPLY_DISPOSITION_INTERNAL},
      {wux::ARTIFACT_KIND_INSTALLER, "installer", pb::APPLY_DISPOSITION_FULL_INSTALL},
      {wux::ARTIFACT_KIND_ARCHIVE, "archive", pb::APPLY_DISPOSITION_FULL_INSTALL},
      {wux::ARTIFACT_KIND_UNSPECIFIED, "", pb::APPLY_DISPOSITION_FULL_INSTALL},
      {static_cast<wux::ArtifactKind>(42), "", pb::APPLY_DISPOSITION_FULL_INSTALL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plan_kind);
    PublishUpdate({"zub.pkg", "bytes", c.kind});
    // Forced, because the round before has just stored a successful check. The index keeps
    // sequence 3 in each round, so an index equal to the last one seen must still be accepted; an
    // older one is a rollback.
    const pb::CheckResult result = Check(true);
    ASSERT_TRUE(result.has_update_available()) << result.DebugString();
    EXPECT_EQ(result.update_available().apply_disposition(), c.disposition);
    EXPECT_EQ(Plan(result.update_available().plan_id()).files(0).kind(), c.plan_kind);
  }
}

TEST_F(SidecarCheck, UpToDateAndYankedCurrent) {
  PublishCurrentOnly(4);
  pb::CheckResult result = Check();
  ASSERT_TRUE(result.has_up_to_date()) << result.DebugString();
  EXPECT_EQ(result.up_to_date().sequence(), 4);
  EXPECT_FALSE(result.up_to_date().current_is_yanked());
  EXPECT_EQ(State().last_result(), pb::LAST_RESULT_UP_TO_DATE);

  // The installed version is yanked but nothing newer is listed, so the answer is still up to date
  // and the flag carries the news.
  PublishCurrentOnly(5, true);
  result = Check(true);
  EXPECT_EQ(result.up_to_date().sequence(), 5);
  EXPECT_TRUE(result.up_to_date().current_is_yanked());
  EXPECT_EQ(State().last_seen_sequence(), 5);
}

TEST_F(SidecarCheck, ThrottleAnswersFromTheStoredState) {
  PublishCurrentOnly();
  ASSERT_TRUE(Check().has_up_to_date());
  const pb::PersistedState checked = State();
  // Drops the first check's fetch from the log, so that the empty log below speaks for the
  // throttled check alone.
  server_.ClearLog();

  // The next unforced check is due 24 h after a success; nothing is fetched.
  pb::CheckResult result = Check();
  ASSERT_TRUE(result.has_throttled()) << result.DebugString();
  EXPECT_EQ(result.throttled().next_allowed_at().seconds(),
            checked.last_check_at().seconds() + 86400);
  EXPECT_EQ(result.throttled().next_allowed_at().nanos(), checked.last_check_at().nanos());
  EXPECT_TRUE(server_.Log().empty());
  pb::PersistedState throttled = State();
  EXPECT_EQ(throttled.last_result(), pb::LAST_RESULT_THROTTLED);
  // A throttled answer changes the last result but not the time of the last check. Otherwise each
  // early request would push the next allowed time further away.
  EXPECT_EQ(throttled.last_check_at().DebugString(), checked.last_check_at().DebugString());

  // The host's policy: after a failure its own interval, never under 300 s.
  throttled.set_last_result(pb::LAST_RESULT_FAILED);
  SaveState(throttled);
  const struct {
    int64_t after_failure;
    int64_t wait;
  } policies[] = {{600, 600}, {10, 300}, {0, 300}};
  // An interval of 600 s is kept, while 10 s and 0 s are both raised to the floor of 300 s.
  for (const auto& p : policies) {
    pb::UpdaterRequest request = CheckRequest();
    request.mutable_check()->mutable_policy()->mutable_after_failure()->set_seconds(
        p.after_failure);
    // Saved again in each round, since the throttled answer of the round before replaced the
    // failed result, and it is that result which selects the failure interval.
    SaveState(throttled);
    const Answer answer = Run(request);
    ASSERT_TRUE(answer.last().check().has_throttled()) << answer.last().DebugString();
    EXPECT_EQ(answer.last().check().throttled().next_allowed_at().seconds(),
              checked.last_check_at().seconds() + p.wait);
  }

  // A check whose interval has passed runs; force always runs.
  pb::PersistedState old = checked;
  // Moved back by a whole interval, the check falls due at the time of the original one, which has
  // already passed.
  old.mutable_last_check_at()->set_seconds(checked.last_check_at().seconds() - 86400);
  SaveState(old);
  EXPECT_TRUE(Check().has_up_to_date());
  EXPECT_TRUE(Check(true).has_up_to_date());
  // One fetch for the check that was due and one for the forced check. The first check's fetch was
  // cleared from the log, and the four throttled ones fetched nothing.
  EXPECT_EQ(Requests("/index.pb").size(), 2u);
}

TEST_F(SidecarCheck, ExactVersion) {
  wux::Index index = NewIndex(6);
  AddVersion(index, kCurrent - 100, 0, {"older.zip", "older"});
  AddVersion(index, kCurrent, 0, {"cur.zip", "cur"});
  AddVersion(index, kCurrent + 100, 0, {"yanked.zip", "yanked"}, true);
  Publish("/index.pb", index);

  // A version below the installed one is offered when asked for exactly.
  pb::CheckResult result = Check(false, kCurrent - 100);
  ASSERT_TRUE(result.has_update_available()) << result.DebugString();
  EXPECT_EQ(result.update_available().code(), kCurrent - 100);
  EXPECT_EQ(result.update_available().remaining_hops(), 1);
  EXPECT_EQ(Plan(result.update_available().plan_id()).files(0).name(), "older.zip");

  // The first code is listed but yanked, the second is not in the index. Both give the same error
  // code, and the message tells them apart.
  const struct {
    int64_t code;
    std::string message;
  } refused[] = {
      {kCurrent + 100, "exact code " + std::to_string(kCurrent + 100) + " is yanked"},
      {kCurrent + 300, "exact code " + std::to_string(kCurrent + 300) + " not reachable"},
  };
  for (const auto& c : refused) {
    // Forced, so that the interval started by the check before cannot answer in place of the
    // version lookup.
    result = Check(true, c.code);
    ASSERT_TRUE(result.has_failed()) << result.DebugString();
    EXPECT_EQ(result.failed().error().code(), pb::ERROR_CODE_SELECTOR_NO_MATCH);
    EXPECT_FALSE(result.failed().error().retryable());
    EXPECT_EQ(result.failed().error().message(), c.message);
    EXPECT_EQ(State().last_result(), pb::LAST_RESULT_FAILED);
  }

  // The installed code is up to date after the check ran, even a failed one.
  Failing("/index.pb", 503);
  result = Check(true, kCurrent);
  ASSERT_TRUE(result.has_up_to_date()) << result.DebugString();
  EXPECT_EQ(State().last_result(), pb::LAST_RESULT_UP_TO_DATE);
}

TEST_F(SidecarCheck, FailuresAreMappedWithTheirSourceErrors) {
  const std::string index_url = Url("/index.pb");
  // One way for the single index source to fail: publish prepares the server, and state, which may
  // be null, edits the stored state before the check.
  struct Case {
    const char* what;
    std::function<void()> publish;
    std::function<void(pb::PersistedState&)> state;
    std::string attempt;  // a text the one attempt holds
  };
  // In the rollback case the state has seen sequence 9 while the index offers 3. In the artifact
  // case the one offered file is for "windows", which the request's selectors do not match.
  const Case cases[] = {
      {"untrusted signature",
       [&] {
         wux::Index index = NewIndex(3);
         AddVersion(index, kCurrent + 100, 0, {"a.zip", "a"});
         Publish("/index.pb", index, fx::SecondaryKey());
       },
       nullptr, index_url + ": verify: "},
      {"rollback",
       [&] {
         PublishUpdate({"a.zip", "a"}, 3);
       },
       [](pb::PersistedState& s) { s.set_last_seen_sequence(9); },
       index_url + ": sequence 3 older than last seen"},
      {"no matching artifact",
       [&] {
         PublishUpdate({"a.zip", "a", wux::ARTIFACT_KIND_PAYLOAD, "windows"});
       },
       nullptr, index_url + ": target: no artifact matches selectors"},
      {"server error", [&] { Failing("/index.pb", 503); }, nullptr,
       index_url + ": fetch: HTTP 503"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.publish();
    pb::PersistedState state;
    if (c.state) c.state(state);
    // Starting from a fresh state removes the last check time of the round before, which would
    // throttle this unforced request. It also means that the time found after the run was written
    // by this check.
    SaveState(state);
    pb::UpdaterRequest request = CheckRequest();
    request.mutable_profile()->mutable_recovery()->set_message("reinstall from the site");
    const Answer answer = Run(request);
    ASSERT_TRUE(answer.last().check().has_failed()) << answer.last().DebugString();
    const pb::Error& error = answer.last().check().failed().error();
    // The summary names no cause: every source failure is a network failure
    // to the host, with the causes in the attempts.
    EXPECT_EQ(error.code(), pb::ERROR_CODE_NETWORK);
    // Retryable holds even for a bad signature or a rollback, because the host gets one summary
    // error whatever the cause.
    EXPECT_TRUE(error.retryable());
    EXPECT_EQ(error.message(), "no usable index source (1 attempted)");
    ASSERT_EQ(error.attempts_size(), 1);
    // Searched for as a part of the text, since the detail after a prefix such as "verify: " is
    // not fixed here.
    EXPECT_NE(error.attempts(0).find(c.attempt), std::string::npos) << error.attempts(0);
    EXPECT_EQ(error.recovery().message(), "reinstall from the site");
    EXPECT_EQ(State().last_result(), pb::LAST_RESULT_FAILED);
    EXPECT_TRUE(State().has_last_check_at());
  }

  // Nothing listens any more.
  server_.Stop();
  // Unlike the 503 case, no HTTP answer comes back at all, yet the host sees the same code. Forced
  // because the last round stored a failed check moments ago.
  const pb::CheckResult down = Check(true);
  ASSERT_TRUE(down.has_failed());
  EXPECT_EQ(down.failed().error().code(), pb::ERROR_CODE_NETWORK);
  EXPECT_TRUE(down.failed().error().retryable());
}

TEST_F(SidecarCheck, ArtifactNameIsCheckedBeforeAPlanExists) {
  // CON is a reserved device name on Windows, with or without an extension.
  PublishUpdate({"CON.zip", "a"});
  const pb::CheckResult result = Check();
  ASSERT_TRUE(result.has_failed()) << result.DebugString();
  EXPECT_EQ(result.failed().error().code(), pb::ERROR_CODE_SELECTOR_NO_MATCH);
  EXPECT_FALSE(result.failed().error().retryable());
  EXPECT_EQ(result.failed().error().message(), "reserved artifact filename \"CON.zip\"");
  // is_empty throws when the folder is missing, so this also needs the plans folder to exist.
  EXPECT_TRUE(std::filesystem::is_empty(DataDir() + "/plans"));
  EXPECT_EQ(State().last_result(), pb::LAST_RESULT_FAILED);
}

TEST_F(SidecarCheck, KeysOfTheWrongLengthAreNoKeys) {
  PublishCurrentOnly();
  pb::UpdaterRequest request = CheckRequest();
  // One byte short, the key is dropped rather than reported by its length, so the profile counts
  // as having no keys.
  request.mutable_profile()->mutable_trusted_keys(0)->mutable_public_key()->pop_back();
  const Answer answer = Run(request);
  const pb::Error& error = answer.last().check().failed().error();
  EXPECT_EQ(error.code(), pb::ERROR_CODE_PROFILE_INVALID);
  EXPECT_EQ(error.message(), "trustedKeys required");
  EXPECT_TRUE(server_.Log().empty());
  // The request is refused before the state is touched: the result keeps its default and no check
  // time is stored, so a bad profile starts no throttle interval.
  EXPECT_EQ(State().last_result(), pb::LAST_RESULT_UNSPECIFIED);
  EXPECT_FALSE(State().has_last_check_at());
}

TEST_F(SidecarCheck, SkippedCodesAndMandatoryUpdates) {
  PublishUpdate({"a.zip", "a"});
  pb::PersistedState state;
  // With kCurrent + 100 skipped the check reports up to date; it does not offer kCurrent + 200 in
  // its place.
  state.add_skipped_codes(kCurrent + 100);
  SaveState(state);
  pb::CheckResult result = Check();
  ASSERT_TRUE(result.has_up_to_date()) << result.DebugString();
  EXPECT_EQ(result.up_to_date().sequence(), 3);

  // An index whose minimum supported code is above the installed one makes
  // the update mandatory: a skip does not hide it.
  wux::Index index = NewIndex(4);
  AddVersion(index, kCurrent, 0, {"cur.zip", "cur"});
  AddVersion(index, kCurrent + 100, 0, {"a.zip", "a"});
  // The installed code lies just one below this minimum, the closest case that still makes the
  // update mandatory.
  index.set_min_supported(kCurrent + 1);
  index.set_has_min_supported(true);
  Publish("/index.pb", index);
  result = Check(true);
  ASSERT_TRUE(result.has_update_available()) << result.DebugString();
  EXPECT_TRUE(result.update_available().mandatory());
  EXPECT_TRUE(Plan(result.update_available().plan_id()).mandatory());
}

// The index alone would give up to date, as its newest version is the installed one. The matching
// fallback rule takes precedence over that answer.
TEST_F(SidecarCheck, FallbackRequired) {
  PublishCurrentOnly();
  wux::Fallback fallback;
  fallback.set_schema("wux.fallback/2");
  fallback.set_product(kProduct);
  fallback.set_sequence(8);
  auto* rule = fallback.add_rules();
  rule->set_min_code(0);
  // The installed code is the rule's upper bound, so the match shows that the range includes its
  // end.
  rule->set_max_code(kCurrent);
  rule->set_manual_url("https://example.invalid/manual");
  rule->set_message("install by hand");
  rule->set_mandatory(true);
  Publish("/fallback.pb", fallback);
  pb::UpdaterRequest request = CheckRequest();
  request.mutable_profile()->add_fallback_urls(Url("/fallback.pb"));

  const Answer answer = Run(request);
  ASSERT_TRUE(answer.last().check().has_fallback_required()) << answer.last().DebugString();
  const pb::FallbackRequired& got = answer.last().check().fallback_required();
  EXPECT_EQ(got.prompt_key(), "fallback:8");
  EXPECT_EQ(got.manual_url(), "https://example.invalid/manual");
  EXPECT_EQ(got.message(), "install by hand");
  EXPECT_TRUE(got.mandatory());
  EXPECT_EQ(got.sequence(), 8);
  EXPECT_EQ(got.min_code(), 0);
  EXPECT_EQ(got.max_code(), kCurrent);
  EXPECT_EQ(State().last_result(), pb::LAST_RESULT_FALLBACK_REQUIRED);
  // The fallback's sequence is kept in a field of its own, apart from the index's last seen
  // sequence.
  EXPECT_EQ(State().last_seen_fallback_sequence(), 8);
}

TEST_F(SidecarCheck, UnreadableStateIsADiskFailure) {
  // No sidecar has run yet in this test, so the folder for the state file has to be made first.
  std::filesystem::create_directories(DataDir());
  // In protobuf's encoding a byte of 0xff says that the number goes on, so these three end in the
  // middle of a field tag and cannot be parsed.
  WriteFile(StatePath(), "\xff\xff\xff");
  const pb::CheckResult result = Check();
  ASSERT_TRUE(result.has_failed()) << result.DebugString();
  EXPECT_EQ(result.failed().error().code(), pb::ERROR_CODE_DISK);
  EXPECT_FALSE(result.failed().error().retryable());
  // Other failed checks record their result in the state. Here the file must stay byte for byte as
  // it was, so the failure is not written over it.
  EXPECT_EQ(ReadFile(StatePath()), "\xff\xff\xff");
}

}  // namespace
}  // namespace quorix::updater::ops_test
