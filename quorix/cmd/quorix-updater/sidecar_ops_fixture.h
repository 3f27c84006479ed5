// A host and a release service for black-box tests of the sidecar's
// operations: the built quorix-updater runs as a separate process against a
// real HTTP server on 127.0.0.1 that publishes documents signed at test time,
// with a private data directory per test.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quorix/api/updater/v1/updater.pb.h"
#include "quorix/api/wux/v2/objects.pb.h"
#include "quorix/internal/updater/plan_seal.h"
#include "quorix/sha256/sha256.h"
#include "testing/release_fixtures/signing.h"
#include "testing/release_server/release_server.h"
#include "testing/scratch/scratch_dir.h"
#include "testing/sidecar_process/sidecar_process.h"

namespace quorix::updater::ops_test {

namespace pb = quorix::updater::v1;
namespace fx = quorix::release_fixtures;
namespace wux = ::wux::v2;
using zub::release_server::ReleaseServer;
using zub::release_server::Resource;
using zub::sidecar_process::Outcome;
using zub::sidecar_process::SpawnOptions;

// NewIndex, Request and StatePath all use this product and channel, so the published index, the
// request and the state file's name agree.
inline constexpr char kProduct[] = "zub-console";
inline constexpr char kChannel[] = "stable";
inline constexpr int64_t kCurrent = 1013000;

// Holds one sidecar run: the raw process outcome and the events decoded from its output.
struct Answer {
  Outcome run;
  std::vector<pb::UpdaterEvent> events;  // after the Capabilities event

