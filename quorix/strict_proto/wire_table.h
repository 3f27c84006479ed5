// Wire-type tables: what strict decoding needs to know of a message type,
// written out at build time from the schemas (tablegen/), so that decoding
// our own messages never asks protobuf to build their descriptors. Building
// a descriptor means parsing the whole schema file it belongs to, which for
// a program started once per request costs more than the request itself.
#pragma once

#include <google/protobuf/message.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <typeinfo>

namespace quorix::strict_proto {

struct WireTable;

// One declared field of a message type.
struct WireField {
  int32_t number;
  // The wire type its declaration implies (WireFormatLite::WireType).
  uint8_t wire_type;
  // A repeated scalar, also accepted packed (length-delimited).
  bool packable;
  // The table of a message-typed field (map entries included), else null.
  const WireTable* message;
};

// The declared fields of one message type, ordered by number.
struct WireTable {
  const char* full_name;
  const WireField* fields;
  int field_count;
};

// A message class and its table. `prototype` names the class's default
// instance for checks that compare the table with the descriptor; decoding
// never calls it.
struct WireTableEntry {
  const std::type_info* type;
  const WireTable* table;
  const google::protobuf::Message& (*prototype)();
};

// The table of the class `type` among `entries`, or null.
const WireTable* FindWireTable(std::span<const WireTableEntry> entries, const std::type_info& type);

// True when every declared field in `bytes` (recursively, through nested
// messages and map entries) has the wire type `table` gives it; the same
// verdict as the descriptor overload for the table's message type.
bool WireTypesMatch(std::string_view bytes, const WireTable& table);

}  // namespace quorix::strict_proto
