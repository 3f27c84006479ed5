/*
 * Runs the update checker end to end: protobuf documents are built, signed with a fixture key and
 * published on a loopback HTTP server, and an Updater then reads them back over HTTP. The fixture
 * shares one UpdateState with the checker's store, so a test can preset what earlier checks
 * learned and read what this one recorded. Results are judged from the outcome, that state and the
 * server's request log. Documents must be complete before they are published, because publishing
 * takes a snapshot of their bytes and the manifest digest is part of the signed index.
 */
#include "quorix/internal/inprocess/updater.h"

#include <gtest/gtest.h>

#include <regex>

#include "quorix/sdk/http_fetcher.h"
#include "quorix/sha256/sha256.h"
#include "testing/release_fixtures/signing.h"
#include "testing/release_server/release_server.h"

namespace quorix::inprocess {
namespace {

namespace fx = quorix::release_fixtures;
using zub::release_server::ReleaseServer;
using zub::release_server::Resource;

// The document builders and NewUpdater both take product and channel from here, so a mismatch test
// only has to change one side.
constexpr char kProduct[] = "zub-console";
constexpr char kChannel[] = "stable";

Resource Body(std::string data) {
  Resource r;
  r.data = std::move(data);
  return r;
}

// An answer without a body, used for sources and mirrors that must fail at the HTTP level.
Resource Status(int status) {
  Resource r;
  r.status = status;
  return r;
}

// A release service on a real loopback HTTP server, publishing signed
// documents under fixed paths.
class InprocessCheck : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs without a listening
  // server.
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(server_.Start({}, &err)) << err;
  }

  // The absolute address is also what SourceErrors entries begin with and what SourceStats uses as
  // the key for a configured index or a manifest mirror.
  std::string Url(const std::string& path) const { return server_.Url(path); }

  // Signs with the one key NewUpdater trusts. The message is serialized at this moment: a later
  // change to `doc` reaches the server only through another call for the same path, which replaces
  // the earlier document.
  void Sealed(const std::string& path, const google::protobuf::Message& doc) {
    server_.Set(path, Body(fx::SealedDocument(doc, {&fx::PrimaryKey()})));
  }

  // Carries the identity the checker compares but no versions. Without a minimum supported code,
  // updates found in it are not mandatory.
  static wux::v2::Index NewIndex(int64_t sequence) {
    wux::v2::Index index;
    index.set_schema("wux.index/2");
    index.set_product(kProduct);
    index.set_channel(kChannel);
    index.set_sequence(sequence);
    return index;
  }

  // Adds a version whose manifest (one macOS payload artifact) is published
  // at /manifests/<code>.pb.
  wux::v2::VersionNode* AddVersion(wux::v2::Index& index, int64_t code, int64_t min_from,
                                   bool yanked = false) {
    // The index owns the node and the returned pointer points into it, so a test may still alter
    // the version afterwards, as long as it does so before Sealed.
    auto* v = index.add_versions();
    // Code 200 becomes version "1.200". The manifest below copies this text and the code, since
    // the checker refuses a manifest whose identity differs from its index entry.
    v->set_version("1." + std::to_string(code));
    v->set_code(code);
    v->set_min_from(min_from);
    v->set_yanked(yanked);
    v->set_notes("notes " + std::to_string(code));
    wux::v2::Manifest m;
    m.set_product(kProduct);
    m.set_version(v->version());
    m.set_code(code);
    auto* a = m.add_artifacts();
    a->set_id("payload");
    a->set_filename("zub-" + std::to_string(code) + ".zip");
    // NewUpdater's client also says os=macos, which is what makes this artifact the chosen one.
    auto* s = a->add_selectors();
    s->set_key("os");
    s->set_value("macos");
    // Comes last because the digest covers the finished manifest; a field set after this would be
    // missing from the published bytes.
    PublishManifest(v, m, "/manifests/" + std::to_string(code) + ".pb");
    return v;
  }

  void PublishManifest(wux::v2::VersionNode* v, const wux::v2::Manifest& m,
                       const std::string& path) {
    // Serialized once, and the same string is published, hashed and measured, so digest and size
    // describe exactly what the server sends. The manifest goes out unsigned: it is tied to the
    // signed index by its digest.
    const std::string bytes = m.SerializeAsString();
    server_.Set(path, Body(bytes));
    auto* ref = v->mutable_manifest();
    ref->set_sha256(sha256::Hex(bytes));
    ref->set_size(static_cast<int64_t>(bytes.size()));
    // Drops the address of an earlier publication, so publishing a node again leaves one mirror,
    // the new one, instead of two.
    ref->clear_urls();
    ref->add_urls(Url(path));
  }

  // A directory names a product but no channel; the channel belongs to its single services.
  static wux::v2::UpdateDirectory NewDirectory(int64_t sequence) {
    wux::v2::UpdateDirectory dir;
    dir.set_schema("wux.directory/2");
    dir.set_product(kProduct);
    dir.set_directory_sequence(sequence);
    return dir;
  }

