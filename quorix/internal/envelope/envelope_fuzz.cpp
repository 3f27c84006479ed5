// libFuzzer target: release documents through envelope opening and the
// document decoders. Every input is read three ways:
// - as an envelope's wire bytes, opened as each signed document kind with
//   the test key trusted (the seeds are signed by it);
// - as each document's wire bytes; whatever decodes must re-encode to bytes
//   that decode the same;
// - as the payload of an envelope the target signs itself, so that every
//   input gets past verification: opening must then agree exactly with
//   decoding the payload and checking its schema.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quorix/api/wux/v2/codec.h"
#include "quorix/internal/envelope/envelope.h"
#include "quorix/strict_proto/strict_decode.h"
#include "testing/fuzzing/deterministic_bytes.h"
#include "testing/release_fixtures/signing.h"

namespace {

namespace fx = quorix::release_fixtures;
namespace env = quorix::envelope;
using zub::fuzzing::DeterministicBytes;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "envelope fuzz: %s\n", what);
    std::abort();
  }
}

template <typename Doc>
void RoundTrip(const quorix::Result<Doc>& decoded,
               quorix::Result<Doc> (*decode)(std::string_view)) {
  if (!decoded.ok()) {
    Check(!decoded.error().text().empty(), "a decoding failure without a text");
    return;
  }
  const std::string once = DeterministicBytes(*decoded);
  const auto again = decode(once);
  Check(again.ok(), "a decoded document does not decode again");
  Check(DeterministicBytes(*again) == once, "a decoded document changes when decoded again");
}

// Opening a verified envelope is decoding its payload and checking the
// schema, nothing more and nothing less.
template <typename Doc>
void OpenAgreesWithDecode(const quorix::Result<Doc>& opened, const std::string& payload,
                          quorix::Result<Doc> (*decode)(std::string_view), const char* schema) {
  const auto decoded = decode(payload);
  const bool want = decoded.ok() && decoded->schema() == schema;
  Check(opened.ok() == want, "opening and decoding disagree");
  if (want)
    Check(DeterministicBytes(*opened) == DeterministicBytes(*decoded),
          "opened a different document");
}

const env::TrustedKeys& Keys() {
  static const env::TrustedKeys keys = fx::TrustedKeysOf({&fx::PrimaryKey()});
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool silenced = (quorix::strict_proto::SilenceProtobufLogs(), true);
  (void)silenced;
  const std::string input(reinterpret_cast<const char*>(data), size);

  // The input as an envelope.
  const auto envelope = wux::v2::UnmarshalEnvelope(input);
  const wux::v2::Envelope* e = envelope.ok() ? &*envelope : nullptr;
  const auto payload = env::VerifiedPayload(e, Keys());
  const auto directory = env::OpenDirectoryEnvelope(e, Keys());
  const auto index = env::OpenEnvelope(e, Keys());
  const auto fallback = env::OpenFallbackEnvelope(e, Keys());
  if (directory.ok() || index.ok() || fallback.ok()) {
    Check(payload.has_value(), "an envelope opened without a verified payload");
  }
  if (payload) {
    OpenAgreesWithDecode(directory, *payload, &wux::v2::UnmarshalDirectory, env::kDirectorySchema);
    OpenAgreesWithDecode(index, *payload, &wux::v2::UnmarshalIndex, env::kIndexSchema);
    OpenAgreesWithDecode(fallback, *payload, &wux::v2::UnmarshalFallback, env::kFallbackSchema);
  }

  // The input as each document.
  RoundTrip(envelope, &wux::v2::UnmarshalEnvelope);
  RoundTrip(wux::v2::UnmarshalDirectory(input), &wux::v2::UnmarshalDirectory);
  RoundTrip(wux::v2::UnmarshalIndex(input), &wux::v2::UnmarshalIndex);
  RoundTrip(wux::v2::UnmarshalManifest(input), &wux::v2::UnmarshalManifest);
  RoundTrip(wux::v2::UnmarshalFallback(input), &wux::v2::UnmarshalFallback);

  // The input as the payload of an envelope signed by a trusted key, sent
  // and received as wire bytes.
  const auto sealed =
      wux::v2::UnmarshalEnvelope(fx::SignPayload(input, {&fx::PrimaryKey()}).SerializeAsString());
  Check(sealed.ok(), "a signed envelope does not decode");
  const auto verified = env::VerifiedPayload(&*sealed, Keys());
  Check(input.empty() ? !verified.has_value() : verified == input,
        "a trusted signature did not verify the payload");
  if (verified) {
    OpenAgreesWithDecode(env::OpenDirectoryEnvelope(&*sealed, Keys()), input,
                         &wux::v2::UnmarshalDirectory, env::kDirectorySchema);
    OpenAgreesWithDecode(env::OpenEnvelope(&*sealed, Keys()), input, &wux::v2::UnmarshalIndex,
                         env::kIndexSchema);
    OpenAgreesWithDecode(env::OpenFallbackEnvelope(&*sealed, Keys()), input,
                         &wux::v2::UnmarshalFallback, env::kFallbackSchema);
  }
  return 0;
}
