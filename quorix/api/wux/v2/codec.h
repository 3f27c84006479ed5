// Decoders of the release documents the sidecar reads. Each decodes one
// document's wire bytes strictly (UTF-8 strings, declared wire types,
// undeclared fields kept) and returns the message or the decoder's error.
#pragma once

#include <string_view>

#include "quorix/api/wux/v2/envelope.pb.h"
#include "quorix/api/wux/v2/objects.pb.h"
#include "quorix/internal/errs/errs.h"

namespace wux::v2 {

// Kind tag of every decoding failure (see quorix::Error::Is).
inline constexpr const char* kDecodeErrorKind = "wux.decode";

quorix::Result<Envelope> UnmarshalEnvelope(std::string_view bytes);
quorix::Result<UpdateDirectory> UnmarshalDirectory(std::string_view bytes);
quorix::Result<Index> UnmarshalIndex(std::string_view bytes);
quorix::Result<Manifest> UnmarshalManifest(std::string_view bytes);
quorix::Result<Fallback> UnmarshalFallback(std::string_view bytes);

}  // namespace wux::v2