  // The id matters beyond ordering: the state counts results of a directory's index under
  // "service:" and this id. An empty `fallback_url` means the service offers no fallback document.
  static void AddService(wux::v2::UpdateDirectory& dir, const std::string& id, int priority,
                         const std::string& index_url, const std::string& fallback_url = "",
                         const std::string& channel = kChannel) {
    auto* s = dir.add_services();
    s->set_id(id);
    s->set_priority(priority);
    s->set_index_url(index_url);
    s->set_fallback_url(fallback_url);
    s->set_channel(channel);
  }

  static wux::v2::Fallback NewFallback(int64_t sequence) {
    wux::v2::Fallback fb;
    fb.set_schema("wux.fallback/2");
    fb.set_product(kProduct);
    fb.set_sequence(sequence);
    return fb;
  }

  // Both bounds are inclusive. With an empty `os` the rule gets no selectors and fits any client,
  // so rules with selectors have to be added before it to have a chance, as the first match wins.
  static wux::v2::FallbackRule* AddRule(wux::v2::Fallback& fb, int64_t min, int64_t max,
                                        const std::string& url, const std::string& os = "") {
    auto* r = fb.add_rules();
    r->set_min_code(min);
    r->set_max_code(max);
    r->set_manual_url(url);
    r->set_message("install by hand");
    r->set_mandatory(true);
    if (!os.empty()) {
      auto* s = r->add_selectors();
      s->set_key("os");
      s->set_value(os);
    }
    return r;
  }

  // A fallback document whose one rule sends codes 0 to 1000 to a manual
  // installation.
  void SealManualFallback(const std::string& path) {
    auto fb = NewFallback(1);
    AddRule(fb, 0, 1000, "https://example.invalid/manual");
    Sealed(path, fb);
  }

  // An index whose only version is the current one (code 100).
  wux::v2::Index SealUpToDateIndex(const std::string& path) {
    // The message is returned so that a caller can add versions and seal it again under the same
    // path.
    auto index = NewIndex(1);
    AddVersion(index, 100, 0);
    Sealed(path, index);
    return index;
  }

  // An Updater serves one request, so tests make a new one for each call. They share the store, so
  // what one check learned is there for the next unless the test resets the state.
  Updater NewUpdater() {
    Updater u;
    u.Product = kProduct;
    u.Channel = kChannel;
    u.CurrentCode = 100;
    u.TrustedKeys = fx::TrustedKeysOf({&fx::PrimaryKey()});
    u.ClientSelectors = {{"os", "macos"}, {"arch", "amd64"}, {"apply", "quorix-payload"}};
    u.Fetcher = std::make_shared<sdk::HTTPFetcher>();
    u.Store = state_store_;
    return u;
  }

  // Requests of `path` (query ignored).
  int Requests(const std::string& path) const {
    int n = 0;
    for (const auto& r : server_.Log()) {
      // Without a "?" find returns npos and substr keeps the whole target. "/index.pb?t=5" and
      // "/index.pb" therefore both count for "/index.pb".
      if (r.target.substr(0, r.target.find('?')) == path) ++n;
    }
    return n;
  }

  // Must be declared before the store, whose initializer uses it. Tests reset it by assigning to
  // the object, not by replacing the pointer; otherwise the store would keep the old object and
  // the test would look at a different one.
  std::shared_ptr<sdk::UpdateState> state_ = std::make_shared<sdk::UpdateState>();
  std::shared_ptr<sdk::MemoryStateStore> state_store_ =
      std::make_shared<sdk::MemoryStateStore>(state_);
  ReleaseServer server_;
  sdk::Context ctx_;
};

TEST_F(InprocessCheck, OffersTheHighestReachableVersionWithItsHops) {
  auto index = NewIndex(3);
  AddVersion(index, 200, 0);
  // From code 100 this version is out of reach, as it needs at least 200. The path is 100 to 200
  // to 300: the target is 200 and two hops remain.
  AddVersion(index, 300, 200);
  Sealed("/index.pb", index);
  Updater u = NewUpdater();
  u.IndexURLs = {Url("/index.pb")};

  CheckOutcome out = u.CheckForce(ctx_, true);
  ASSERT_TRUE(out.Available.has_value()) << (out.Err ? out.Err.text() : "");
  EXPECT_EQ(out.Available->Target.code(), 200);
  EXPECT_EQ(out.Available->RemainingHops, 2);
  EXPECT_FALSE(out.Available->Mandatory);
  EXPECT_EQ(out.Available->Artifact.id(), "payload");
  EXPECT_EQ(out.Available->Manifest.code(), 200);
  EXPECT_EQ(out.Available->Sequence, 3);
  EXPECT_EQ(out.Sequence, 3);
  // The notes cover both newer versions, 200 and then 300, although only 200 is offered now.
  ASSERT_EQ(out.Available->PriorReleaseNotes.size(), 2u);
  EXPECT_EQ(out.Available->PriorReleaseNotes[1].Code, 300);
  EXPECT_TRUE(out.SourceErrors.empty());
  EXPECT_EQ(state_->LastResult, "available");
  EXPECT_EQ(state_->LastSeenSequence, 3);
  EXPECT_TRUE(state_->LastCheckAt.has_value());
}

