/*
 * Turns a signed envelope into a decoded document. Open() gets the verified payload bytes first,
 * then runs the decoder of the expected kind and compares the schema the document itself states.
 * VerifiedPayload() alone decides trust and gives no reason; VerifiedEnvelopePayload() wraps it
 * and works out the text of a refusal. The three public openers differ only in document type,
 * decoder, schema and the word used in messages.
 */
#include "quorix/internal/envelope/envelope.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "quorix/api/wux/v2/codec.h"
#include "quorix/internal/crypto/libcrypto.h"
#include "quorix/internal/errs/text.h"

namespace quorix::envelope {
namespace {

constexpr size_t kEd25519KeySize = 32;
constexpr size_t kEd25519SigSize = 64;

Error Refuse(std::string text) { return Error::New(std::move(text), kErrorKind); }

// Pure Ed25519 (RFC 8032: no pre-hash, no context) of `sig` over `message`.
bool VerifyEd25519(const std::string& public_key, const std::string& sig,
                   const std::string& message) {
  // Lengths are checked before libcrypto is touched, so a key or signature of another size is
  // refused without loading the library.
  if (public_key.size() != kEd25519KeySize || sig.size() != kEd25519SigSize) return false;
  const crypto::LibCrypto& lib = crypto::Library();
  std::unique_ptr<EVP_PKEY, decltype(lib.pkey_free)> key(
      lib.pkey_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(public_key.data()),
                                  public_key.size()),
      lib.pkey_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(lib.md_ctx_free)> ctx(lib.md_ctx_new(), lib.md_ctx_free);
  // No digest is named because Ed25519 hashes the message itself; OpenSSL's init fails when one is
  // given.
  if (!ctx || lib.digest_verify_init(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  // OpenSSL returns 0 for a mismatch and may return a negative value for other errors, so only
  // exactly 1 counts as verified.
  return lib.digest_verify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()),
                           sig.size(), reinterpret_cast<const unsigned char*>(message.data()),
                           message.size()) == 1;
}

// Sorts its own copy, so the caller's list keeps its order: k2 and k1 give "k1, k2", and repeated
// ids stay repeated.
std::string JoinOrNone(std::vector<std::string> texts) {
  if (texts.empty()) return "none";
  std::sort(texts.begin(), texts.end());
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += texts[i];
  }
  return out;
}

std::string JoinSortedOrNone(const TrustedKeys& keys) {
  std::vector<std::string> ids;
  for (const auto& [id, key] : keys) ids.push_back(id);
  return JoinOrNone(std::move(ids));
}

Result<std::string> VerifiedEnvelopePayload(const wux::v2::Envelope* env, const TrustedKeys& keys) {
  // A null envelope, a foreign schema and missing signatures are tested here so that each gets its
  // own text; VerifiedPayload() would answer all three with the same nullopt.
  if (env == nullptr) return Refuse("envelope is not a protobuf message");
  if (env->schema() != kEnvelopeSchema) {
    return Refuse("unexpected envelope schema: " + Quote(env->schema()));
  }
  if (env->signatures().empty()) return Refuse("envelope carries no signatures");
  if (auto payload = VerifiedPayload(env, keys)) return std::move(*payload);
  std::vector<std::string> signers;
  for (const auto& sig : env->signatures()) signers.push_back(sig.key_id());
  return Refuse("no trusted key verified this envelope (signed by: " + JoinOrNone(signers) +
                "; trusted: " + JoinSortedOrNone(keys) + ")");
}

template <typename Doc>
Result<Doc> Open(const wux::v2::Envelope* env, const TrustedKeys& keys,
                 Result<Doc> (*decode)(std::string_view), const char* schema,
                 const char* kind_word) {
  auto payload = VerifiedEnvelopePayload(env, keys);
  if (!payload.ok()) return payload.error();
  auto doc = decode(*payload);
  if (!doc.ok()) return doc.error();
  // The schema comes from the signed bytes, so a signed index given to OpenFallbackEnvelope() is
  // refused here even if its bytes happen to decode as a fallback.
  if (doc->schema() != schema) {
    return Refuse(std::string("unexpected ") + kind_word + " schema: " + Quote(doc->schema()));
  }
  return doc;
}

}  // namespace

std::optional<std::string> VerifiedPayload(const wux::v2::Envelope* env, const TrustedKeys& keys) {
  if (env == nullptr || env->schema() != kEnvelopeSchema) return std::nullopt;
  // A signature with another algorithm, an unknown key id or a failed check is skipped, not fatal:
  // if the first of two signers is unknown and the second is trusted and verifies, the second
  // decides.
  for (const auto& sig : env->signatures()) {
    if (sig.alg() != "ed25519") continue;
    const auto key = keys.find(sig.key_id());
    if (key == keys.end()) continue;
    if (!VerifyEd25519(key->second, sig.sig(), env->payload())) continue;
    // The first verifying signature decides; an empty payload never counts
    // as a verified document.
    if (env->payload().empty()) return std::nullopt;
    return std::string(env->payload());
  }
  return std::nullopt;
}

Result<wux::v2::UpdateDirectory> OpenDirectoryEnvelope(const wux::v2::Envelope* env,
                                                       const TrustedKeys& keys) {
  return Open<wux::v2::UpdateDirectory>(env, keys, &wux::v2::UnmarshalDirectory, kDirectorySchema,
                                        "directory");
}

Result<wux::v2::Index> OpenEnvelope(const wux::v2::Envelope* env, const TrustedKeys& keys) {
  return Open<wux::v2::Index>(env, keys, &wux::v2::UnmarshalIndex, kIndexSchema, "index");
}

Result<wux::v2::Fallback> OpenFallbackEnvelope(const wux::v2::Envelope* env,
                                               const TrustedKeys& keys) {
  return Open<wux::v2::Fallback>(env, keys, &wux::v2::UnmarshalFallback, kFallbackSchema,
                                 "fallback");
}

}  // namespace quorix::envelope
