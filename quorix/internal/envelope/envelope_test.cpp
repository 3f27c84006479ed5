/*
 * Builds signed envelopes in memory and checks what the openers return for them, down to the exact
 * error text. The main table sends an index payload through envelopes that differ in signatures,
 * trusted keys or schema, and a shared loop decides from each row's expected text whether opening
 * must succeed. The remaining tests cover an absent envelope, a signed payload that does not
 * decode, directories and fallbacks offered to each other's opener, and the independence of the
 * returned payload. The payloads are signed with fixture keys, so a refusal can be pinned to the
 * one thing a row changes.
 */
#include "quorix/internal/envelope/envelope.h"

#include <gtest/gtest.h>

#include <functional>

#include "quorix/api/wux/v2/codec.h"
#include "testing/release_fixtures/signing.h"

namespace quorix::envelope {
namespace {

namespace fx = quorix::release_fixtures;
using wux::v2::Envelope;

// A schema other than the default still gives a well-formed index, so a row that passes one tests
// the schema comparison and not the decoder.
std::string IndexBytes(const std::string& schema = kIndexSchema) {
  wux::v2::Index index;
  index.set_schema(schema);
  index.set_product("zub-console");
  index.set_channel("stable");
  index.set_sequence(4);
  return index.SerializeAsString();
}

// Appends the three fields exactly as given, which lets a row pair a real signature with a wrong
// id or algorithm, or cut it short.
void AddSig(Envelope& env, const std::string& key_id, const std::string& alg,
            const std::string& sig) {
  auto* s = env.add_signatures();
  s->set_key_id(key_id);
  s->set_alg(alg);
  s->set_sig(sig);
}

// The envelope is built only when its row runs. The closures capture the document and keys by
// reference, so those locals must outlive the loop.
struct Case {
  const char* name;
  std::function<Envelope()> make;
  TrustedKeys keys;
  std::string want_error;  // empty: the index opens
};

TEST(EnvelopeOpen, IndexVerificationTable) {
  const auto& p = fx::PrimaryKey();
  const auto& s = fx::SecondaryKey();
  // Trusts the primary key alone, which makes the secondary key a genuine signer that is not
  // trusted.
  const TrustedKeys primary = fx::TrustedKeysOf({&p});
  const std::string doc = IndexBytes();

  const Case cases[] = {
      {"one trusted signature", [&] { return fx::SignPayload(doc, {&p}); }, primary, ""},
      {"untrusted key first, trusted second",
       [&] {
         // The untrusted signature comes first, so giving up at the first unknown key id would
         // fail this row.
         return fx::SignPayload(doc, {&s, &p});
       },
       primary, ""},
      {"short signature does not stop the search",
       [&] {
         Envelope env = fx::SignPayload(doc, {});
         // An Ed25519 signature has 64 bytes, so 63 is one too few. The full one follows under the
         // same key id, so an id that failed once must still be tried again.
         AddSig(env, p.id(), "ed25519", p.Sign(doc).substr(0, 63));
         AddSig(env, p.id(), "ed25519", p.Sign(doc));
         return env;
       },
       primary, ""},
      {"algorithm compared case-sensitively",
       [&] {
         Envelope env = fx::SignPayload(doc, {});
         // The signature bytes are good; the capital letter in the algorithm name is all that
         // stands in the way.
         AddSig(env, p.id(), "Ed25519", p.Sign(doc));
         return env;
       },
       primary,
       "no trusted key verified this envelope (signed by: release-2026; trusted: release-2026)"},
      {"untrusted signer listed against sorted trusted ids",
       [&] {
         Envelope env = fx::SignPayload(doc, {});
         // Made by a trusted key but filed under an id nobody trusts: keys are looked up by id,
         // not tried in turn.
         AddSig(env, "gamma", "ed25519", p.Sign(doc));
         return env;
       },
       TrustedKeys{{"beta", s.public_key()}, {"alpha", p.public_key()}},
       "no trusted key verified this envelope (signed by: gamma; trusted: alpha, beta)"},
      {"signer ids sorted with duplicates and empty ids kept",
       [&] {
         Envelope env = fx::SignPayload(doc, {});
         // Added as z, empty, a, z and reported as ", a, z, z": the empty id sorts first and the
         // repeated z stays.
         AddSig(env, "z", "rsa", "x");
         AddSig(env, "", "ed25519", "x");
         AddSig(env, "a", "ed25519", "x");
         AddSig(env, "z", "ed25519", "x");
         return env;
       },
       primary,
       "no trusted key verified this envelope (signed by: , a, z, z; trusted: release-2026)"},
      {"empty key set reads none", [&] { return fx::SignPayload(doc, {&p}); }, TrustedKeys{},
       "no trusted key verified this envelope (signed by: release-2026; trusted: none)"},
      {"signature by another key under a trusted id",
       [&] {
         Envelope env = fx::SignPayload(doc, {});
         // The signature is genuine for the secondary key, but the id selects the primary key to
         // check it with.
         AddSig(env, p.id(), "ed25519", s.Sign(doc));
         return env;
       },
       primary,
       "no trusted key verified this envelope (signed by: release-2026; trusted: release-2026)"},
      {"payload changed after signing",
       [&] {
         Envelope env = fx::SignPayload(doc, {&p});
         // The new payload also has a wrong schema, yet the expected text is about signatures:
         // verification comes before the document's schema is looked at.
         env.set_payload(IndexBytes("wux.index/9"));
         return env;
       },
       primary,
       "no trusted key verified this envelope (signed by: release-2026; trusted: release-2026)"},
      {"validly signed empty payload", [&] { return fx::SignPayload("", {&p}); }, primary,
       "no trusted key verified this envelope (signed by: release-2026; trusted: release-2026)"},
      {"no signatures, even with no keys", [&] { return fx::SignPayload(doc, {}); }, TrustedKeys{},
       "envelope carries no signatures"},
      {"wrong envelope schema",
       [&] {
         Envelope env = fx::SignPayload(doc, {&p});
         // Payload and signature stay as they were, and the refusal must name the envelope's own
         // schema.
         env.set_schema("wux.envelope/1");
         return env;
       },
       primary, "unexpected envelope schema: \"wux.envelope/1\""},
      {"wrong document schema", [&] { return fx::SignPayload(IndexBytes("wux.index/3"), {&p}); },
       primary, "unexpected index schema: \"wux.index/3\""},
      {"document schema quoted with escapes",
       [&] { return fx::SignPayload(IndexBytes("a\"b\n"), {&p}); }, primary,
       "unexpected index schema: \"a\\\"b\\n\""},
  };
  for (const auto& c : cases) {
    const Envelope env = c.make();
    auto got = OpenEnvelope(&env, c.keys);
    if (c.want_error.empty()) {
      // Must be ASSERT: reading the value of a failed Result, or the error of a successful one,
      // throws std::bad_variant_access.
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
      EXPECT_EQ(got->product(), "zub-console") << c.name;
      EXPECT_EQ(got->sequence(), 4) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().text(), c.want_error) << c.name;
      EXPECT_TRUE(got.error().Is(kErrorKind)) << c.name;
    }
  }
}

TEST(EnvelopeOpen, AbsentEnvelope) {
  auto got = OpenEnvelope(nullptr, fx::TrustedKeysOf({&fx::PrimaryKey()}));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "envelope is not a protobuf message");
  EXPECT_FALSE(VerifiedPayload(nullptr, {}).has_value());
}