TEST_F(InprocessCheck, UpToDateAnswers) {
  struct Case {
    const char* name;
    // A std::function rather than a plain pointer, because the lambdas capture the fixture to call
    // AddVersion.
    std::function<void(wux::v2::Index&)> versions;
    std::vector<int64_t> skipped;
    bool want_up_to_date;
    bool want_yanked;
    bool want_mandatory;
  };
  const Case cases[] = {
      {"yanked current, nothing newer",
       [&](wux::v2::Index& i) {
         // The current version itself is withdrawn and 90 lies below it, so there is nothing to
         // offer; the answer is up to date with the yanked flag set.
         AddVersion(i, 100, 0, true);
         AddVersion(i, 90, 0);
       },
       {},
       true,
       true,
       false},
      {"skipped first hop",
       [&](wux::v2::Index& i) { AddVersion(i, 200, 0); },
       {200},
       true,
       false,
       false},
      {"skip ignored when the update is mandatory",
       [&](wux::v2::Index& i) {
         AddVersion(i, 200, 0);
         i.set_has_min_supported(true);
         // The client's 100 is below 150, which makes the update mandatory, and that overrides the
         // user's skip of 200.
         i.set_min_supported(150);
       },
       {200},
       false,
       false,
       true},
  };
  for (const auto& c : cases) {
    // The cases share paths, so the request counts must start from zero for each.
    server_.ClearLog();
    auto index = NewIndex(1);
    c.versions(index);
    Sealed("/index.pb", index);
    *state_ = sdk::UpdateState();
    // Has to follow the reset above, which would wipe the skipped codes.
    for (auto code : c.skipped) state_->Skip(code);
    Updater u = NewUpdater();
    u.IndexURLs = {Url("/index.pb")};
    CheckOutcome out = u.CheckForce(ctx_, true);
    EXPECT_EQ(out.UpToDate, c.want_up_to_date) << c.name;
    EXPECT_EQ(out.CurrentYanked, c.want_yanked) << c.name;
    EXPECT_FALSE(out.Err) << c.name << ": " << out.Err.text();
    if (c.want_up_to_date) {
      EXPECT_FALSE(out.Available.has_value()) << c.name;
      EXPECT_EQ(out.Sequence, 1) << c.name;
      // A skip is decided from the index alone, before any manifest is asked for.
      EXPECT_EQ(Requests("/manifests/200.pb"), 0) << c.name << ": no manifest fetched";
      EXPECT_EQ(state_->LastResult, "success") << c.name;
    } else {
      ASSERT_TRUE(out.Available.has_value()) << c.name;
      EXPECT_EQ(out.Available->Mandatory, c.want_mandatory) << c.name;
    }
  }
}

TEST_F(InprocessCheck, IndexSourceErrorsAndSequences) {
  auto good = NewIndex(5);
  AddVersion(good, 200, 0);
  Sealed("/good.pb", good);
  // One below the remembered 5, so it is refused for its age even though its signature and
  // identity are right.
  Sealed("/old.pb", NewIndex(4));
  auto other = NewIndex(9);
  // The high sequence 9 does not help: the channel is wrong, and that counts as a failure of the
  // source.
  other.set_channel("beta");
  Sealed("/beta.pb", other);
  server_.Set("/garbage.pb", Body("\xff\xff\xff"));
  // The same content as the good index with a real signature, but by a key the checker does not
  // trust.
  server_.Set("/unsigned.pb",
              Body(fx::SignDocument(good, {&fx::SecondaryKey()}).SerializeAsString()));
  server_.Set("/missing.pb", Status(404));

  state_->LastSeenSequence = 5;
  Updater u = NewUpdater();
  // Nothing has been learned about these sources yet, so they are tried in the order given here,
  // and the errors below come in that order too. The good one is last so that each of the others
  // gets its turn.
  u.IndexURLs = {Url("/missing.pb"), Url("/garbage.pb"), Url("/unsigned.pb"),
                 Url("/beta.pb"),    Url("/old.pb"),     Url("/good.pb")};
  CheckOutcome out = u.CheckForce(ctx_, true);
  ASSERT_TRUE(out.Available.has_value());
  EXPECT_EQ(out.Sequence, 5) << "an equal sequence is accepted";
  ASSERT_EQ(out.SourceErrors.size(), 5u);
  EXPECT_EQ(out.SourceErrors[0], Url("/missing.pb") + ": fetch: HTTP 404");
  // rfind with position 0 tests for a prefix; the decoder's own wording after it is left open.
  EXPECT_EQ(out.SourceErrors[1].rfind(Url("/garbage.pb") + ": envelope: ", 0), 0u);
  EXPECT_EQ(out.SourceErrors[2],
            Url("/unsigned.pb") +
                ": verify: no trusted key verified this envelope (signed by: release-old; "
                "trusted: release-2026)");
  EXPECT_EQ(out.SourceErrors[3], Url("/beta.pb") + ": product/channel mismatch");
  EXPECT_EQ(out.SourceErrors[4], Url("/old.pb") + ": sequence 4 older than last seen");
  // Every failure counts against its source except the older sequence.
  ASSERT_TRUE(state_->SourceStats.has_value());
  const auto& stats = *state_->SourceStats;
  EXPECT_EQ(stats.at(Url("/beta.pb")).Failures, 1);
  EXPECT_EQ(stats.count(Url("/old.pb")), 0u);
  EXPECT_EQ(stats.at(Url("/good.pb")).Successes, 1);
}

