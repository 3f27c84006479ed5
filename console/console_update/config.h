// The update-kit configuration compiled into the console: product, release
// channels, signing keys, where the update directory is and the recovery
// help. Read afresh on every call; nothing is kept.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "console/result.h"

namespace zub::console_update {

struct PublicKeyConfig {
  std::string key_id;             // "keyId"
  std::string public_key_base64;  // "publicKeyBase64": 32 bytes of Ed25519 key
};

struct RecoveryLinkConfig {
  std::string label;
  std::string url;
};

struct QuorixConfig {
  std::string product;                             // "product"
  std::string default_channel;                     // "defaultChannel"
  std::vector<std::string> channels;               // "channels", in reporting order
  std::vector<PublicKeyConfig> public_keys;        // "signing"."publicKeys"
  std::vector<std::string> entry_urls;             // "directory"."entryUrls"
  std::string recovery_message;                    // "recovery"."message"
  std::vector<RecoveryLinkConfig> recovery_links;  // "recovery"."links"
};

// The configuration text the console carries.
std::string_view embedded_config_text();

// The text in force: the embedded one, unless the test switch names a file
// (ZUB_TEST_UPDATE_CONFIG=<file>, honoured only with ZUB_TEST_AUTOMATION=1;
// an unreadable file then reads as empty text and fails to parse).
std::string config_text();

// Parses a configuration text; fails with "解析内置更新配置失败: {}".
zub::Result<QuorixConfig> parse_quorix_config(std::string_view text);

// parse_quorix_config(config_text()).
zub::Result<QuorixConfig> quorix_config();

}  // namespace zub::console_update
