/*
 * Signs protobuf documents with Ed25519 keys derived from fixed seeds and wraps them in envelopes.
 * SealedDocument goes through SignDocument to SignPayload, which signs the serialized bytes and
 * stores those same bytes in the envelope. OpenSSL keys are rebuilt from the seed for each use,
 * and a failed key or signing call throws.
 */
#include "testing/release_fixtures/signing.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace quorix::release_fixtures {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The seed is the raw Ed25519 private key, so it must be exactly 32 bytes; OpenSSL refuses other
// lengths and this throws.
PKey PrivateKey(const std::string& seed) {
  PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                        reinterpret_cast<const unsigned char*>(seed.data()),
                                        seed.size()),
           &EVP_PKEY_free);
  if (!key) throw std::runtime_error("ed25519 key from seed failed");
  return key;
}

}  // namespace

// The parentheses around 32 matter: they ask for 32 copies of the seed byte, where braces would
// make a two-character string.
TestKey::TestKey(std::string key_id, unsigned char seed_byte)
    : id_(std::move(key_id)), seed_(32, static_cast<char>(seed_byte)) {
  PKey key = PrivateKey(seed_);
  size_t len = 32;
  public_key_.resize(len);
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(public_key_.data()),
                                  &len) != 1 ||
      len != 32) {
    throw std::runtime_error("ed25519 public key failed");
  }
}

std::string TestKey::Sign(const std::string& message) const {
  PKey key = PrivateKey(seed_);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  size_t len = 64;
  std::string sig(len, '\0');
  // No digest is named because Ed25519 does its own hashing, which is also why the message goes in
  // with a single call.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    throw std::runtime_error("ed25519 sign failed");
  }
  sig.resize(len);
  return sig;
}

const TestKey& PrimaryKey() {
  // Built on the first call and kept until the program exits, so pointers to it in signer lists
  // stay valid.
  static const TestKey key("release-2026", 0x11);
  return key;
}

const TestKey& SecondaryKey() {
  static const TestKey key("release-old", 0x22);
  return key;
}

std::map<std::string, std::string> TrustedKeysOf(const std::vector<const TestKey*>& keys) {
  std::map<std::string, std::string> out;
  // When two keys share an id, the later one replaces the earlier.
  for (const auto* k : keys) out[k->id()] = k->public_key();
  return out;
}

wux::v2::Envelope SignPayload(const std::string& payload,
                              const std::vector<const TestKey*>& signers) {
  wux::v2::Envelope env;
  env.set_schema("wux.envelope/2");
  env.set_payload(payload);
  for (const auto* k : signers) {
    auto* sig = env.add_signatures();
    sig->set_key_id(k->id());
    sig->set_alg("ed25519");
    // The signature covers the payload bytes alone, not the schema, key id or algorithm name. An
    // empty signer list gives an envelope without signatures.
    sig->set_sig(k->Sign(payload));
  }
  return env;
}

wux::v2::Envelope SignDocument(const google::protobuf::Message& doc,
                               const std::vector<const TestKey*>& signers) {
  // Serialized once, so all signers sign identical bytes.
  return SignPayload(doc.SerializeAsString(), signers);
}

std::string SealedDocument(const google::protobuf::Message& doc,
                           const std::vector<const TestKey*>& signers) {
  return SignDocument(doc, signers).SerializeAsString();
}

}  // namespace quorix::release_fixtures