TEST_F(InprocessCheck, EveryIndexFailingIsASummaryErrorAndFailureResult) {
  server_.Set("/a.pb", Status(500));
  server_.Set("/b.pb", Status(503));
  Updater u = NewUpdater();
  u.IndexURLs = {Url("/a.pb"), Url("/b.pb")};
  CheckOutcome out = u.CheckForce(ctx_, true);
  // With no fallback rule to replace it, the summary error stays, and it counts the candidates
  // tried. The state is saved on this path too.
  EXPECT_EQ(out.Err.text(), "no usable index source (2 attempted)");
  EXPECT_EQ(out.SourceErrors.size(), 2u);
  EXPECT_EQ(state_->LastResult, "failure");
}

TEST_F(InprocessCheck, PreconditionsFailWithoutSourceErrors) {
  struct Case {
    std::function<void(Updater&)> change;
    std::string want;
  };
  const Case cases[] = {
      {[](Updater& u) { u.Product.clear(); }, "product and channel are required"},
      {[](Updater& u) { u.Channel.clear(); }, "product and channel are required"},
      {[](Updater& u) { u.TrustedKeys.clear(); }, "trusted keys are required"},
      {[](Updater& u) { u.IndexURLs.clear(); }, "at least one entry URL or index URL is required"},
  };
  for (const auto& c : cases) {
    // Each case spoils one field of an otherwise usable checker. CheckForce and FetchExact each
    // get their own object, as both must refuse with the same text.
    Updater u = NewUpdater();
    u.IndexURLs = {Url("/never.pb")};
    c.change(u);
    EXPECT_EQ(u.CheckForce(ctx_, true).Err.text(), c.want);
    Updater exact = NewUpdater();
    exact.IndexURLs = {Url("/never.pb")};
    c.change(exact);
    CheckOutcome out = exact.FetchExact(ctx_, 200);
    EXPECT_EQ(out.Err.text(), c.want);
    // The refusal comes before any source is tried, so it belongs to the whole check and not to an
    // address.
    EXPECT_TRUE(out.SourceErrors.empty());
  }
  EXPECT_EQ(Requests("/never.pb"), 0);
}

TEST_F(InprocessCheck, CacheBustingOnSignedDocumentsOnly) {
  auto index = NewIndex(1);
  AddVersion(index, 200, 0);
  Sealed("/index.pb", index);
  Updater u = NewUpdater();
  u.Fetcher = nullptr;  // the checker's own HTTP fetcher
  // The address already has a query, so the time must be joined with "&"; the plain "?" form is
  // checked directly at the end.
  u.IndexURLs = {Url("/index.pb?flavor=x")};
  ASSERT_TRUE(u.CheckForce(ctx_, true).Available.has_value());
  const auto log = server_.Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(std::regex_match(log[0].target, std::regex(R"(/index\.pb\?flavor=x&t=\d+)")))
      << log[0].target;
  // The manifest is requested unchanged: its digest in the index already exposes an outdated copy.
  EXPECT_EQ(log[1].target, "/manifests/200.pb");
  EXPECT_TRUE(std::regex_match(BustCache("http://h/x"), std::regex(R"(http://h/x\?t=\d+)")));
}

TEST_F(InprocessCheck, ThrottledCheckFetchesNothing) {
  // Two hours after a success, with 24 hours between checks, leaves 22 hours to wait. The expected
  // time is computed from the stored moment, not from now, so it can be compared exactly.
  state_->LastCheckAt = sdk::Policy::Now() - std::chrono::hours(2);
  state_->LastResult = "success";
  Updater u = NewUpdater();
  u.IndexURLs = {Url("/index.pb")};
  CheckOutcome out = u.CheckForce(ctx_, false);
  EXPECT_TRUE(out.Throttled);
  EXPECT_EQ(out.NextAllowedAt, *state_->LastCheckAt + std::chrono::hours(24));
  EXPECT_TRUE(server_.Log().empty());
}

