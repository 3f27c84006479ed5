/*
 * Builds a chain of documents in which each one points to the next: directory, channel index,
 * manifest, artifact. The constructor stores the signed directory, and publishing then fills in
 * the index paths it names. Manifests and artifacts carry no signature of their own here; the
 * signed index holds the manifest's hash and size, and the manifest holds the artifact's. The
 * chain is therefore built from the far end, with the index stored last. One sequence counter
 * serves both channels.
 */
#include "testing/update_site/update_site.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "quorix/sha256/sha256.h"

namespace zub::update_site {

namespace fx = quorix::release_fixtures;
using release_server::Resource;

namespace {

Resource Body(std::string data) {
  Resource r;
  r.data = std::move(data);
  return r;
}

std::string Base64(const std::string& bytes) {
  // Four characters for each started group of three bytes: 32 bytes give 4 * (34 / 3) = 44.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                  reinterpret_cast<const unsigned char*>(bytes.data()),
                  static_cast<int>(bytes.size()));
  return out;
}

// Built once, on first use. config_json() lists only the primary key, so a signature by this one
// matches no configured key.
const fx::TestKey& ForeignKey() {
  static const fx::TestKey key("stranger", 0x5a);
  return key;
}

void Select(wux::v2::Artifact* artifact, const char* key, const char* value) {
  auto* s = artifact->add_selectors();
  s->set_key(key);
  s->set_value(value);
}

}  // namespace

UpdateSite::UpdateSite(release_server::ReleaseServer& server) : server_(server) {
  wux::v2::UpdateDirectory dir;
  dir.set_schema("wux.directory/2");
  dir.set_product(kProduct);
  dir.set_directory_sequence(1);
  // "stable" gets priority 1 and "dev" 2. The index URLs are fixed here, though nothing is stored
  // there until a channel is published.
  int priority = 1;
  for (const char* channel : {"stable", "dev"}) {
    auto* s = dir.add_services();
    s->set_id(std::string("zub-") + channel);
    s->set_priority(priority++);
    s->set_index_url(server_.Url(std::string("/index/") + channel + ".pb"));
    s->set_channel(channel);
  }
  server_.Set("/directory/zub.pb", Body(fx::SealedDocument(dir, {&fx::PrimaryKey()})));
}

std::string UpdateSite::entry_url() const { return server_.Url("/directory/zub.pb"); }

void UpdateSite::publish(const std::string& channel, int64_t current_code,
                         const std::vector<Release>& releases) {
  wux::v2::Index index = new_index(channel, current_code);
  for (const Release& release : releases) {
    auto* v = index.add_versions();
    v->set_version(release.version);
    v->set_code(release.code);
    v->set_notes(release.notes);
    wux::v2::Manifest manifest;
    manifest.set_schema("wux.manifest/2");
    manifest.set_product(kProduct);
    manifest.set_version(release.version);
    manifest.set_code(release.code);
    // Without a filename the manifest is still published, with an empty artifact list.
    if (!release.filename.empty()) {
      // For example `/artifacts/stable/1014000/zub-console-1.14.0.zip`.
      const std::string at =
          "/artifacts/" + channel + "/" + std::to_string(release.code) + "/" + release.filename;
      server_.Set(at, Body(release.artifact));
      auto* a = manifest.add_artifacts();
      a->set_id("console");
      a->set_filename(release.filename);
      a->set_size(static_cast<int64_t>(release.artifact.size()));
      a->set_sha256(quorix::sha256::Hex(release.artifact));
      a->set_kind(release.kind);
      a->add_urls(server_.Url(at));
      Select(a, "os", "macos");
      Select(a, "arch", "amd64");
      Select(a, "component", "console");
      if (release.kind == wux::v2::ARTIFACT_KIND_PAYLOAD) Select(a, "apply", "quorix-payload");
    }
    const std::string manifest_at =
        "/manifests/" + channel + "/" + std::to_string(release.code) + ".pb";
    // Serialized once, so that the stored bytes are the very ones hashed and measured below.
    const std::string bytes = manifest.SerializeAsString();
    server_.Set(manifest_at, Body(bytes));
    auto* ref = v->mutable_manifest();
    ref->set_sha256(quorix::sha256::Hex(bytes));
    ref->set_size(static_cast<int64_t>(bytes.size()));
    ref->add_urls(server_.Url(manifest_at));
  }
  publish_index(channel, index, fx::PrimaryKey());
}

void UpdateSite::publish_with_foreign_signature(const std::string& channel, int64_t current_code) {
  wux::v2::Index index = new_index(channel, current_code);
  publish_index(channel, index, ForeignKey());
}

wux::v2::Index UpdateSite::new_index(const std::string& channel, int64_t current_code) {
  wux::v2::Index index;
  index.set_schema("wux.index/2");
  index.set_product(kProduct);
  index.set_channel(channel);
  // Shared by the channels: publishing "stable" and then "dev" gives 1 and 2, so each channel's
  // numbers rise but may skip.
  index.set_sequence(++sequence_);
  // The installed version's entry has no manifest reference, unlike the releases added after it.
  auto* current = index.add_versions();
  current->set_version("current");
  current->set_code(current_code);
  return index;
}

void UpdateSite::publish_index(const std::string& channel, const wux::v2::Index& index,
                               const fx::TestKey& key) {
  // This path must match the index URL that the constructor put in the directory.
  server_.Set("/index/" + channel + ".pb", Body(fx::SealedDocument(index, {&key})));
}

std::string UpdateSite::config_json() const {
  nlohmann::ordered_json config;
  config["product"] = kProduct;
  config["defaultChannel"] = "stable";
  config["channels"] = {"stable", "dev"};
  config["signing"]["publicKeys"] =
      nlohmann::ordered_json::array({{{"keyId", fx::PrimaryKey().id()},
                                      {"publicKeyBase64", Base64(fx::PrimaryKey().public_key())}}});
  config["directory"]["entryUrls"] = {entry_url()};
  config["recovery"]["message"] = "Download by hand.";
  // An explicit empty array is written as `[]`; a default value would come out as null.
  config["recovery"]["links"] = nlohmann::ordered_json::array();
  return config.dump(2);
}

}  // namespace zub::update_site
