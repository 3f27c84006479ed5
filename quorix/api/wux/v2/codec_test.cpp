/*
 * Exercises the five document decoders on empty, extended and malformed bytes. Inputs come either
 * from a generated message's own serializer or from Field and hand-written literals where the
 * bytes must be unusual. Refusals are judged by the error's kind and a non-empty text, so the
 * wording may change freely.
 */
#include "quorix/api/wux/v2/codec.h"

#include <gtest/gtest.h>

#include <string>

namespace wux::v2 {
namespace {

// Wire helpers: one tag byte (fields below 16) and a short length.
std::string Field(int number, int wire_type, const std::string& body) {
  std::string out;
  // Field(15, 2, "future") gives the tag byte 0x7a, since 15 * 8 + 2 is 122, then the length 6 and
  // the text.
  out.push_back(static_cast<char>((number << 3) | wire_type));
  if (wire_type == 2) out.push_back(static_cast<char>(body.size()));
  out += body;
  return out;
}

TEST(WuxCodec, EmptyBytesDecodeToZeroDocuments) {
  auto index = UnmarshalIndex("");
  ASSERT_TRUE(index.ok());
  EXPECT_EQ(index->schema(), "");
  EXPECT_EQ(index->versions_size(), 0);
  EXPECT_FALSE(index->has_min_supported());
  auto env = UnmarshalEnvelope("");
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(env->signatures_size(), 0);
  EXPECT_TRUE(UnmarshalDirectory("").ok());
  EXPECT_TRUE(UnmarshalManifest("").ok());
  EXPECT_TRUE(UnmarshalFallback("").ok());
}

TEST(WuxCodec, UndeclaredFieldsAreKeptAndKnownFieldsKeepTheirMeaning) {
  Index in;
  in.set_schema("wux.index/2");
  in.set_sequence(7);
  std::string bytes = in.SerializeAsString();
  bytes += Field(15, 2, "future");  // a field this schema does not know
  auto out = UnmarshalIndex(bytes);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->schema(), "wux.index/2");
  EXPECT_EQ(out->sequence(), 7);
  // Holds because the serializer puts undeclared fields after the declared ones, which is where
  // the test appended them.
  EXPECT_EQ(out->SerializeAsString(), bytes);  // carried along undecoded
}

TEST(WuxCodec, UnknownArtifactKindIsCarriedAsItsNumber) {
  Manifest m;
  auto* a = m.add_artifacts();
  a->set_id("x");
  a->set_kind(static_cast<ArtifactKind>(9));
  auto out = UnmarshalManifest(m.SerializeAsString());
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(static_cast<int>(out->artifacts(0).kind()), 9);
}

TEST(WuxCodec, MalformedDocumentsAreRefused) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The first literal is split after \x05 because the hex escape would otherwise swallow the a and
  // b. It declares five bytes and holds two.
  const Case cases[] = {
      {"truncated length", std::string("\x0a\x05"
                                       "ab",
                                       4)},
      {"invalid utf-8 text", Field(1, 2, "\xff\xfe")},
      {"text field sent as varint", Field(1, 0, std::string(1, '\x01'))},
      {"integer field sent as bytes", Field(4, 2, "xx")},
  };
  for (const auto& c : cases) {
    auto out = UnmarshalIndex(c.bytes);
    // Asserted rather than expected, since error() is read next.
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_TRUE(out.error().Is(kDecodeErrorKind)) << c.name;
    EXPECT_FALSE(out.error().text().empty()) << c.name;
  }
}

TEST(WuxCodec, TimeTextsMayHoldAnything) {
  Index in;
  in.set_expires_at("1999-01-01T00:00:00Z");
  in.set_generated_at("");
  auto out = UnmarshalIndex(in.SerializeAsString());
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->expires_at(), "1999-01-01T00:00:00Z");
}

}  // namespace
}  // namespace wux::v2