TEST_F(InprocessCheck, DirectoriesRankAndResolveServices) {
  auto index = NewIndex(1);
  AddVersion(index, 200, 0);
  Sealed("/svc/index.pb", index);
  auto dir = NewDirectory(7);
  AddService(dir, "main", 10, Url("/svc/index.pb"));
  Sealed("/dir2.pb", dir);
  server_.Set("/dir1.pb", Status(404));

  Updater u = NewUpdater();
  u.EntryURLs = {Url("/dir1.pb"), Url("/dir2.pb")};
  CheckOutcome out = u.CheckForce(ctx_, true);
  ASSERT_TRUE(out.Available.has_value()) << out.Err.text();
  // The index step's failure only; the fallback step ranks the second entry
  // first, finds its service there and never asks the first again.
  EXPECT_EQ(out.SourceErrors, std::vector<std::string>{Url("/dir1.pb") + ": fetch: HTTP 404"});
  EXPECT_EQ(Requests("/dir1.pb"), 1);
  // The index step and the fallback step each load the directory, hence two requests.
  EXPECT_EQ(Requests("/dir2.pb"), 2);
  EXPECT_EQ(state_->LastSeenDirectorySequence, 7);
  // Counted by service id and not by address, unlike a configured index URL.
  EXPECT_EQ((*state_->SourceStats).at("service:main").Successes, 1);
}

TEST_F(InprocessCheck, FailingDirectoryIsListedByBothSteps) {
  server_.Set("/dir.pb", Status(500));
  Updater u = NewUpdater();
  u.EntryURLs = {Url("/dir.pb")};
  CheckOutcome out = u.CheckForce(ctx_, true);
  EXPECT_EQ(out.Err.text(), "no usable directory/index source (1 attempted)");
  const std::string e = Url("/dir.pb") + ": fetch: HTTP 500";
  // Each step loads the directory anew and adds its own entry, so one failing address appears
  // twice while the summary counts one attempt.
  EXPECT_EQ(out.SourceErrors, (std::vector<std::string>{e, e}));
}

TEST_F(InprocessCheck, DirectoryRefusals) {
  // Sequence 5 is above the remembered 3, so only the channel here, and only the product in the
  // next document, can be the reason for refusal.
  auto other_channel = NewDirectory(5);
  AddService(other_channel, "b", 1, Url("/x.pb"), "", "beta");
  auto other_product = NewDirectory(5);
  other_product.set_product("else");
  auto old = NewDirectory(2);
  auto wrong_kind = NewIndex(1);
  Sealed("/channel.pb", other_channel);
  Sealed("/product.pb", other_product);
  Sealed("/old.pb", old);
  Sealed("/kind.pb", wrong_kind);

  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"/channel.pb", ": no services for channel \"stable\""},
      {"/product.pb", ": product mismatch"},
      {"/old.pb", ": directory sequence 2 older than last seen"},
      // An index read as a directory fails in the decoder (a text field
      // where the directory has a number), reported as a verify failure.
      {"/kind.pb",
       ": verify: proto: cannot parse invalid wire-format data into wux.v2.UpdateDirectory"},
  };
  for (const auto& c : cases) {
    *state_ = sdk::UpdateState();
    // Set after the reset, so that sequence 2 counts as older.
    state_->LastSeenDirectorySequence = 3;
    Updater u = NewUpdater();
    u.EntryURLs = {Url(c.path)};
    CheckOutcome out = u.CheckForce(ctx_, true);
    EXPECT_EQ(out.Err.text(), "no usable directory/index source (1 attempted)") << c.path;
    ASSERT_EQ(out.SourceErrors.size(), 2u) << c.path;
    EXPECT_EQ(out.SourceErrors[0], Url(c.path) + c.want);
    EXPECT_EQ(out.SourceErrors[1], out.SourceErrors[0]);
  }
}

TEST(InprocessServices, ChannelFilterAndOrder) {
  wux::v2::UpdateDirectory dir;
  auto add = [&](const char* id, int prio, const char* channel) {
    auto* s = dir.add_services();
    s->set_id(id);
    s->set_priority(prio);
    s->set_channel(channel);
  };
  add("late", 20, "stable");
  // An empty channel serves every channel, so this one stays. It is added before "a" with the same
  // priority, so only sorting by id can put "a" first.
  add("b", 10, "");
  // Priority 1 would place it at the front if the channel filter let it through.
  add("beta-only", 1, "beta");
  add("a", 10, "stable");
  std::vector<std::string> ids;
  for (const auto& s : ServicesForChannel(dir, "stable")) ids.push_back(s.id());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "late"}));
  EXPECT_EQ(UniqueStrings({"", "x", "y", "x", ""}), (std::vector<std::string>{"x", "y"}));
}

