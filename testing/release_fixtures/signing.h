// Signed release documents for tests: Ed25519 keys from fixed seeds, so that
// every run signs the same bytes, and envelopes around any document.
#pragma once

#include <google/protobuf/message.h>

#include <map>
#include <string>
#include <vector>

#include "quorix/api/wux/v2/envelope.pb.h"

namespace quorix::release_fixtures {

class TestKey {
 public:
  // The key whose 32-byte seed is `seed_byte` repeated.
  TestKey(std::string key_id, unsigned char seed_byte);

  const std::string& id() const { return id_; }
  const std::string& public_key() const { return public_key_; }  // raw 32 bytes
  std::string Sign(const std::string& message) const;            // raw 64 bytes

 private:
  std::string id_;
  std::string seed_;
  std::string public_key_;
};

// Two fixed keys the tests share.
const TestKey& PrimaryKey();    // id "release-2026"
const TestKey& SecondaryKey();  // id "release-old"

// Trusted-key map of the given keys (id to raw public key).
std::map<std::string, std::string> TrustedKeysOf(const std::vector<const TestKey*>& keys);

// An envelope of schema "wux.envelope/2" carrying `payload`, signed by each
// key in order.
wux::v2::Envelope SignPayload(const std::string& payload,
                              const std::vector<const TestKey*>& signers);
// The same over the document's wire bytes.
wux::v2::Envelope SignDocument(const google::protobuf::Message& doc,
                               const std::vector<const TestKey*>& signers);
// The envelope's wire bytes, as a server publishes them.
std::string SealedDocument(const google::protobuf::Message& doc,
                           const std::vector<const TestKey*>& signers);

}  // namespace quorix::release_fixtures
