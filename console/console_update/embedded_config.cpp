// The publisher's update-kit document. Only product, defaultChannel,
// channels, signing.publicKeys, directory.entryUrls and recovery are read by
// the console; the rest serves the publishing side.
#include "console/console_update/config.h"

namespace zub::console_update {

std::string_view embedded_config_text() {
  return R"json({
  "product": "zub",
  "defaultChannel": "stable",
  "channels": [
    "stable",
    "dev"
  ],
  "signing": {
    "activeKeyId": "zub-2026",
    "privateKeyPath": "keys/zub-2026.ed25519",
    "publicKeys": [
      {
        "keyId": "zub-2026",
        "publicKeyBase64": "L8/IFljbqdDz8Et7t6j0QsytUnWTAVo3yY7hp4DWmlg="
      }
    ]
  },
  "directory": {
    "entryUrls": [
      "https://updates.zub.dev/directory/zub.pb"
    ]
  },
  "recovery": {
    "message": "Automatic updates are unavailable (network or update service failure). Download an official Zub release and install it manually.",
    "links": [
      {
        "label": "GitHub Releases",
        "url": "https://github.com/zub-dev/zub-console/releases"
      },
      {
        "label": "GitLab Releases",
        "url": "https://gitlab.com/zub-dev/zub-console/-/releases"
      }
    ]
  }
}
)json";
}

}  // namespace zub::console_update