TEST_F(InprocessCheck, ManifestMirrorFailures) {
  struct Case {
    const char* name;
    std::function<void(wux::v2::VersionNode*)> change;
    std::string want;
  };
  const Case cases[] = {
      {"no manifest urls", [](wux::v2::VersionNode* v) { v->mutable_manifest()->clear_urls(); },
       "target has no manifest urls"},
      {"no manifest reference", [](wux::v2::VersionNode* v) { v->clear_manifest(); },
       "target has no manifest urls"},
      {"upper-case digest",
       [](wux::v2::VersionNode* v) {
         // Still the right digest in value, but the comparison is by text, so the letter case
         // alone makes it fail.
         std::string d = v->manifest().sha256();
         for (auto& ch : d) ch = static_cast<char>(std::toupper(ch));
         v->mutable_manifest()->set_sha256(d);
       },
       "manifest sha256 mismatch"},
      {"size differs", [](wux::v2::VersionNode* v) { v->mutable_manifest()->set_size(1); },
       "manifest size mismatch"},
      {"identity differs",
       [&](wux::v2::VersionNode* v) {
         wux::v2::Manifest m;
         m.set_product(kProduct);
         m.set_version("1.2.0");
         m.set_code(200);
         // The index now says "1.2.0-rc" while the manifest says "1.2.0". Publishing afterwards
         // gives a correct digest and size, so the check gets as far as the identity.
         v->set_version("1.2.0-rc");
         PublishManifest(v, m, "/manifests/other.pb");
       },
       "manifest identity mismatch"},
      {"no fitting artifact",
       [&](wux::v2::VersionNode* v) {
         wux::v2::Manifest m;
         m.set_product(kProduct);
         m.set_version(v->version());
         m.set_code(200);
         auto* s = m.add_artifacts()->add_selectors();
         s->set_key("os");
         s->set_value("windows");
         PublishManifest(v, m, "/manifests/win.pb");
       },
       "no artifact matches selectors"},
      {"not a manifest",
       [&](wux::v2::VersionNode* v) {
         server_.Set("/manifests/bad.pb", Body("\x0a\x7f"));
         // Digest and size fit the bad body, so the failure can only come from decoding it.
         v->mutable_manifest()->set_sha256(sha256::Hex("\x0a\x7f"));
         v->mutable_manifest()->set_size(2);
         v->mutable_manifest()->set_urls(0, Url("/manifests/bad.pb"));
       },
       "proto: cannot parse invalid wire-format data into wux.v2.Manifest"},
  };
  for (const auto& c : cases) {
    auto index = NewIndex(1);
    // The change is made before sealing, so the index is always validly signed and the failure
    // lies in the target step, as the "target: " prefix shows.
    c.change(AddVersion(index, 200, 0));
    Sealed("/index.pb", index);
    *state_ = sdk::UpdateState();
    Updater u = NewUpdater();
    u.IndexURLs = {Url("/index.pb")};
    CheckOutcome out = u.CheckForce(ctx_, true);
    EXPECT_EQ(out.Err.text(), "no usable index source (1 attempted)") << c.name;
    EXPECT_EQ(out.SourceErrors, std::vector<std::string>{Url("/index.pb") + ": target: " + c.want})
        << c.name;
  }
}

TEST_F(InprocessCheck, SecondMirrorServesTheManifestAndTheNextIndexAfterATargetFailure) {
  auto index = NewIndex(1);
  auto* v = AddVersion(index, 200, 0);
  server_.Set("/down.pb", Status(500));
  v->mutable_manifest()->clear_urls();
  v->mutable_manifest()->add_urls(Url("/down.pb"));
  v->mutable_manifest()->add_urls(Url("/manifests/200.pb"));
  Sealed("/index.pb", index);
  Updater u = NewUpdater();
  u.IndexURLs = {Url("/index.pb")};
  CheckOutcome out = u.CheckForce(ctx_, true);
  ASSERT_TRUE(out.Available.has_value()) << out.Err.text();
  // A mirror that fails is no source error while another one delivers, but it is counted against
  // that mirror's address.
  EXPECT_TRUE(out.SourceErrors.empty());
  EXPECT_EQ((*state_->SourceStats).at(Url("/down.pb")).Failures, 1);

  // A target that fails on every mirror moves on to the next index.
  auto broken = NewIndex(1);
  auto* bv = AddVersion(broken, 200, 0);
  // Only the address is replaced; the digest still fits the real manifest. With the single mirror
  // down, the target cannot be fetched.
  bv->mutable_manifest()->set_urls(0, Url("/down.pb"));
  Sealed("/broken.pb", broken);
  *state_ = sdk::UpdateState();
  Updater next = NewUpdater();
  next.IndexURLs = {Url("/broken.pb"), Url("/index.pb")};
  out = next.CheckForce(ctx_, true);
  ASSERT_TRUE(out.Available.has_value()) << out.Err.text();
  EXPECT_EQ(out.SourceErrors, std::vector<std::string>{Url("/broken.pb") + ": target: HTTP 500"});
  // The index whose target failed still counts as a success of its source.
  EXPECT_EQ((*state_->SourceStats).at(Url("/broken.pb")).Successes, 1);
}