TEST(EnvelopeOpen, UndecodablePayloadGivesTheDecoderError) {
  const auto& p = fx::PrimaryKey();
  // The bytes announce a field of five bytes and supply two, so the payload verifies but cannot be
  // decoded. The literal is split because "a" and "b" would otherwise be read as more hex digits
  // of the escape.
  const Envelope env = fx::SignPayload(std::string("\x0a\x05"
                                                   "ab",
                                                   4),
                                       {&p});
  auto got = OpenEnvelope(&env, fx::TrustedKeysOf({&p}));
  ASSERT_FALSE(got.ok());
  // The decoder's error keeps its own kind, so callers can tell a malformed document from a
  // refused envelope.
  EXPECT_TRUE(got.error().Is(wux::v2::kDecodeErrorKind));
  EXPECT_FALSE(got.error().Is(kErrorKind));
}

TEST(EnvelopeOpen, EachKindDemandsItsOwnSchema) {
  const auto& p = fx::PrimaryKey();
  const TrustedKeys keys = fx::TrustedKeysOf({&p});
  wux::v2::UpdateDirectory dir;
  dir.set_schema(kDirectorySchema);
  dir.set_product("zub-console");
  wux::v2::Fallback fb;
  fb.set_schema(kFallbackSchema);
  fb.set_product("zub-console");

  const Envelope dir_env = fx::SignDocument(dir, {&p});
  const Envelope fb_env = fx::SignDocument(fb, {&p});
  // Both envelopes must first open as their own kind; otherwise the refusals below could come from
  // the signature instead of the schema.
  ASSERT_TRUE(OpenDirectoryEnvelope(&dir_env, keys).ok());
  ASSERT_TRUE(OpenFallbackEnvelope(&fb_env, keys).ok());
  // A valid document of one kind is refused as another by its schema text.
  EXPECT_EQ(OpenFallbackEnvelope(&dir_env, keys).error().text(),
            "unexpected fallback schema: \"wux.directory/2\"");
  EXPECT_EQ(OpenDirectoryEnvelope(&fb_env, keys).error().text(),
            "unexpected directory schema: \"wux.fallback/2\"");
}

TEST(EnvelopeOpen, VerifiedPayloadIsACopy) {
  const auto& p = fx::PrimaryKey();
  Envelope env = fx::SignPayload(IndexBytes(), {&p});
  auto payload = VerifiedPayload(&env, fx::TrustedKeysOf({&p}));
  ASSERT_TRUE(payload.has_value());
  // Overwrites the envelope's payload in place; a result that still pointed into the envelope
  // would change with it.
  env.mutable_payload()->assign("changed");
  EXPECT_EQ(*payload, IndexBytes());
}

}  // namespace
}  // namespace quorix::envelope