  // The one answer event; fails the test unless there is exactly one.
  const pb::UpdaterEvent& last() const {
    // With no events, callers get this empty event and can go on reading fields after the failed
    // expectation. Otherwise the reference points into `events` and lasts only as long as this
    // Answer.
    static const pb::UpdaterEvent kNone;
    EXPECT_FALSE(events.empty());
    return events.empty() ? kNone : events.back();
  }
};

// A typical test builds an index with NewIndex and AddVersion, signs and serves it with Publish at
// /index.pb, then calls Check or Run. Each run is a new process, so the data directory is what
// carries state from one run to the next; the helpers further down read and write its files
// directly to arrange or inspect that state.
class SidecarOps : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without its server.
    ASSERT_TRUE(server_.Start({}, &err)) << err;
  }

  std::string Url(const std::string& path) const { return server_.Url(path); }
  std::string DataDir() const { return dir_ / "data"; }

  // The index starts without versions. Add them before calling Publish, which signs the document
  // as it is at that moment.
  static wux::Index NewIndex(int64_t sequence) {
    wux::Index index;
    index.set_schema("wux.index/2");
    index.set_product(kProduct);
    index.set_channel(kChannel);
    index.set_sequence(sequence);
    return index;
  }

  struct ArtifactSpec {
    std::string filename;
    std::string bytes;
    wux::ArtifactKind kind = wux::ARTIFACT_KIND_PAYLOAD;
    // The default matches the "os" client selector set in Request(); another value makes an
    // artifact that does not fit this client.
    std::string os = "macos";  // the artifact's "os" selector
  };

  // Adds version `code` whose manifest names one artifact served at
  // /files/<code>; without an artifact the manifest names none that fits.
  wux::VersionNode* AddVersion(wux::Index& index, int64_t code, int64_t min_from,
                               const ArtifactSpec& artifact, bool yanked = false) {
    // The index owns the returned node, so a test can keep editing it through the pointer until
    // the index is published.
    auto* v = index.add_versions();
    // Version text and paths all derive from the code: 1014000 gives "1.1014000", /files/1014000
    // and /manifests/1014000.pb.
    v->set_version("1." + std::to_string(code));
    v->set_code(code);
    v->set_min_from(min_from);
    v->set_yanked(yanked);
    v->set_notes("notes " + std::to_string(code));
    v->set_notes_url("https://example.invalid/notes/" + std::to_string(code));
    wux::Manifest m;
    m.set_product(kProduct);
    m.set_version(v->version());
    m.set_code(code);
    // The text differs from the index's own notes, which lets a test tell which of the two
    // documents an answer quotes.
    m.set_notes("manifest notes " + std::to_string(code));
    auto* a = m.add_artifacts();
    a->set_id("payload");
    a->set_filename(artifact.filename);
    // Size and digest come from the same bytes that are served below, so the download matches its
    // manifest unless a test replaces the resource afterwards.
    a->set_size(static_cast<int64_t>(artifact.bytes.size()));
    a->set_sha256(sha256::Hex(artifact.bytes));
    a->set_kind(artifact.kind);
    auto* s = a->add_selectors();
    s->set_key("os");
    s->set_value(artifact.os);
    auto* apply = a->add_selectors();
    apply->set_key("apply");
    apply->set_value("quorix-payload");
    const std::string file_path = "/files/" + std::to_string(code);
    a->add_urls(Url(file_path));
    Resource file;
    file.data = artifact.bytes;
    server_.Set(file_path, file);

    // Serialized once and reused: the served body, the digest and the size must describe identical
    // bytes, and protobuf does not promise the same encoding each time. Later changes to `m` would
    // not reach the server.
    const std::string manifest_bytes = m.SerializeAsString();
    const std::string manifest_path = "/manifests/" + std::to_string(code) + ".pb";
    Resource manifest;
    manifest.data = manifest_bytes;
    server_.Set(manifest_path, manifest);
    auto* ref = v->mutable_manifest();
    ref->set_sha256(sha256::Hex(manifest_bytes));
    ref->set_size(static_cast<int64_t>(manifest_bytes.size()));
    ref->add_urls(Url(manifest_path));
    return v;
  }

  // A path that answers every request with `status`.
  void Failing(const std::string& path, int status) {
    Resource r;
    r.status = status;
    server_.Set(path, r);
  }

  void Publish(const std::string& path, const google::protobuf::Message& doc,
               const fx::TestKey& signer = fx::PrimaryKey()) {
    // The default signer is the one key that Request() lists as trusted. Passing another key
    // yields a document signed by a key the request does not list.
    Resource r;
    r.data = fx::SealedDocument(doc, {&signer});
    server_.Set(path, r);
  }

  // A request that passes validation, naming /index.pb as its index.
  pb::UpdaterRequest Request() const {
    // Names no operation yet; CheckRequest and DownloadRequest each add theirs to this base.
    pb::UpdaterRequest r;
    r.mutable_hello()->set_ipc_min(3);
    r.mutable_hello()->set_ipc_max(3);
    auto* profile = r.mutable_profile();
    profile->set_product(kProduct);
    profile->add_index_urls(Url("/index.pb"));
    auto* key = profile->add_trusted_keys();
    key->set_key_id(fx::PrimaryKey().id());
    key->set_public_key(fx::PrimaryKey().public_key());
    auto* runtime = r.mutable_runtime();
    runtime->set_channel(kChannel);
    runtime->set_current_code(kCurrent);
    runtime->set_data_dir(DataDir());
    (*runtime->mutable_client_selectors())["os"] = "macos";
    return r;
  }

  pb::UpdaterRequest CheckRequest(bool force = false, int64_t exact = 0) const {
    pb::UpdaterRequest r = Request();
    // mutable_check() marks the check as present, so the request still names its operation when
    // both arguments keep their defaults.
    r.mutable_check()->set_force(force);
    r.mutable_check()->set_exact_code(exact);
    return r;
  }

  pb::UpdaterRequest DownloadRequest(const std::string& plan_id) const {
    pb::UpdaterRequest r = Request();
    r.mutable_download()->set_plan_id(plan_id);
    return r;
  }

  // Uses EXPECT rather than ASSERT because gtest's fatal assertions need a function returning
  // void. Status 0 is expected even when the operation fails, since such a failure is reported in
  // an event.
  Answer Run(const pb::UpdaterRequest& request, SpawnOptions opts = {}) const {
    Answer answer;
    answer.run = zub::sidecar_process::Run(QUORIX_UPDATER_PATH, {},
                                           zub::sidecar_process::Frame(request), opts);
    EXPECT_EQ(answer.run.status, 0) << answer.run.err;
    std::string error;
    std::vector<pb::UpdaterEvent> all;
    EXPECT_TRUE(zub::sidecar_process::DecodeEvents(answer.run.out, &all, &error)) << error;
    EXPECT_FALSE(all.empty());
    // The guard keeps begin() + 1 within range when nothing was decoded. Two decoded events,
    // capabilities and an answer, leave one in `events`.
    if (!all.empty()) {
      EXPECT_TRUE(all[0].has_capabilities());
      answer.events.assign(all.begin() + 1, all.end());
    }
    return answer;
  }

  // The check answer of one check run.
  pb::CheckResult Check(bool force = false, int64_t exact = 0) const {
    const Answer answer = Run(CheckRequest(force, exact));
    EXPECT_EQ(answer.events.size(), 1u);
    EXPECT_TRUE(answer.last().has_check());
    return answer.last().check();
  }

  std::string StatePath() const {
    return DataDir() + "/state-" + kProduct + "-" + kChannel + ".pb";
  }

  // A file that cannot be opened reads as an empty string, just like an empty file, so test for
  // existence where the difference matters.
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The temporary stream closes at the end of the statement, so the bytes are written out before a
  // following Run starts the sidecar. It does not create parent directories; callers do that
  // first.
  static void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }

  pb::PersistedState State() const {
    pb::PersistedState state;
    EXPECT_TRUE(state.ParseFromString(ReadFile(StatePath())));
    return state;
  }

  // Overwrites the whole file. To change one field, load the record with State(), edit it and save
  // it back before the next run.
  void SaveState(const pb::PersistedState& state) const {
    std::filesystem::create_directories(DataDir());
    WriteFile(StatePath(), state.SerializeAsString());
  }

  std::string PlanPath(const std::string& id) const { return DataDir() + "/plans/" + id + ".pb"; }

  pb::UpdatePlan Plan(const std::string& id) const {
    pb::UpdatePlan plan;
    EXPECT_TRUE(plan.ParseFromString(ReadFile(PlanPath(id)))) << id;
    return plan;
  }

  // The data directory's plan key; one is made as the sidecar would when
  // there is none yet.
  std::string PlanKey() const {
    const std::string path = DataDir() + "/plan.key";
    // An existing key is kept, so plans sealed earlier with it still match. A new one is 32 equal
    // bytes, readable and writable by the owner only.
    if (!std::filesystem::exists(path)) {
      std::filesystem::create_directories(DataDir());
      WriteFile(path, std::string(32, '\x5a'));
      std::filesystem::permissions(
          path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    return ReadFile(path);
  }

  // Stores `plan` sealed with the data directory's key, as a check would.
  void StoreSealed(pb::UpdatePlan plan) const {
    // `plan` is a copy, so the caller's object stays unsealed. Set every field before the call,
    // because the seal is computed from the plan as passed in.
    plan.set_plan_hmac(hmacPlan(PlanKey(), plan));
    std::filesystem::create_directories(DataDir() + "/plans");
    WriteFile(PlanPath(plan.plan_id()), plan.SerializeAsString());
  }

  // Requests of `path` the server saw (query ignored).
  std::vector<zub::release_server::LoggedRequest> Requests(const std::string& path) const {
    std::vector<zub::release_server::LoggedRequest> out;
    for (const auto& r : server_.Log()) {
      // "/index.pb?x=1" counts as "/index.pb". Without a '?', find returns npos and substr keeps
      // the whole target. Matches stay in log order.
      if (r.target.substr(0, r.target.find('?')) == path) out.push_back(r);
    }
    return out;
  }

  static int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  // gtest builds a new fixture object for each test, so neither files nor served paths carry over.
  // Members are destroyed in reverse order, the server before the directory.
  zub::scratch::ScratchDir dir_;
  ReleaseServer server_;
};

}  // namespace quorix::updater::ops_test