TEST_F(InprocessCheck, FallbackRules) {
  auto fb = NewFallback(4);
  // Covers the code and stands first, but the client runs macOS, so matching goes on to the rule
  // without selectors.
  AddRule(fb, 0, 1013099, "https://example.invalid/win", "windows");
  AddRule(fb, 0, 1013099, "https://example.invalid/any");
  Sealed("/fb.pb", fb);
  server_.Set("/index.pb", Status(500));

  Updater u = NewUpdater();
  // Exactly the upper bound of the rules, which shows that the bound is inclusive.
  u.CurrentCode = 1013099;
  u.IndexURLs = {Url("/index.pb")};
  u.FallbackURLs = {Url("/fb.pb")};
  CheckOutcome out = u.CheckForce(ctx_, true);
  ASSERT_TRUE(out.Fallback.has_value());
  EXPECT_FALSE(out.Err) << "a matching rule replaces the failure";
  EXPECT_EQ(out.Fallback->ManualURL, "https://example.invalid/any");
  EXPECT_TRUE(out.Fallback->Mandatory);
  EXPECT_EQ(out.Fallback->Sequence, 4);
  EXPECT_EQ(out.Fallback->MaxCode, 1013099);
  // No index was accepted, so the outcome carries the sequence of the fallback document.
  EXPECT_EQ(out.Sequence, 4);
  EXPECT_EQ(out.SourceErrors, std::vector<std::string>{Url("/index.pb") + ": fetch: HTTP 500"});
  EXPECT_EQ(state_->LastResult, "fallback");
  EXPECT_EQ(state_->LastSeenFallbackSequence, 4);
}

TEST_F(InprocessCheck, FallbackReplacesUpToDateButNotAnUpdate) {
  SealManualFallback("/fb.pb");
  auto index = SealUpToDateIndex("/index.pb");
  Updater u = NewUpdater();
  u.IndexURLs = {Url("/index.pb")};
  u.FallbackURLs = {Url("/fb.pb")};
  CheckOutcome out = u.CheckForce(ctx_, true);
  EXPECT_FALSE(out.UpToDate);
  ASSERT_TRUE(out.Fallback.has_value());

  // The index keeps sequence 1, which the first check has already recorded; an equal sequence is
  // still accepted, so the new version is seen.
  AddVersion(index, 200, 0);
  Sealed("/index.pb", index);
  Updater again = NewUpdater();
  again.IndexURLs = {Url("/index.pb")};
  again.FallbackURLs = {Url("/fb.pb")};
  out = again.CheckForce(ctx_, true);
  ASSERT_TRUE(out.Available.has_value());
  EXPECT_TRUE(out.Fallback.has_value()) << "carried along, the update wins";
  EXPECT_EQ(state_->LastResult, "available");
}

TEST_F(InprocessCheck, FallbackDocumentChoice) {
  auto none = NewFallback(5);
  // Does not cover code 100, yet the document is acceptable. It ends the search without a match,
  // so /match.pb is not asked.
  AddRule(none, 5000, 6000, "https://example.invalid/later");
  Sealed("/none.pb", none);
  auto match = NewFallback(5);
  AddRule(match, 0, 1000, "https://example.invalid/match");
  Sealed("/match.pb", match);
  Sealed("/old.pb", NewFallback(2));
  auto other = NewFallback(9);
  other.set_product("else");
  Sealed("/other.pb", other);

  state_->LastSeenFallbackSequence = 3;
  Updater u = NewUpdater();
  u.IndexURLs = {Url("/index.pb")};
  u.FallbackURLs = {Url("/old.pb"), Url("/other.pb"), Url("/none.pb"), Url("/match.pb")};
  FallbackCheck got = u.CheckFallback(ctx_);
  EXPECT_FALSE(got.Fallback.has_value()) << "the first acceptable document decides";
  EXPECT_EQ(got.SourceErrors,
            (std::vector<std::string>{Url("/old.pb") + ": sequence 2 older than last seen",
                                      Url("/other.pb") + ": product mismatch"}));
  EXPECT_EQ(Requests("/match.pb"), 0);

  Updater no_product = NewUpdater();
  no_product.Product.clear();
  no_product.IndexURLs = {Url("/index.pb")};
  no_product.FallbackURLs = {Url("/match.pb")};
  // Missing settings are reported as a plain source error without an address, since this operation
  // has no error of its own.
  EXPECT_EQ(no_product.CheckFallback(ctx_).SourceErrors,
            std::vector<std::string>{"product is required for fallback"});
  Updater no_keys = NewUpdater();
  no_keys.TrustedKeys.clear();
  no_keys.IndexURLs = {Url("/index.pb")};
  no_keys.FallbackURLs = {Url("/match.pb")};
  EXPECT_EQ(no_keys.CheckFallback(ctx_).SourceErrors,
            std::vector<std::string>{"trusted keys are required for fallback"});
}

