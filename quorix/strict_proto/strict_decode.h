// Decoding with the promises every reader of our protobuf messages makes:
// - a string field that is not valid UTF-8 makes the message undecodable
//   (the schemas are proto3, whose generated parsers enforce this);
// - a declared field that arrives with the wrong wire type makes the message
//   undecodable (protobuf's parser would silently keep it as an unknown
//   field); repeated scalars are accepted packed and unpacked;
// - undeclared field numbers are kept as unknown fields, untouched.
// The update schemas' own types are checked against wire tables written at
// build time (schema_wire_tables.h), so decoding them builds no descriptor;
// any other type is checked against its descriptor, with the same verdicts.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <string_view>

namespace quorix::strict_proto {

// True when every declared field in `bytes` (recursively, through nested
// messages and map entries) has the wire type its declaration implies.
bool WireTypesMatch(std::string_view bytes, const google::protobuf::Descriptor& descriptor);

// Parses `bytes` into `message` (cleared first). False when the bytes are not
// a well-formed message, a string is not UTF-8, or a wire type mismatches.
bool StrictParse(std::string_view bytes, google::protobuf::Message& message);

// Routes protobuf's own log lines to nowhere, so that standard error carries
// only the program's texts. Call once at start-up.
void SilenceProtobufLogs();

}  // namespace quorix::strict_proto
