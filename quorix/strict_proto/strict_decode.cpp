/*
 * Decodes protobuf messages in two passes: a walk over the raw bytes compares wire types with the
 * schema, then protobuf's own parser fills the message. The walk is one template that runs on a
 * descriptor or on a wire table, and StrictParse picks the table when the message's class has one.
 * Nothing is parsed unless the walk succeeds.
 */
#include "quorix/strict_proto/strict_decode.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/wire_format.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <typeinfo>

#include "quorix/strict_proto/schema_wire_tables.h"
#include "quorix/strict_proto/wire_table.h"

namespace quorix::strict_proto {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::internal::WireFormat;
using google::protobuf::internal::WireFormatLite;
using google::protobuf::io::CodedInputStream;

// Nesting deeper than this is refused rather than risking the stack; it is
// also protobuf's own default recursion limit.
constexpr int kMaxDepth = 100;

// The walk reads a message type's fields the same way from a descriptor or
// from a wire table; these overloads are the two readings.
const FieldDescriptor* FindField(const Descriptor& descriptor, int number) {
  return descriptor.FindFieldByNumber(number);
}
const WireField* FindField(const WireTable& table, int number) {
  const WireField* end = table.fields + table.field_count;
  // The binary search relies on fields sorted by number. It stops at the first number not below
  // the wanted one, so looking for 3 among 1 and 5 lands on 5; hence the equality test.
  const WireField* field = std::lower_bound(table.fields, end, number,
                                            [](const WireField& f, int n) { return f.number < n; });
  return field != end && field->number == number ? field : nullptr;
}
WireFormatLite::WireType ExpectedWireType(const FieldDescriptor& field) {
  return WireFormat::WireTypeForFieldType(field.type());
}
WireFormatLite::WireType ExpectedWireType(const WireField& field) {
  return static_cast<WireFormatLite::WireType>(field.wire_type);
}
bool Packable(const FieldDescriptor& field) { return field.is_packable(); }
bool Packable(const WireField& field) { return field.packable; }
const Descriptor* NestedMessage(const FieldDescriptor& field) {
  return field.type() == FieldDescriptor::TYPE_MESSAGE ? field.message_type() : nullptr;
}
const WireTable* NestedMessage(const WireField& field) { return field.message; }

// Walks one message level and calls itself for each message-typed field, stopping at the first
// mismatch. Overloads of the helpers above select the reading for Schema. String contents are not
// examined here; the UTF-8 rule is left to the parser.
template <typename Schema>
bool Check(const uint8_t* data, int size, const Schema& schema, int depth) {
  // The outermost message has depth 0, so 100 levels below it pass and the next is refused.
  if (depth > kMaxDepth) return false;
  CodedInputStream in(data, size);
  in.SetTotalBytesLimit(INT32_MAX);
  while (true) {
    const uint32_t tag = in.ReadTag();
    // A zero tag can mean the end of input or a bad tag. For the bytes 00 01 the position is 1 of
    // 2, so the message is refused.
    if (tag == 0) return in.ConsumedEntireMessage() || in.CurrentPosition() == size;
    const int number = static_cast<int>(WireFormatLite::GetTagFieldNumber(tag));
    const auto wire_type = WireFormatLite::GetTagWireType(tag);
    const auto* field = FindField(schema, number);
    if (field == nullptr) {
      if (!WireFormatLite::SkipField(&in, tag)) return false;
      continue;
    }
    // A repeated varint field also passes as length-delimited, but not as fixed32.
    const bool packed_ok =
        Packable(*field) && wire_type == WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
    if (wire_type != ExpectedWireType(*field) && !packed_ok) return false;
    if (const Schema* nested = NestedMessage(*field)) {
      uint32_t length = 0;
      if (!in.ReadVarint32(&length)) return false;
      const void* body = nullptr;
      int available = 0;
      // The input is one flat array, so the nested body can be checked in place without a copy. An
      // empty body at the very end has no buffer left, which is why length 0 is let through.
      if (!in.GetDirectBufferPointer(&body, &available) && length != 0) return false;
      // A length beyond the remaining bytes means truncation; passing this also ensures that the
      // casts to int below fit.
      if (static_cast<uint32_t>(available) < length) return false;
      if (!Check(static_cast<const uint8_t*>(body), static_cast<int>(length), *nested, depth + 1)) {
        return false;
      }
      // The nested check used its own stream, so this one still stands at the start of the body.
      if (!in.Skip(static_cast<int>(length))) return false;
      continue;
    }
    if (!WireFormatLite::SkipField(&in, tag)) return false;
  }
}

template <typename Schema>
bool CheckAll(std::string_view bytes, const Schema& schema) {
  // The stream takes an int size, so longer input is refused before the narrowing cast.
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) return false;
  return Check(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()),
               schema, 0);
}

void DropLog(google::protobuf::LogLevel, const char*, int, const std::string&) {}

}  // namespace

bool WireTypesMatch(std::string_view bytes, const Descriptor& descriptor) {
  return CheckAll(bytes, descriptor);
}

bool WireTypesMatch(std::string_view bytes, const WireTable& table) {
  return CheckAll(bytes, table);
}

const WireTable* FindWireTable(std::span<const WireTableEntry> entries,
                               const std::type_info& type) {
  for (const auto& entry : entries) {
    // Compares the type_info objects by value, since one type may have several at different
    // addresses.
    if (*entry.type == type) return entry.table;
  }
  return nullptr;
}

bool StrictParse(std::string_view bytes, google::protobuf::Message& message) {
  // Clearing first means that a wire type mismatch leaves an empty message, not old contents.
  message.Clear();
  // Our own schemas have tables; any other type (the server's service
  // messages) is checked against its descriptor.
  const WireTable* table = FindWireTable(SchemaWireTables(), typeid(message));
  const bool match = table != nullptr ? WireTypesMatch(bytes, *table)
                                      : WireTypesMatch(bytes, *message.GetDescriptor());
  if (!match) return false;
  return message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

void SilenceProtobufLogs() { google::protobuf::SetLogHandler(&DropLog); }

}  // namespace quorix::strict_proto
