// Trust decisions over signed release documents. An envelope is trusted when
// one of its Ed25519 signatures, by a key of the trusted set, verifies over
// the payload bytes exactly as carried; only then is the payload decoded as
// the document kind the caller expects. Pure functions: no state, no I/O.
#pragma once

#include <optional>
#include <string>

#include "quorix/api/wux/v2/envelope.pb.h"
#include "quorix/api/wux/v2/objects.pb.h"
#include "quorix/internal/errs/errs.h"
#include "quorix/sdk/trusted_keys.h"

namespace quorix::envelope {

// Key id to raw 32-byte Ed25519 public key (the same map as TrustedKeys;
// keys of any other length never reach verification).
using TrustedKeys = std::map<std::string, std::string>;

// Kind tag of every refusal this package makes itself (decoder errors of a
// verified payload pass through with their own kind).
inline constexpr const char* kErrorKind = "envelope.refused";

inline constexpr const char* kEnvelopeSchema = "wux.envelope/2";
inline constexpr const char* kDirectorySchema = "wux.directory/2";
inline constexpr const char* kIndexSchema = "wux.index/2";
inline constexpr const char* kFallbackSchema = "wux.fallback/2";

// The payload of the first signature that verifies, as a fresh copy; nothing
// when the envelope is absent, has another schema, no trusted signature
// verifies, or the verified payload is empty.
std::optional<std::string> VerifiedPayload(const wux::v2::Envelope* env, const TrustedKeys& keys);

Result<wux::v2::UpdateDirectory> OpenDirectoryEnvelope(const wux::v2::Envelope* env,
                                                       const TrustedKeys& keys);
Result<wux::v2::Index> OpenEnvelope(const wux::v2::Envelope* env, const TrustedKeys& keys);
Result<wux::v2::Fallback> OpenFallbackEnvelope(const wux::v2::Envelope* env,
                                               const TrustedKeys& keys);

}  // namespace quorix::envelope
