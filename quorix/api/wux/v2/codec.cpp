/*
 * Turns wire bytes into typed release documents: each public function names its message type and
 * hands the bytes to the one Decode template, where StrictParse accepts or refuses them.
 */
#include "quorix/api/wux/v2/codec.h"

#include <string>

#include "quorix/strict_proto/strict_decode.h"

namespace wux::v2 {
namespace {

template <typename M>
quorix::Result<M> Decode(std::string_view bytes) {
  M message;
  if (!quorix::strict_proto::StrictParse(bytes, message)) {
    // The caller learns the document type and the kind tag, but not which field failed.
    return quorix::Error::New("proto: cannot parse invalid wire-format data into " +
                                  std::string(M::descriptor()->full_name()),
                              kDecodeErrorKind);
  }
  // Reached only after a full parse; a half-filled message is dropped.
  return message;
}

}  // namespace

quorix::Result<Envelope> UnmarshalEnvelope(std::string_view bytes) {
  return Decode<Envelope>(bytes);
}
quorix::Result<UpdateDirectory> UnmarshalDirectory(std::string_view bytes) {
  return Decode<UpdateDirectory>(bytes);
}
quorix::Result<Index> UnmarshalIndex(std::string_view bytes) { return Decode<Index>(bytes); }
quorix::Result<Manifest> UnmarshalManifest(std::string_view bytes) {
  return Decode<Manifest>(bytes);
}
quorix::Result<Fallback> UnmarshalFallback(std::string_view bytes) {
  return Decode<Fallback>(bytes);
}

}  // namespace wux::v2
