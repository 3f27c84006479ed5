// The console's own wire codec of the sidecar protocol. It only encodes the
// request side (UpdaterRequest and what it carries) and only decodes the
// event side (UpdaterEvent and what it carries). Messages live in the
// classes generated from the one protocol schema; the bytes on the wire are
// written and read here, so that the edge rules the console relies on hold
// exactly:
//
// Encoding: fields in ascending number order; zero scalars left out; present
// messages always written (an empty one as its key and a zero length);
// repeated numbers packed; map entries with their empty key or value left
// out; signed 32-bit values sign-extended to ten-byte varints.
//
// Decoding: unknown fields are skipped (groups included) and not kept;
// 32-bit fields take the low 32 bits of their varint; enumeration fields keep
// any number; strings must be UTF-8; repeated numbers accept the packed and
// the plain form; a message field given twice merges; a oneof member
// replaces a different one; nesting is limited to 100 levels. A failure
// names the failing field and every field around it, innermost first:
// "failed to decode Protobuf message: ArtifactView.name: ...: <cause>".
#pragma once

#include <string>
#include <string_view>

#include "quorix/api/updater/v1/updater.pb.h"
#include "quorix/internal/errs/errs.h"

namespace quorix::client {

namespace pb = quorix::updater::v1;

// The request body, without the frame's length prefix. Cannot fail.
std::string EncodeRequest(const pb::UpdaterRequest& request);

// One frame body decoded as an event, or the decode error with its text.
Result<pb::UpdaterEvent> DecodeEvent(std::string_view body);

}  // namespace quorix::client
