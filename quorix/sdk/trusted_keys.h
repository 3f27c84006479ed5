// The key set that signed release documents are verified against: key id to
// a raw 32-byte Ed25519 public key.
#pragma once

#include <map>
#include <string>

namespace quorix::sdk {

using TrustedKeys = std::map<std::string, std::string>;

}  // namespace quorix::sdk
