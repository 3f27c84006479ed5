// A release service for the console's own updates, on a real loopback
// release server: an update directory at /directory/zub.pb that names one
// index per channel (/index/<channel>.pb), manifests and artifacts, all
// signed at test time with a fixed test key. Tests and the window test's
// site program publish through it and hand the console a matching update-kit
// configuration.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quorix/api/wux/v2/objects.pb.h"
#include "testing/release_fixtures/signing.h"
#include "testing/release_server/release_server.h"

namespace zub::update_site {

inline constexpr char kProduct[] = "zub";

struct Release {
  std::string version;  // "1.14.0"
  int64_t code = 0;     // 1014000
  std::string notes;
  std::string filename;  // the artifact's name; empty: no artifact
  std::string artifact;  // its bytes
  wux::v2::ArtifactKind kind = wux::v2::ARTIFACT_KIND_PAYLOAD;
};

class UpdateSite {
 public:
  // Publishes the directory (channels "stable" and "dev") at once.
  explicit UpdateSite(release_server::ReleaseServer& server);

  std::string entry_url() const;

  // The channel's index lists the installed version (`current_code`) and
  // `releases`, each reachable from any code; its sequence rises with every
  // publication.
  void publish(const std::string& channel, int64_t current_code,
               const std::vector<Release>& releases = {});
  // The channel's index signed by a key the console does not trust.
  void publish_with_foreign_signature(const std::string& channel, int64_t current_code);

  // An update-kit configuration for this site: channels "stable" then "dev",
  // the test key, the directory as its entry URL.
  std::string config_json() const;

 private:
  // An index of the next sequence that lists the installed version.
  wux::v2::Index new_index(const std::string& channel, int64_t current_code);
  void publish_index(const std::string& channel, const wux::v2::Index& index,
                     const quorix::release_fixtures::TestKey& key);

  release_server::ReleaseServer& server_;
  int64_t sequence_ = 0;
};

}  // namespace zub::update_site