TEST_F(InprocessCheck, FallbackAddressesFromDirectoryServices) {
  SealManualFallback("/svc-fb.pb");
  SealUpToDateIndex("/svc/index.pb");
  auto dir = NewDirectory(1);
  AddService(dir, "one", 1, Url("/svc/index.pb"), Url("/svc-fb.pb"));
  AddService(dir, "two", 2, Url("/svc/index.pb"), Url("/svc-fb.pb"));
  Sealed("/dir.pb", dir);

  // FallbackURLs stays empty, so the fallback address can only come from the directory. Both
  // services name the same one, and a single request answers the check.
  Updater u = NewUpdater();
  u.EntryURLs = {Url("/dir.pb")};
  FallbackCheck got = u.CheckFallback(ctx_);
  ASSERT_TRUE(got.Fallback.has_value());
  EXPECT_EQ(got.Fallback->ManualURL, "https://example.invalid/manual");
  EXPECT_EQ(Requests("/svc-fb.pb"), 1);
}

TEST_F(InprocessCheck, FetchExact) {
  auto first = NewIndex(2);
  AddVersion(first, 50, 0);
  // The client's own version is in the index and yanked, so the successful cases below report
  // CurrentYanked.
  AddVersion(first, 100, 0, true);
  // An ordinary check from 100 could not go here, as the version needs at least 300; an exact
  // request ignores that.
  AddVersion(first, 400, 300);
  AddVersion(first, 500, 0, true);
  Sealed("/first.pb", first);
  auto second = NewIndex(2);
  AddVersion(second, 700, 0);
  Sealed("/second.pb", second);
  server_.Set("/down.pb", Status(502));

  struct Case {
    const char* name;
    std::vector<std::string> paths;
    int64_t code;
    std::string want_error;
    int64_t want_sequence;
  };
  const Case cases[] = {
      {"below the current code", {"/first.pb"}, 50, "", 2},
      {"min_from ignored", {"/first.pb"}, 400, "", 2},
      {"only in the second index",
       {"/first.pb", "/second.pb"},
       700,
       "exact code 700 not reachable",
       2},
      {"yanked", {"/first.pb"}, 500, "exact code 500 is yanked", 2},
      {"every candidate fails", {"/down.pb", "/down.pb?b"}, 50, "exact code 50 not reachable", 0},
  };
  for (const auto& c : cases) {
    server_.ClearLog();
    *state_ = sdk::UpdateState();
    Updater u = NewUpdater();
    for (const auto& p : c.paths) u.IndexURLs.push_back(Url(p));
    CheckOutcome out = u.FetchExact(ctx_, c.code);
    EXPECT_EQ(out.Err.text(), c.want_error) << c.name;
    // The sequence comes from the index that was accepted, even when it lacks the code or has it
    // yanked. It stays 0 when no candidate could be loaded.
    EXPECT_EQ(out.Sequence, c.want_sequence) << c.name;
    if (c.want_error.empty()) {
      ASSERT_TRUE(out.Available.has_value()) << c.name;
      EXPECT_EQ(out.Available->Target.code(), c.code) << c.name;
      // An exact request goes straight to its target, so there is one hop, and it is not
      // mandatory.
      EXPECT_EQ(out.Available->RemainingHops, 1) << c.name;
      EXPECT_FALSE(out.Available->Mandatory) << c.name;
      EXPECT_TRUE(out.CurrentYanked) << c.name;
    }
  }
  EXPECT_EQ(Requests("/second.pb"), 0) << "the first acceptable index decides";
  Updater u = NewUpdater();
  u.IndexURLs = {Url("/down.pb")};
  EXPECT_EQ(u.FetchExact(ctx_, 50).SourceErrors,
            std::vector<std::string>{Url("/down.pb") + ": fetch: HTTP 502"});
}

TEST_F(InprocessCheck, CancelledContextFailsEveryFetch) {
  Sealed("/index.pb", NewIndex(1));
  sdk::Context ctx = ctx_.WithCancel();
  // Cancelled before the check starts. The index is published and properly signed, so only the
  // cancellation can make its fetch fail.
  ctx.Cancel();
  Updater u = NewUpdater();
  u.IndexURLs = {Url("/index.pb")};
  CheckOutcome out = u.CheckForce(ctx, true);
  EXPECT_EQ(out.Err.text(), "no usable index source (1 attempted)");
  ASSERT_EQ(out.SourceErrors.size(), 1u);
  // Only the step is compared; the reason after it is the fetcher's own wording.
  EXPECT_EQ(out.SourceErrors[0].rfind(Url("/index.pb") + ": fetch: ", 0), 0u);
}

}  // namespace
}  // namespace quorix::inprocess
